#pragma once

#include <cstdint>
#include <optional>

namespace iec104 {

// A millisecond stopwatch on the monotonic clock, so that setting the system
// time never fires or stalls a link timer. A stopwatch that was never started
// reports a day gone by, so its first check expires at once.
class TTimeChecker {
 public:
  static constexpr int32_t kNeverStartedMs = 86400000;

  explicit TTimeChecker(bool start);
  virtual ~TTimeChecker() = default;

  void Start();
  void StartAt(int64_t monotonic_ms);
  void Clear() { active_ = false; }
  int32_t Elapsed(int64_t& now) const;
  int32_t Elapsed() const;
  // Expired: more than timeout_ms elapsed. Then restart or clear; a cleared
  // stopwatch still measures from its old start and keeps reporting expiry.
  bool CheckExpire(int32_t timeout_ms, bool restart);
  bool Active() const { return active_; }

 private:
  std::optional<int64_t> start_ms_;
  bool active_ = false;
};

class TTimeCheckPause final : public TTimeChecker {
 public:
  using TTimeChecker::TTimeChecker;
};

class TTimeTrace final : public TTimeChecker {
 public:
  using TTimeChecker::TTimeChecker;
};

// Counts the bytes of one link, both directions together.
class TTraceTraffic {
 public:
  TTraceTraffic() : interval_(true) {}
  void Add(int32_t n);
  int32_t Count() const { return count_; }
  int32_t Rate() const { return rate_; }  // never computed

 private:
  int32_t count_ = 0;
  TTimeTrace interval_;
  int32_t rate_ = 0;
};

}  // namespace iec104
