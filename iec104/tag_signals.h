#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The station's points: the signal list (what each point is and where its
// command object lies) and the point list (each point's current value). A
// signal's position in its list is the index of its entries in the send
// masks of the server.

namespace iec104 {

enum SignalType : uint8_t {
  stSST = 0,
  stSS = 1,
  stKP = 2,
  stTS = 3,   // discrete: single or double point
  stTIT = 4,  // measured value: short floating point
  stPER = 5,
  stTSRU = 6,
  stSystem = 7,
  stVER = 8,
  stErr = 9,
};

struct TArmRec {
  std::string Name;
  uint8_t Kind = stTS;
  int32_t CommonAddress = 0;
  int32_t Ioa = 0;
  int32_t TuCommonAddress = 0;
  int32_t TuIoa = 0;

  void SetAddr(int32_t common_address, int32_t ioa, int32_t tu_common_address, int32_t tu_ioa);
  bool HasTU() const { return TuCommonAddress != 0 && TuIoa != 0; }
};

// Filled by the station start on the main thread, read only afterwards.
class TArmSignals {
 public:
  static constexpr int32_t kCapacity = 15000;

  void Clear() { records_.clear(); }
  // The new record, or nullptr when the list already holds kCapacity.
  TArmRec* Add(uint8_t kind, const std::string& name);
  const TArmRec* Item(int32_t index) const;
  const TArmRec* FindByTU(int32_t tu_common_address, int32_t tu_ioa) const;
  int32_t Count() const { return static_cast<int32_t>(records_.size()); }

 private:
  std::vector<TArmRec> records_;
};

enum class TagCategName : uint8_t {
  tcn_TS,
  tcn_TIT,
  tcn_TII,
  tcn_TU,
  dcn_SingleTS1,
  dcn_DoubleTS,
  dcn_TITnorm,
  dcn_TITscale1,
  dcn_TITfloat,
  dcn_TII,
  dcn_Diskr7,
  dcn_TS8a,
  dcn_TS32,
  dcn_TS16IZM,
};

struct TTagCategory {
  TagCategName Id = TagCategName::tcn_TS;
  int32_t Length = 0;
  std::string Caption;  // Windows-1251
};

// The classes (tcn_TS, tcn_TIT) and the value encodings the station uses.
const TTagCategory* FindTagCategory(TagCategName id);

inline constexpr uint8_t kQualityInvalid = 0x80;
// The overflow bit of a measured value's quality descriptor.
inline constexpr uint8_t kQualityOverflow = 0x01;

// A point's value as the raw bytes of its information element.
struct TValue1 {
  const TTagCategory* ClassCategory = nullptr;
  const TTagCategory* DataCategory = nullptr;  // none until the first value
  uint8_t QualityKind = 0;
  std::array<uint8_t, 16> Raw{};
  bool QualitySet = false;
  uint8_t Quality = kQualityInvalid;
  double Time = 0;  // OLE date of the value
};

// What a connection thread reads of a point for sending.
struct TPointValue {
  int32_t IntValue = 0;
  int32_t Quality = kQualityInvalid;
  double RealValue = 0;
  double Time = 0;
  bool HasTime = false;  // false: the point never had a value, keep the caller's time
};

// One point. Its value is written by every thread that spreads values and
// read by the connection threads, so it is kept under a leaf lock held only
// to copy or compare it; the changed mark is atomic so that the main loop
// never loses a mark set while it takes another.
struct TTagSignal {
  void Init(const std::string& name, int32_t common_address, int32_t ioa,
            const TTagCategory* class_category, int32_t signal_index);
  void SetIecType(int32_t iec_type) { IecType.store(iec_type); }
  // Single (kind 1 or less) or double point state with its quality.
  void SetTS(uint8_t value, uint8_t quality, int32_t kind, double time);
  void SetTIT(uint8_t quality, double value, double time);
  TPointValue GetValue() const;
  TValue1 ValueCopy() const;

  std::atomic<bool> Changed{false};
  std::atomic<bool> Initialised{false};
  std::string Name;
  int32_t CommonAddress = 0;
  int32_t Ioa = 0;
  int32_t SignalIndex = 0;
  std::atomic<int32_t> IecType{0};

 private:
  friend class TTagSignalList;
  template <class Change>
  void Update(Change change);

  mutable std::mutex value_lock_;
  TValue1 value_;
};

// The points in signal order; fixed once the start has built it.
class TTagSignalList {
 public:
  int32_t Count() const { return static_cast<int32_t>(points_.size()); }
  TTagSignal* Items(int32_t index) const;
  // Index of the first point with these addresses (and the point), -1 when none.
  int32_t FindByAddr(int32_t common_address, int32_t ioa, TTagSignal** slot) const;
  // The next marked point after the one it last returned, its mark cleared;
  // false once it reaches the end of the list (the next call starts again at
  // the front). A sweep over all points is therefore linear however many
  // changed.
  bool NextChanged(TTagSignal** slot);
  // Appends a copy of the point's identity; a point without a name or with
  // the addresses of an earlier one is left out and said in the message ring.
  bool Add(const TTagSignal& point);
  void Clear() {
    points_.clear();
    by_address_.clear();
  }

 private:
  std::vector<std::unique_ptr<TTagSignal>> points_;
  std::unordered_map<uint64_t, int32_t> by_address_;
  size_t scan_next_ = 0;  // main thread only
};

}  // namespace iec104
