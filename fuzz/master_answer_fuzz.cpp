// Drives the master's answer path end to end: a polling line asks a device
// for one group, and the device answers with the fuzz bytes. The answer goes
// through the line's receive (serial RTU on a pseudo-terminal, Modbus TCP or
// RTU over TCP on loopback), the framing's unwrap, the answer check, the
// parse into the line's tables, the results of the group and their hand-over
// to the bound variables. Nothing may read or write out of bounds, hang, or
// hand over more values than the group asked for.
//
// Input: byte 0 picks the transport (bits 0-1) and the group type (bits
// 2-4); byte 1 the group's register count (1..128); byte 2 the data types of
// its tags; the rest is the device's answer as it goes on the wire (for
// Modbus TCP its transaction id is that of the request, so that the answer
// is not refused before it is looked at).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/perem.h"
#include "polling/device_tables.h"
#include "polling/opros_device.h"
#include "tests/peers/scripted_device.h"
#include "tests/support/temp_dir.h"

using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using modbus::tmModbusTcp;
using modbus::tmSerialRtu;
using polling::AnswerWaitMs;
using polling::gtCoils;
using polling::gtDiscreteInputs;
using polling::gtHoldingRegisterBits;
using polling::gtHoldingRegisters;
using polling::gtInputRegisters;
using polling::kResultsFilled;
using polling::ModBus_dev;
using polling::ModBusDevCount;
using polling::PollState;
using polling::TAlarms;
using polling::TModBus_dev;
using polling::TOpros_device;
using polling::TREG_MB;
using polling::TTAG_REG;

namespace {

constexpr int32_t kMaxCount = 128;
// Short waits: most fuzz answers are incomplete and end by time.
constexpr int32_t kAnswerWaitMs = 5;
constexpr int kTcpReadTimeoutMs = 5;
// The group types that are polled.
constexpr std::array<int32_t, 5> kGroupTypes = {gtCoils, gtDiscreteInputs, gtInputRegisters,
                                                gtHoldingRegisters, gtHoldingRegisterBits};
constexpr int32_t kDataTypes = 6;

TModBus_dev MakeDevice(int32_t group_type, int32_t count, uint8_t types) {
  TModBus_dev d;
  d.DevNumber = 1;
  d.SlaveAddress = 1;
  d.BaudRate = 9600;
  d.DataBits = 8;
  d.StopBits = 1;
  d.Parity = "N";
  TREG_MB g;
  g.StartReg = 1;
  g.RegCount = count;
  g.GroupType = group_type;
  // One tag per register, bound to variable p, of a data type by the input.
  for (int32_t p = 1; p <= count; ++p) {
    TTAG_REG t;
    t.Name = "T" + std::to_string(p);
    t.RegAddr = p;
    t.Scale = 1;
    t.DataType = (types + p) % kDataTypes;
    t.BitNumber = static_cast<uint8_t>(p % 17);
    t.PeremIndex = p;
    g.Tags.push_back(t);
  }
  g.TagCount = count;
  d.GroupCount = 1;
  d.RegGroups.push_back(g);
  d.PollDivisors.assign(2, 1);
  return d;
}

// One device and one line per transport, made once: the line keeps its port
// or connection from one input to the next.
struct Rig {
  testing_support::ProgramDirFixture program;
  std::unique_ptr<test_peers::ScriptedDevice> device;
  TOpros_device line;

  explicit Rig(int32_t mode) {
    if (mode == tmSerialRtu)
      device = std::make_unique<test_peers::ScriptedDevice>();
    else
      device = std::make_unique<test_peers::ScriptedDevice>(
          mode == tmModbusTcp ? test_peers::DeviceFraming::kMbap : test_peers::DeviceFraming::kRtu);
    line.setup.TransportMode = mode;
    line.setup.PortName = mode == tmSerialRtu ? device->pty_path() : "127.0.0.1";
    line.setup.Host = mode == tmSerialRtu ? "" : "127.0.0.1";
    line.setup.TcpPort = mode == tmSerialRtu ? 0 : device->port();
    line.setup.TcpReadTimeoutMs = kTcpReadTimeoutMs;
    line.setup.TcpConnectTimeoutMs = 1000;
    line.devices.DeviceCount = 1;
    line.devices.ModBus_dev_Thread.resize(1);
    line.devices.ModBus_dev_Thread.push_back(MakeDevice(gtHoldingRegisters, 1, 0));
    line.StartLine();
  }
};

Rig& RigFor(int32_t mode) {
  static std::array<std::unique_ptr<Rig>, 3> rigs;
  auto& rig = rigs[static_cast<size_t>(mode)];
  if (!rig) rig = std::make_unique<Rig>(mode);
  return *rig;
}

void BindVariables(int32_t count) {
  PeremCount = count;
  for (int32_t i = 1; i <= count; ++i) Perem[static_cast<size_t>(i)].Name = "V" + std::to_string(i);
  RebuildPeremNameIndex();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t mode = data[0] % 3;
  const int32_t group_type = kGroupTypes[(data[0] >> 2) % kGroupTypes.size()];
  const int32_t count = data[1] % kMaxCount + 1;
  Rig& rig = RigFor(mode);
  // After the line's start, which raises the wait to its floor.
  AnswerWaitMs = kAnswerWaitMs;
  const TModBus_dev device = MakeDevice(group_type, count, data[2]);
  ModBusDevCount = 1;
  ModBus_dev[1] = device;
  rig.line.devices.ModBus_dev_Thread[1] = device;
  rig.line.devices.DevAlarms[1] = TAlarms{};
  BindVariables(count);

  const std::vector<uint8_t> wire(data + 3, data + size);
  test_peers::Reply reply;
  reply.edit = [wire, mode](std::vector<uint8_t>& answer) {
    std::vector<uint8_t> out = wire;
    if (mode == tmModbusTcp && answer.size() >= 2 && out.size() >= 2) {
      out[0] = answer[0];
      out[1] = answer[1];
    }
    answer = out;
  };
  rig.device->Push(std::move(reply));
  rig.line.poll.Tek_nom = 1;
  rig.line.PollDevice();

  const PollState& poll = rig.line.poll;
  if (poll.ResultCount < 0 || poll.ResultCount > kResultsFilled) std::abort();
  if (poll.PollFailed && poll.ResultCount != 0) std::abort();
  return 0;
}
