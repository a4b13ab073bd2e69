/*
 * Implements the signal list, the value categories and the point list that holds each point's
 * current value. TArmSignals reserves its vector once, to kCapacity, so record pointers returned
 * by Add stay valid. TTagSignalList owns heap-allocated points and finds them by a key built from
 * the common address and IOA. Writers change a value through SetTS or SetTIT, which both go
 * through Update: the value is compared and stored under the point's lock, and the atomic Changed
 * mark is raised afterwards. The main loop collects marks with NextChanged, and connection threads
 * read values with GetValue.
 */
#include "iec104/tag_signals.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "iec104/mess_buff.h"
#include "iec104/type_ident.h"
#include "platform/cp1251.h"
#include "platform/number_text.h"

namespace iec104 {

namespace {

constexpr int32_t kCodeSinglePointTime = 30;  // M_SP_TB
constexpr int32_t kCodeDoublePointTime = 31;  // M_DP_TB
constexpr int32_t kCodeFloatTime = 36;        // M_ME_TF
constexpr uint8_t kSingleStateMask = 1;
constexpr double kFloatZeroBelow = 1e-7;
constexpr size_t kFloatBytes = 4;

// The table is never destroyed, so the pointers FindTagCategory returns stay valid even during
// process exit. Length is the number of meaningful raw bytes: 1 for states, 4 for floats.
const std::array<TTagCategory, 5>& Categories() {
  static const auto& list = *new std::array<TTagCategory, 5>{{
      {TagCategName::tcn_TS, 1, "ТС"_w},
      {TagCategName::tcn_TIT, 4, "ТИТ"_w},
      {TagCategName::dcn_SingleTS1, 1, "ТС (1 бит)"_w},
      {TagCategName::dcn_DoubleTS, 1, "ТС (2 бит)"_w},
      {TagCategName::dcn_TITfloat, 4, "ТИТ с плав.точкой"_w},
  }};
  return list;
}

uint8_t QualityKindOf(int32_t code) {
  // Gives the quality type of the type identification with this code, or 0 when the table has no
  // such code.
  const TTypeIdent* t = TypeIdentList().FindByCode(code);
  return t != nullptr ? static_cast<uint8_t>(t->QualityType) : 0;
}

// Equal when the qualities match and the meaningful raw bytes do; time and
// quality kind do not count.
bool SameValue(const TValue1& next, const TValue1& old) {
  if (next.QualitySet && !(old.QualitySet && old.Quality == next.Quality)) return false;
  // A value with no category compares zero bytes, so only its quality decides. A float compares
  // four bytes.
  const int32_t len = next.DataCategory != nullptr ? next.DataCategory->Length : 0;
  return std::memcmp(next.Raw.data(), old.Raw.data(), static_cast<size_t>(len)) == 0;
}

std::string Hex(int32_t value, int digits) {
  char buf[16];
  // Example: Hex(0x1A, 4) gives "001A"; a negative value prints as its unsigned 32-bit pattern.
  std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(value));
  return buf;
}

}  // namespace

void TArmRec::SetAddr(int32_t common_address, int32_t ioa, int32_t tu_common_address,
                      int32_t tu_ioa) {
  CommonAddress = common_address;
  Ioa = ioa;
  TuCommonAddress = tu_common_address;
  TuIoa = tu_ioa;
}

TArmRec* TArmSignals::Add(uint8_t kind, const std::string& name) {
  if (Count() >= kCapacity) return nullptr;
  // Reserving the full capacity before the first record is what keeps earlier record pointers from
  // moving.
  if (records_.capacity() == 0) records_.reserve(kCapacity);  // references stay valid
  TArmRec& rec = records_.emplace_back();
  rec.Kind = kind;
  rec.Name = name;
  return &rec;
}

const TArmRec* TArmSignals::Item(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &records_[static_cast<size_t>(index)];
}

const TArmRec* TArmSignals::FindByTU(int32_t tu_common_address, int32_t tu_ioa) const {
  // This is a linear scan, and the first record with both command addresses wins.
  for (const TArmRec& rec : records_)
    if (rec.TuIoa == tu_ioa && rec.TuCommonAddress == tu_common_address) return &rec;
  return nullptr;
}

const TTagCategory* FindTagCategory(TagCategName id) {
  for (const TTagCategory& c : Categories())
    if (c.Id == id) return &c;
  return nullptr;
}

TTagSignal* TTagSignalList::Items(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return points_[static_cast<size_t>(index)].get();
}

namespace {
uint64_t AddressKey(int32_t common_address, int32_t ioa) {
  // The casts keep a negative IOA from sign-extending into the upper half. Example: common address
  // 1 with IOA 0x100 gives 0x0000000100000100.
  return (uint64_t{static_cast<uint32_t>(common_address)} << 32) | static_cast<uint32_t>(ioa);
}
}  // namespace

int32_t TTagSignalList::FindByAddr(int32_t common_address, int32_t ioa, TTagSignal** slot) const {
  const auto it = by_address_.find(AddressKey(common_address, ioa));
  if (it == by_address_.end()) return -1;
  if (slot != nullptr) *slot = points_[static_cast<size_t>(it->second)].get();
  return it->second;
}

bool TTagSignalList::NextChanged(TTagSignal** slot) {
  while (scan_next_ < points_.size()) {
    TTagSignal* p = points_[scan_next_++].get();
    // The exchange clears the mark in the same atomic step that reads it. A mark set just after
    // the exchange therefore waits for the next sweep instead of being lost.
    if (p->Changed.exchange(false)) {
      *slot = p;
      return true;
    }
  }
  scan_next_ = 0;
  return false;
}

bool TTagSignalList::Add(const TTagSignal& point) {
  std::string rejection;
  if (point.Name.empty()) {
    rejection = "Не задано имя тега"_w;
  } else if (point.CommonAddress != 0 && point.Ioa != 0) {
    if (const auto it = by_address_.find(AddressKey(point.CommonAddress, point.Ioa));
        it != by_address_.end()) {
      const TTagSignal* p = points_[static_cast<size_t>(it->second)].get();
      {
        rejection = "Повтор адреса. имя1="_w + point.Name + " имя2="_w + p->Name +
                    " AsduAddress=" + Hex(point.CommonAddress, 4) +
                    " ObjAddress=" + Hex(point.Ioa, 6);
      }
    }
  }
  if (!rejection.empty()) {
    AddMessage(0, rejection);
    return false;
  }
  // The copy starts with unmarked Changed and Initialised and IecType 0; it takes only the name,
  // addresses, signal index and a snapshot of the value.
  auto copy = std::make_unique<TTagSignal>();
  const TValue1 value = point.ValueCopy();
  copy->Init(point.Name, point.CommonAddress, point.Ioa, value.ClassCategory, point.SignalIndex);
  copy->value_ = value;
  // Count() is read before push_back, so it is exactly the new point's index.
  by_address_.emplace(AddressKey(point.CommonAddress, point.Ioa), Count());
  points_.push_back(std::move(copy));
  return true;
}

void TTagSignal::Init(const std::string& name, int32_t common_address, int32_t ioa,
                      const TTagCategory* class_category, int32_t signal_index) {
  Name = name;
  CommonAddress = common_address;
  Ioa = ioa;
  SignalIndex = signal_index;
  std::lock_guard lock(value_lock_);
  value_.ClassCategory = class_category;
}

TValue1 TTagSignal::ValueCopy() const {
  std::lock_guard lock(value_lock_);
  return value_;
}

template <class Change>
void TTagSignal::Update(Change change) {
  bool same = false;
  {
    std::lock_guard lock(value_lock_);
    // The change works on a copy, so the old value is still there for the comparison.
    TValue1 next = value_;
    change(next);
    same = SameValue(next, value_);
    value_ = next;
  }
  // The mark goes up only after the value is in place, so the main loop never
  // takes a mark whose value is not there yet.
  if (!Initialised.exchange(true) || !same) Changed.store(true);
}

void TTagSignal::SetTS(uint8_t value, uint8_t quality, int32_t kind, double time) {
  // A time of 0 keeps the previous time of the value.
  const bool single = kind <= 1;
  Update([&](TValue1& next) {
    next.QualityKind = QualityKindOf(single ? kCodeSinglePointTime : kCodeDoublePointTime);
    next.DataCategory =
        FindTagCategory(single ? TagCategName::dcn_SingleTS1 : TagCategName::dcn_DoubleTS);
    next.QualitySet = true;
    next.Quality = quality;
    next.Raw[0] = value;
    if (time != 0) next.Time = time;
  });
}

namespace {

// A short float carries the nearest single. Beyond the single range the
// value goes out as the largest single of its sign marked overflow; a value
// that is no number at all goes out as 0 marked invalid (and overflow for an
// infinity): never an infinity called good.
float MeasuredSingle(double value, uint8_t& quality) {
  if (const std::optional<float> single = platform::NearestSingle(value)) return *single;
  if (std::isnan(value)) {
    quality |= kQualityInvalid;
    return 0;
  }
  quality |= kQualityOverflow;
  if (std::isinf(value)) {
    quality |= kQualityInvalid;
    return 0;
  }
  // Example: -1e40 goes out as the negative of the largest single, with the overflow bit set in
  // the caller's quality.
  return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(value > 0 ? 1 : -1));
}

}  // namespace

void TTagSignal::SetTIT(uint8_t quality, double value, double time) {
  Update([&](TValue1& next) {
    next.QualityKind = QualityKindOf(kCodeFloatTime);
    next.DataCategory = FindTagCategory(TagCategName::dcn_TITfloat);
    const float single = MeasuredSingle(value, quality);
    uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    // Bytes are stored lowest first. Example: 1.0f has bits 0x3F800000, giving Raw 00 00 80 3F.
    for (size_t i = 0; i < kFloatBytes; ++i) next.Raw[i] = static_cast<uint8_t>(bits >> (8 * i));
    next.QualitySet = true;
    next.Quality = quality;
    if (time != 0) next.Time = time;
  });
}

TPointValue TTagSignal::GetValue() const {
  const TValue1 v = ValueCopy();
  TPointValue out;
  out.Quality = v.Quality;
  // A point that never had a value reads as invalid, with HasTime false.
  if (v.DataCategory == nullptr) {
    out.Quality = kQualityInvalid;
    return out;
  }
  out.Time = v.Time;
  out.HasTime = true;
  switch (v.DataCategory->Id) {
    case TagCategName::dcn_SingleTS1:
      out.IntValue = v.Raw[0] & kSingleStateMask;
      break;
    case TagCategName::dcn_DoubleTS:
      out.IntValue = v.Raw[0] & kDoubleStateMask;
      break;
    case TagCategName::dcn_TITfloat: {
      uint32_t bits = 0;
      for (size_t i = 0; i < kFloatBytes; ++i) bits |= uint32_t{v.Raw[i]} << (8 * i);
      float f = 0;
      std::memcpy(&f, &bits, sizeof f);
      // Magnitudes below 1e-7 read as exactly zero. Example: 5e-8 gives 0.0.
      out.RealValue = std::fabs(f) < kFloatZeroBelow ? 0.0 : static_cast<double>(f);
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace iec104
