// The station's two sinks of the value bus: a changed discrete value into its
// single or double point, a changed analog value into its measured value.
// They are ready from registration: the last valid value is kept whenever
// the station is enabled, whether or not it runs yet.
#include <optional>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "core/value_text.h"
#include "iec104/iec104.h"
#include "iec104/station.h"
#include "platform/clock.h"
#include "platform/number_text.h"

namespace value_bus = core::value_bus;
using core::IecOn;
using core::IecSlaveCreated;
using core::IsInvalidValue;
using core::IsOnValue;
using core::itDouble;
using core::itDoublePair;
using core::itSingle;
using core::Perem;
using core::PeremCount;
using core::pmBoth;
using core::pmIec;
using core::StationAddress;
using core::Tx2;

namespace iec104 {

namespace {

// Quality byte sent with a value that could be read.
constexpr uint8_t kQualityGood = 0;
// NumberOr returns this when the text cannot be read, and the measured sink compares against it to
// detect that.
constexpr double kNotANumber = -123456789;
// Double-point states for off and on, within kDoubleStateMask.
constexpr uint8_t kDoubleOff = 1, kDoubleOn = 2;

bool PublishesIec(const Tx2& v) {
  return v.PublishMode == pmBoth || v.PublishMode == pmIec;
}

// Time tag for SetTS and SetTIT: local time as an OLE date.
double Now() {
  return platform::ToOleDate(platform::LocalNow());
}

// The variable's point, found once and kept in the variable.
TTagSignal* PointOf(Tx2& v) {
  // The point found is cached in the variable. A failed lookup caches nothing, so a later call
  // searches again.
  if (TTagSignal* p = v.TagSignal.load()) return p;
  const Station* st = CurrentStation();
  if (st == nullptr) return nullptr;
  TTagSignal* slot = nullptr;
  if (st->Points.FindByAddr(StationAddress, v.SlaveAddress, &slot) < 0) return nullptr;
  v.TagSignal.store(slot);
  return slot;
}

// Two variables form one double point. With PairSecond 0 the variable holds the high bit as s*2 in
// its own PairHigh. With PairSecond 1 it writes the low bit into the PairLow of the variable
// numbered PairFirst, which must lie in 1..PeremCount. For example, high on and low off give pair
// 2.
void PutDoublePair(Tx2& v, TTagSignal& point, int32_t s, uint8_t q) {
  Tx2* first = &v;
  if (v.PairSecond == 0) {
    v.PairHigh = s * 2;
    v.PairWaitHigh = false;
  } else if (v.PairSecond == 1 && v.PairFirst > 0 && v.PairFirst <= PeremCount) {
    first = &Perem[static_cast<size_t>(v.PairFirst)];
    first->PairLow = s == 1 ? 1 : 0;
    first->PairWaitLow = false;
    v.PairWaitLow = false;
  }
  // Each branch clears only one of this variable's wait flags, so nothing is sent while the other
  // flag is still set.
  if (v.PairWaitHigh || v.PairWaitLow) return;
  const int32_t pair = first->PairLow + first->PairHigh;
  if (v.SlaveAddress > 0) point.SetTS(static_cast<uint8_t>(pair), q, itDoublePair, Now());
}

class IecPointSink final : public value_bus::VariableSink {
 public:
  // A value that reads as on gives s 1, and any other readable value gives s 0, both with good
  // quality. An invalid value keeps q invalid and sends the last valid state, or 0 if that cannot
  // be parsed. The last value is stored from v.Value before the publish check, so it is kept
  // whenever IecOn is set.
  void Put(int32_t index, const std::string& value) override {
    Tx2& v = Perem[static_cast<size_t>(index)];
    int32_t s = 0;
    uint8_t q = kQualityInvalid;
    if (!IecOn) return;
    if (IsOnValue(value)) {
      s = 1;
      q = kQualityGood;
      v.IecLastValue.Set(v.Value.Get());
    } else if (!IsInvalidValue(value)) {
      q = kQualityGood;
      v.IecLastValue.Set(v.Value.Get());
    }
    if (!PublishesIec(v) || !IecSlaveCreated) return;
    TTagSignal* point = PointOf(v);
    if (point == nullptr) return;
    if (q == kQualityInvalid) {
      const std::optional<int64_t> last = platform::ParseInteger(v.IecLastValue.Get());
      s = last ? static_cast<int32_t>(*last) : 0;
    }
    // Single points are sent whatever the slave address is; double and paired points are sent only
    // when SlaveAddress is above 0.
    if (v.IecType <= itSingle) {
      point->SetTS(static_cast<uint8_t>(s), q, 1, Now());
    } else if (v.IecType == itDouble) {
      if (v.SlaveAddress > 0) point->SetTS(s == 1 ? kDoubleOn : kDoubleOff, q, itDouble, Now());
    } else if (v.IecType == itDoublePair) {
      PutDoublePair(v, *point, s, q);
    }
  }
};

class IecMeasuredSink final : public value_bus::VariableSink {
 public:
  // This sink returns before keeping any value until the IEC slave is created.
  void Put(int32_t index, const std::string& value) override {
    if (!IecSlaveCreated) return;
    Tx2& v = Perem[static_cast<size_t>(index)];
    uint8_t q = kQualityGood;
    double d = 0;
    if (IecOn && PublishesIec(v)) {
      d = platform::NumberOr(value, kNotANumber);
      // An unreadable value is sent with invalid quality and the last valid value, or 0 if that
      // cannot be read either.
      if (d == kNotANumber) {
        q = kQualityInvalid;
        d = platform::NumberOr(v.IecLastValue.Get(), 0);
      } else {
        v.IecLastValue.Set(v.Value.Get());
      }
      TTagSignal* point = PointOf(v);
      if (point != nullptr && v.SlaveAddress > 0) point->SetTIT(q, d, Now());
    }
  }
};

}  // namespace

void RegisterValueSinks() {
  // Never destroyed: every thread that spreads values reaches them.
  static IecPointSink& point = *new IecPointSink;
  static IecMeasuredSink& measured = *new IecMeasuredSink;
  value_bus::RegisterIecPoint(point);
  value_bus::RegisterIecMeasured(measured);
  // Each sink is marked ready only after it has been registered.
  point.SetReady(true);
  measured.SetReady(true);
}

}  // namespace iec104
