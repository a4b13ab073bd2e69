#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modbus/framing.h"
#include "modbus/registers.h"

// The polled field devices of "Modbus.cfg": devices with their register groups
// and tags, the transparent channels, and the one answer wait of all lines.
// Filled once at start by ReadModbusCfg; polling threads work on copies.

namespace polling {

inline constexpr int32_t kModBusDevCapacity = 160;
inline constexpr int32_t kTagsPerGroupCapacity = 128;
inline constexpr int32_t kProzrChannelCapacity = 900;
// Not a limit of the file format: the highest number of groups one device
// keeps, so that a mistyped group count cannot exhaust memory.
inline constexpr int32_t kGroupsPerDeviceCapacity = 1000;
// Highest tag number the last-value and last-error tables hold.
inline constexpr int32_t kTagNumberMax = 15001;

// TREG_MB::GroupType.
enum ModbusGroupType : int32_t {
  gtCoils = 0,
  gtDiscreteInputs = 1,
  gtNotPolled = 2,
  gtInputRegisters = 3,
  gtHoldingRegisters = 4,
  gtHoldingRegisterBits = 5,
};

// TTAG_REG::DataType and TTAG_REG::WordOrder: the codes the frames are built by.
using modbus::ModbusDataType;
using enum modbus::ModbusDataType;
using modbus::kWordOrderHighFirst;
// TTAG_REG::Inversion: only this value inverts a coil or input bit.
inline constexpr int32_t kInversionOn = 2;

// TModBus_dev::TcpMode: the framing of the device's line.
using modbus::ModbusTcpMode;
using enum modbus::ModbusTcpMode;

// TModBus_dev::typ_dev of a protection relay with password and clock setting.
inline constexpr int32_t kDevTypeRelay = 5;

struct TTAG_REG {
  std::string Name;
  std::string SpareText;
  int32_t RegAddr = 0;
  double Scale = 0;
  double Offset = 0;
  double RawValue = 0;
  uint8_t BitNumber = 0;  // 1 = most significant bit, 16 = least
  int32_t DataType = 0;
  int32_t WordOrder = 0;
  int32_t TagNumber = 0;
  int32_t PeremIndex = 0;
  std::string LastError;
  int32_t Inversion = 0;
  std::string CmdOn;
  std::string CmdOff;
};

struct TREG_MB {
  std::string Name;
  int32_t StartReg = 0;  // 1-based register or coil number
  int32_t RegCount = 0;
  int32_t GroupType = 0;
  int32_t FirstTagNumber = 0;
  int32_t LastTagNumber = 0;
  int32_t SpareInt = 0;
  int32_t SpareInt2 = 0;
  std::vector<TTAG_REG> Tags = std::vector<TTAG_REG>(1);  // entries 1..TagCount
  int32_t TagCount = 0;
};

struct TSepamParam {
  std::string Key;
  std::string Value;
};

struct TModBus_dev {
  std::string Name;
  std::vector<TREG_MB> RegGroups = std::vector<TREG_MB>(1);     // entries 1..GroupCount
  std::vector<int32_t> PollDivisors = std::vector<int32_t>(1);  // entries 1..GroupCount
  int32_t GroupCount = 0;
  std::string Port;
  int32_t SpareInt = 0;
  int32_t BaudRate = 0;
  uint16_t SpareWord = 0;
  int32_t DataBits = 0;
  uint8_t StopBits = 0;
  std::string Parity;
  int32_t SlaveAddress = 0;
  int32_t DevNumber = 0;
  int32_t ObjNumber = 0;
  int32_t AlarmPeremIndex = 0;
  int32_t SpareInt2 = 0;
  int32_t SpareInt3 = 0;
  int32_t TcpMode = 0;
  int32_t TcpPort = 0;
  std::string Host;
  int32_t FailRetrySec = 0;
  bool TcpClientMode = false;
  int32_t typ_dev = 0;
  bool OscillDownload = false;
  std::vector<TSepamParam> SepamParams;
  int32_t SepamParamCount = 0;
  // Monotonic ms of the relay's last clock check; none before the first.
  std::optional<int64_t> LastTimeSync;
  std::string Password;
};

// One transparent channel; the device file fills these fields, the channel
// start adds its listener and buffers.
struct TList_Of_Sootv {
  std::string Name;
  int32_t HoldMs = 0;
  std::string SpareText;
  int32_t ListenPort = 0;
};

extern std::array<TModBus_dev, kModBusDevCapacity + 1>& ModBus_dev;  // entries 1..ModBusDevCount
extern int32_t ModBusDevCount;
extern std::array<TList_Of_Sootv, kProzrChannelCapacity + 1>& ProzrChannels;
extern int32_t ProzrChannelCount;
// Milliseconds between a request and the read of its answer, for every line.
// Written by each polling thread at its start, read by all of them.
extern std::atomic<int32_t> AnswerWaitMs;

// Returns the device tables to the state of process start. No thread may run.
void ResetPollingTables();

}  // namespace polling
