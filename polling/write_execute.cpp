// The device write of the mailbox on the polling thread that owns the
// device: a coil or register write, or a command string, and the clock
// setting of protection relays.
#include <cstdlib>
#include <exception>

#include "core/service_log.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/number_text.h"
#include "polling/command_string.h"
#include "polling/device_writes.h"
#include "polling/opros_device.h"

namespace polling {

using core::kServiceLogName;
using core::WriteLog;

namespace {

// Relay registers: the password, and the clock from seconds to year.
constexpr int32_t kRelayPasswordRegister = 761;
constexpr int32_t kRelayClockFirstRegister = 266;
constexpr int32_t kRelayClockRegisters = 7;
constexpr int32_t kRelayYearRegister = 272;
// A relay clock this many seconds or more off is set again.
constexpr int32_t kRelayClockTolerance = 3;
constexpr int64_t kRelayClockWritePauseMs = 10;

// Day of the week, Sunday 1 to Saturday 7 (Sakamoto's method).
int32_t DayOfWeek(const platform::DateTime& t) {
  static constexpr int kMonthOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  const int y = t.month < 3 ? t.year - 1 : t.year;
  const int sunday_zero = (y + y / 4 - y / 100 + y / 400 + kMonthOffset[t.month - 1] + t.day) % 7;
  return sunday_zero + 1;
}

// The clock registers 266..271 from a local time, in register order.
int32_t ClockField(const platform::DateTime& t, int32_t reg) {
  switch (reg - kRelayClockFirstRegister) {
    case 0:
      return t.second;
    case 1:
      return t.minute;
    case 2:
      return t.hour;
    case 3:
      return DayOfWeek(t);
    case 4:
      return t.day;
    default:
      return t.month;
  }
}

}  // namespace

void TOpros_device::ExecuteModbusWrite() {
  const int32_t dev = TuDevice.load();
  if (dev == 0) return;
  int32_t local = 0;
  for (int32_t i = 1; i <= devices.DeviceCount && local == 0; ++i)
    if (devices.ModBus_dev_Thread[static_cast<size_t>(i)].DevNumber == dev) local = i;
  if (local == 0) return;  // another line owns the write
  const TBuferWrite w = MailboxSnapshot();
  if (w.Device != dev) return;
  // The mailbox is emptied whatever happens below, so that one bad write
  // never holds the writes of the whole system; only this write leaves it,
  // not one that entered for the same device once it was taken.
  struct EmptyMailbox {
    uint64_t fill;
    ~EmptyMailbox() { DropMailboxWrite(fill); }
  } empty_mailbox{w.Fill};
  poll.Tek_nom = local;
  Log("Write TU");
  try {
    const bool command = (!w.CmdOn.empty() && w.Value != 0) || (!w.CmdOff.empty() && w.Value == 0);
    if (command)
      SendStrTU(w.Value == 0 ? w.CmdOff : w.CmdOn);
    else if (w.Kind == gtCoils)
      WriteCoil(w.RegAddr, platform::RoundHalfEven(w.Value) != 0 ? 1 : 0);
    else if (w.Kind == gtInputRegisters || w.Kind == gtHoldingRegisters)
      WriteRegisters(w.RegAddr, w.Value, w.DataType, w.WordOrder);
  } catch (const std::exception& e) {
    // The line goes on polling; the write is lost with a trace.
    WriteLog("Ошибка Write TU "_w + e.what(), kServiceLogName);
  }
}

void TOpros_device::SendStrTU(const std::string& command) {
  Log(" Start SendStrTU " + command);
  const TModBus_dev* current = CurrentDevice();
  if (current == nullptr) return;
  const TModBus_dev& d = *current;
  const std::vector<std::string> texts = SplitCommandFrames(command);
  std::vector<std::vector<uint8_t>> bodies;
  for (const std::string& frame : texts) {
    auto bytes = FrameBytes(frame);
    if (!bytes) {
      // A command that is not what its author meant is not sent at all.
      WriteLog("Ошибка SendStrTU неверный кадр команды \""_w + frame + "\" " + d.Name,
               kServiceLogName);
      return;
    }
    bodies.push_back(std::move(*bytes));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!OpenLine() || !ConfigureLine()) return;
    if (d.typ_dev == kDevTypeRelay) {
      Log(" Запись пароля БЗП "_w + texts[i]);
      const QuietFrames quiet(*this);
      WriteRegister(d.SlaveAddress, kRelayPasswordRegister, RelayPassword(d.Password));
    }
    Log(" SendStrTU to_tu = " + texts[i]);
    SendRawFrame(bodies[i]);
  }
  // The mailbox is emptied by the write that called this, which knows which
  // write it took.
  Log(" End SendStrTU " + command);
}

void TOpros_device::SetRelayClock(int32_t unit, int32_t password) {
  Log(" Синхронизация времени БЗП "_w);
  if (frames.ExchangeFailed) return;
  const platform::DateTime now = platform::LocalNow();
  ReadHoldingRegisters(unit, kRelayClockFirstRegister, kRelayClockRegisters);
  if (frames.ExchangeFailed) return;
  const int32_t relay_seconds = frames.Registers[1];
  const int32_t relay_year = frames.Registers[kRelayClockRegisters];
  if (std::abs(relay_seconds - now.second) < kRelayClockTolerance) return;
  {
    const QuietFrames quiet(*this);
    WriteRegister(unit, kRelayPasswordRegister, password);
  }
  for (int32_t reg = kRelayClockFirstRegister; reg < kRelayYearRegister; ++reg) {
    WriteRegister(unit, reg, ClockField(platform::LocalNow(), reg));
    platform::SleepMs(kRelayClockWritePauseMs);
  }
  const platform::DateTime t = platform::LocalNow();
  if (relay_year != t.year) WriteRegister(unit, kRelayYearRegister, t.year);
  platform::SleepMs(kRelayClockWritePauseMs);
}

}  // namespace polling
