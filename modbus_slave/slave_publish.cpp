#include "modbus_slave/slave_publish.h"

#include "core/perem.h"
#include "core/service_log.h"
#include "core/value_bus.h"
#include "core/value_text.h"
#include "modbus_slave/register_format.h"
#include "modbus_slave/slave_image.h"
#include "platform/cp1251.h"

namespace modbus_slave {

namespace value_bus = core::value_bus;
using core::IsInvalidValue;
using core::IsOffValue;
using core::IsOnValue;
using core::NumberOfValue;
using core::Perem;
using core::PeremCount;
using core::pmBoth;
using core::pmModbus;
using core::stCoils;
using core::stInputs;
using core::stRegisters;
using core::Tx2;

namespace {

bool ToModbus(int32_t publish_mode) {
  return publish_mode == pmBoth || publish_mode == pmModbus;
}

// A coil or discrete input follows an on or off value; any other value (an
// invalid text, a number other than -1, 0 and 1) leaves it as it was.
void PublishBit(std::atomic<uint8_t>& bit, const Tx2& v, const std::string& value) {
  if (!ToModbus(v.PublishMode)) return;
  if (IsOnValue(value))
    bit.store(1, std::memory_order_relaxed);
  else if (IsOffValue(value))
    bit.store(0, std::memory_order_relaxed);
}

// Whether the variable's values go into holding registers. A value whose
// registers would leave the image is not written at all, so no master ever
// reads half of it.
bool WritesRegisters(const Tx2& v) {
  const int32_t a = v.SlaveAddress;
  const bool two = IsTwoRegisterFormat(v.RegFormat);
  return ToModbus(v.PublishMode) && IsSlaveAddress(a) && !(two && a == kLastSlaveAddress);
}

// A number beyond the format's range goes into the registers all the same
// (their low bits), as it always has: a master reads what it read before.
// The log says so, at most once a minute per variable.
void LogBeyondFormat(const Tx2& v, const std::string& value) {
  const std::string key =
      "Modbus Slave: значение не помещается в формат регистра, переменная "_w + v.Name + " ";
  core::WriteLogLimited(key, key + value + ", формат "_w + std::string(FormatName(v.RegFormat)) +
                                 ", регистр "_w + std::to_string(v.SlaveAddress));
}

void PublishRegisters(const Tx2& v, const std::string& value) {
  if (IsInvalidValue(value) || !WritesRegisters(v)) return;
  const int32_t a = v.SlaveAddress;
  const double number = NumberOfValue(value);
  const auto words = WordsFromNumber(v.RegFormat, number);
  if (!words) return;
  if (!WithinFormat(v.RegFormat, number)) LogBeyondFormat(v, value);
  if (words->second)
    StoreRegisterPair(a, words->first, *words->second);
  else
    Register(a).store(words->first, std::memory_order_relaxed);
}

// Whether the registers can hold the number of a valid value the variable
// would publish; a variable whose registers are never written has none that
// could fail to.
bool RegistersTake(int32_t index, double number) {
  const Tx2& v = Perem[index];
  return !WritesRegisters(v) || RegistersCarry(v.RegFormat, number);
}

void PublishCoil(int32_t index, const std::string& value) {
  const Tx2& v = Perem[index];
  if (IsSlaveAddress(v.SlaveAddress)) PublishBit(Coil(v.SlaveAddress), v, value);
}

void PublishInput(int32_t index, const std::string& value) {
  const Tx2& v = Perem[index];
  if (IsSlaveAddress(v.SlaveAddress)) PublishBit(Input(v.SlaveAddress), v, value);
}

void PublishHoldingRegisters(int32_t index, const std::string& value) {
  PublishRegisters(Perem[index], value);
}

bool IsVariable(int32_t index) {
  return index >= 1 && index <= PeremCount;
}

// One sink per image table; the value bus picks the table by the variable's
// slave table and puts the IEC-104 points between them.
bool AnyValue(int32_t /*index*/, double /*number*/) {
  return true;
}

template <void (*Publish)(int32_t, const std::string&), bool (*Takes)(int32_t, double) = &AnyValue>
class ImageSink final : public value_bus::VariableSink {
 public:
  void Put(int32_t index, const std::string& value) override {
    if (IsVariable(index)) Publish(index, value);
  }
  bool Carries(int32_t index, double number) const override {
    return !IsVariable(index) || Takes(index, number);
  }
};

// Never destroyed: every thread that spreads values reaches them.
using CoilSink = ImageSink<&PublishCoil>;
using InputSink = ImageSink<&PublishInput>;
CoilSink& g_coil_sink = *new CoilSink;
InputSink& g_input_sink = *new InputSink;
ImageSink<&PublishHoldingRegisters, &RegistersTake>& g_register_sink =
    *new ImageSink<&PublishHoldingRegisters, &RegistersTake>;

}  // namespace

void PublishToSlaveImage(int32_t index, const std::string& value) {
  if (!IsVariable(index)) return;
  switch (Perem[index].SlaveTable) {
    case stCoils:
      PublishCoil(index, value);
      break;
    case stInputs:
      PublishInput(index, value);
      break;
    case stRegisters:
      PublishHoldingRegisters(index, value);
      break;
    default:
      break;
  }
}

void RegisterImageSinks() {
  value_bus::RegisterSlaveCoils(g_coil_sink);
  value_bus::RegisterSlaveInputs(g_input_sink);
  value_bus::RegisterSlaveRegisters(g_register_sink);
}

void EnableImageSinks() {
  g_coil_sink.SetReady(true);
  g_input_sink.SetReady(true);
  g_register_sink.SetReady(true);
}

}  // namespace modbus_slave
