#include "polling/device_writes.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "modbus/master_frame.h"
#include "modbus/registers.h"
#include "platform/cp1251.h"
#include "platform/ini_file.h"
#include "platform/number_text.h"
#include "polling/device_tables.h"
#include "polling/line_registry.h"
#include "polling/tag_lookup.h"

namespace polling {

using core::ConfigDir;
using core::ExchangeRunning;
using core::kServiceLogName;
using core::Perem;
using core::PeremCount;
using core::Tx2;
using core::WriteLog;

std::atomic<int32_t> TuDevice{0};
std::atomic<int32_t> RelayFallbackPassword{kDefaultRelayFallbackPassword};

namespace {

constexpr int32_t kMaxPassword = 0xFFFF;

// The mailbox fields other than TuDevice and the queue, as a whole under
// TuLock: a write enters and leaves them in one piece, and the test for an
// empty mailbox is made together with the filling.
std::mutex TuLock;
int32_t TuKind = 0;
int32_t TuRegAddr = 0;
int32_t TuGroupIndex = 0;
double TuValue = 0;
int32_t TuDataType = 0;
// Never destroyed, like the tables the polling threads read.
std::string& TuCmdOn = *new std::string;
std::string& TuCmdOff = *new std::string;
int32_t TuWordOrder = 0;
uint64_t TuFill = 0;  // counts every filling of the mailbox
std::deque<TBuferWrite>& BuferWrite = *new std::deque<TBuferWrite>;

void FillMailbox(const TBuferWrite& w) {
  TuKind = w.Kind;
  TuRegAddr = w.RegAddr;
  TuGroupIndex = w.GroupIndex;
  TuValue = w.Value;
  TuDataType = w.DataType;
  TuCmdOn = w.CmdOn;
  TuCmdOff = w.CmdOff;
  TuWordOrder = w.WordOrder;
  TuFill += 1;
  TuDevice = w.Device;
}

void EnterWrite(const TBuferWrite& w) {
  std::lock_guard lock(TuLock);
  // Only behind the writes already waiting: one that went into a mailbox just
  // emptied would reach the device before them, and an older value would be
  // the device's last.
  if (TuDevice == 0 && BuferWrite.empty())
    FillMailbox(w);
  else if (BuferWrite.size() < static_cast<size_t>(kBuferWriteCapacity))
    BuferWrite.push_back(w);
}

// The mask of a register bit numbered 1 (most significant) to 16 (least);
// 0 counts as 1, as the decoder reads it. A larger number names no bit.
std::optional<int32_t> BitMask(int32_t bit_number) {
  if (bit_number > modbus::kRegisterBits || bit_number < 0) return std::nullopt;
  const int32_t n = bit_number == 0 ? 1 : bit_number;
  return 1 << (modbus::kRegisterBits - n);
}

// A bit write goes out as the register word with the bit changed, unless a
// command string stands for the written state: then the write carries 0/1
// and the command path sends that string. A string for the other state only
// must not fire on the word, so it is dropped from this write.
void MakeBitWrite(Tx2& x, double v, TBuferWrite& w) {
  w.Kind = gtHoldingRegisters;
  w.DataType = dtUInt16;
  const auto mask = BitMask(x.MBBitNumber);
  if (!mask) {
    w.Device = 0;
    return;
  }
  const int32_t word =
      v != 0 ? (x.MBRegImage.fetch_or(*mask) | *mask) : (x.MBRegImage.fetch_and(~*mask) & ~*mask);
  const bool command_for_state = v != 0 ? !w.CmdOn.empty() : !w.CmdOff.empty();
  if (command_for_state) return;
  w.Value = word;
  w.CmdOn.clear();
  w.CmdOff.clear();
}

std::string DeviceNameOrNumber(int32_t dev) {
  if (dev < 1 || dev > kModBusDevCapacity) return std::to_string(dev);
  return ModBus_dev[static_cast<size_t>(dev)].Name;
}

// A register write whose value its data type cannot carry would go out as
// some other number (70000 as UINT16 sends 4464): a wrong set-point.
bool RefusedOutOfRange(const Tx2& x, const TBuferWrite& w, const std::string& text) {
  const bool command = (!w.CmdOn.empty() && w.Value != 0) || (!w.CmdOff.empty() && w.Value == 0);
  if (command || (w.Kind != gtInputRegisters && w.Kind != gtHoldingRegisters)) return false;
  if (modbus::WriteValueFits(w.Value, w.DataType)) return false;
  const std::string key =
      "Запись ТУ отброшена: вне диапазона типа регистра, переменная "_w + x.Name;
  core::WriteLogLimited(key, "Запись ТУ отброшена: значение "_w + text +
                                 " вне диапазона типа регистра, переменная "_w + x.Name);
  return true;
}

// A text that is no number never becomes a set-point of 0 on equipment.
std::optional<double> WrittenNumber(int32_t index, const std::string& text) {
  std::optional<double> v = platform::ParseNumber(text);
  if (v || index < 1 || index > PeremCount) return v;
  const std::string& name = Perem[static_cast<size_t>(index)].Name;
  const std::string key = "Запись ТУ отброшена: не число, переменная "_w + name;
  core::WriteLogLimited(
      key, "Запись ТУ отброшена: значение \""_w + text + "\" не число, переменная "_w + name);
  return v;
}

}  // namespace

TBuferWrite MailboxSnapshot() {
  std::lock_guard lock(TuLock);
  TBuferWrite w;
  w.Device = TuDevice;
  w.Kind = TuKind;
  w.RegAddr = TuRegAddr;
  w.GroupIndex = TuGroupIndex;
  w.DataType = TuDataType;
  w.Value = TuValue;
  w.CmdOn = TuCmdOn;
  w.CmdOff = TuCmdOff;
  w.WordOrder = TuWordOrder;
  w.Fill = w.Device != 0 ? TuFill : 0;
  return w;
}

int32_t BuferWriteCount() {
  std::lock_guard lock(TuLock);
  return static_cast<int32_t>(BuferWrite.size());
}

void ClearBuferWrite() {
  std::lock_guard lock(TuLock);
  BuferWrite.clear();
}

void ResetDeviceWrites() {
  std::lock_guard lock(TuLock);
  BuferWrite.clear();
  FillMailbox(TBuferWrite{});
  RelayFallbackPassword = kDefaultRelayFallbackPassword;
}

bool DropMailboxWrite(uint64_t fill) {
  std::lock_guard lock(TuLock);
  if (fill == 0 || TuDevice == 0 || TuFill != fill) return false;
  TuDevice = 0;
  return true;
}

namespace {

// What a written value becomes: refused (logged), nothing to send, or a
// device write. check_only leaves a bit write's register image alone: a bit
// write goes out as a whole register word, which its type always holds.
struct PreparedWrite {
  bool refused = false;
  std::optional<TBuferWrite> write;
};

PreparedWrite PrepareWrite(int32_t index, const std::string& value, bool check_only) {
  if (value == "??" || value == "???") return {true, std::nullopt};
  const std::string text = value == "True" ? "1" : value == "False" ? "0" : value;
  const std::optional<double> number = WrittenNumber(index, text);
  if (!number) return {true, std::nullopt};
  const double v = *number;
  if (!PeremBoundToTags() || index < 1 || index > PeremCount) return {};
  Tx2& x = Perem[static_cast<size_t>(index)];
  if (x.MBDevice == 0 || (check_only && x.MBGroupType == gtHoldingRegisterBits)) return {};
  TBuferWrite w;
  w.Device = x.MBDevice;
  w.Kind = x.MBGroupType;
  w.RegAddr = x.MBRegAddr;
  w.GroupIndex = x.MBGroupIndex;
  w.DataType = x.MBDataType;
  w.Value = v;
  w.CmdOn = x.MBCmdOn;
  w.CmdOff = x.MBCmdOff;
  const TTAG_REG* tag = BoundTag(index);
  w.WordOrder = tag != nullptr ? tag->WordOrder : 0;
  if (x.MBGroupType == gtHoldingRegisterBits) MakeBitWrite(x, v, w);
  if (w.Device == 0) return {};
  if (RefusedOutOfRange(x, w, text)) return {true, std::nullopt};
  return {false, w};
}

}  // namespace

bool QueueModbusWrite(int32_t index, const std::string& value) {
  const PreparedWrite prepared = PrepareWrite(index, value, false);
  if (prepared.write) EnterWrite(*prepared.write);
  return !prepared.refused;
}

bool ModbusWriteRefused(int32_t index, const std::string& value) {
  return PrepareWrite(index, value, true).refused;
}

void TakeNextModbusWrite() {
  TakeNextModbusWriteFor(RunningLines());
}

void TakeNextModbusWriteFor(const LineRegistry& lines) {
  if (!ExchangeRunning) return;
  std::vector<int32_t> dropped;
  {
    std::lock_guard lock(TuLock);
    if (TuDevice != 0 && !lines.Running(TuDevice)) {
      dropped.push_back(TuDevice);
      TuDevice = 0;
    }
    while (TuDevice == 0 && !BuferWrite.empty()) {
      const TBuferWrite w = BuferWrite.front();
      BuferWrite.pop_front();
      if (lines.Running(w.Device))
        FillMailbox(w);
      else
        dropped.push_back(w.Device);
    }
  }
  for (const int32_t dev : dropped)
    WriteLog("Запись ТУ отброшена: нет потока опроса устройства "_w + DeviceNameOrNumber(dev),
             kServiceLogName);
}

void ReadRelayPasswordSetting() {
  const platform::IniFile ini(ConfigDir + "/cnf.ini");
  const long long v = ini.ReadInteger("Relay", "FallbackPassword", kDefaultRelayFallbackPassword);
  RelayFallbackPassword =
      v >= 0 && v <= kMaxPassword ? static_cast<int32_t>(v) : kDefaultRelayFallbackPassword;
}

int32_t RelayPassword(const std::string& own) {
  const auto v = platform::ParseInteger(own);
  if (v && *v >= INT32_MIN && *v <= INT32_MAX) return static_cast<int32_t>(*v);
  return RelayFallbackPassword;
}

}  // namespace polling
