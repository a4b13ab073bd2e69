#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Wrong passwords, per address of the peer that sends them: a few in a row
// are answered as usual, then that address is held back for a while, so that
// passwords cannot be guessed at the speed of the wire; every other address
// goes on as before. A row ends with the right password from the address, or
// with a pause longer than a hold. Each address's failures reach the service
// log, one line at most a minute; past a few lines a minute, the failures of
// the other addresses are only counted, and one line gives their count.

namespace web {

struct LoginThrottleLimits {
  int free_failures = 5;    // wrong passwords in a row before the address is held back
  int64_t hold_ms = 10000;  // how long it is then held back; a longer pause ends a row
  int64_t log_every_ms = 60000;
  int lines_per_log_period = 5;  // address lines a server writes in a log period
  size_t max_addresses = 4096;   // addresses tracked at once
};

class LoginThrottle {
 public:
  // The log line's site: "HMI", "Web".
  explicit LoginThrottle(std::string site, LoginThrottleLimits limits = {})
      : site_(std::move(site)), limits_(limits) {}

  // Whether a request with credentials from this address is answered 429
  // without its credentials being looked at. Times are milliseconds of a
  // monotonic clock.
  bool HeldBack(const std::string& address, int64_t now_ms);
  // A request from this address carried credentials that were refused.
  void Failed(const std::string& address, int64_t now_ms);
  // A request from this address carried credentials that were accepted.
  void Succeeded(const std::string& address, int64_t now_ms);

 private:
  // Tracked addresses, the one whose last failure is oldest first.
  using Order = std::list<std::string>;
  struct Address {
    int failures = 0;  // in a row, since the last hold
    int64_t held_until = 0;
    int unlogged = 0;  // failures not yet in the log
    int64_t logged_at = 0;
    bool ever_logged = false;
    int64_t last_failure = 0;
    Order::iterator place;
  };
  using Lines = std::vector<std::string>;

  // The address's row, or the strangers' row when it cannot be tracked.
  Address& RowOf(const std::string& address, int64_t now_ms);
  bool HasRoom(int64_t now_ms) const;
  bool Quiet(const Address& a, int64_t now_ms) const;
  void CountFailure(Address& a, int64_t now_ms) const;
  // The log line of the address's failures when one is due.
  void DueLine(Address& a, const std::string& address, int64_t now_ms, Lines& lines);
  // The count of the failures left out of the log, once their period is over.
  void EndLogPeriod(int64_t now_ms, Lines& lines);
  void LeaveOut(int failures) { left_out_ += failures; }

  const std::string site_;
  const LoginThrottleLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Address, std::less<>> addresses_;
  Order order_;
  // Addresses that came while every tracked one was guessing share one row:
  // a new address is never let through untracked.
  Address strangers_;
  int64_t period_start_ = 0;
  bool period_started_ = false;
  int lines_in_period_ = 0;
  int64_t left_out_ = 0;  // failures of this period not named by an address line
};

}  // namespace web
