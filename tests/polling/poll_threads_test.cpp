// Grouping the devices of the device file into polling threads, one per
// serial line or TCP endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/errors.h"
#include "polling/device_file.h"
#include "polling/device_tables.h"
#include "polling/device_writes.h"
#include "polling/line_registry.h"
#include "polling/opros_device.h"
#include "polling/poll_threads.h"
#include "polling/reg_decode.h"
#include "tests/polling/device_file_builder.h"
#include "tests/support/temp_dir.h"

using core::ExchangeRunning;
using core::ModbusTcpEnabled;
using core::Perem;
using core::PeremCount;
using core::pkModbusWrite;
using core::Tx2;
using modbus::tmModbusTcp;
using modbus::tmRtuOverTcp;
using modbus::tmSerialRtu;
using polling::BindPeremToModbusTags;
using polling::CreateModBusDevThreads;
using polling::DeviceLineRunning;
using polling::gtHoldingRegisters;
using polling::MakeModBusDevThreads;
using polling::ModBus_dev;
using polling::OprosThreadCount;
using polling::OprosThreads;
using polling::QueueModbusWrite;
using polling::ReadModbusCfgText;
using polling::ResetDeviceWrites;
using polling::ResetPollingTables;
using polling::SetPollThreadStarter;
using polling::StopModBusDevThreads;
using polling::TakeNextModbusWrite;
using polling::TOpros_device;
using polling::TuDevice;
using polling::WaitPollingThreadsEnded;

namespace {

using testing_support::BuildModbusCfg;
using testing_support::CfgDevice;

// Builds a device of the device file on a serial port; every other field keeps its CfgDevice
// default.
CfgDevice Serial(std::string port) {
  CfgDevice d;
  d.port = std::move(port);
  return d;
}

// The cases below show mode 1 grouped as tmModbusTcp and mode 2 as tmRtuOverTcp; own_line sets
// tcp_client_mode, which puts the device on a line of its own.
CfgDevice Tcp(int mode, std::string host, int port, bool own_line = false) {
  CfgDevice d;
  d.tcp_mode = mode;
  d.host = std::move(host);
  d.tcp_port = port;
  d.tcp_client_mode = own_line;
  return d;
}

// One polling thread as the test expects it, compared field by field with OprosThreads in the same
// order.
struct ExpectedLine {
  std::string line_name;
  int32_t transport;
  std::vector<int32_t> devices;  // numbers in ModBus_dev, in thread order
};

// The label in what is streamed into each failure message, so a failing case can be told apart.
struct GroupingCase {
  const char* what;
  std::vector<CfgDevice> devices;
  std::vector<ExpectedLine> lines;
};

class Grouping : public ::testing::TestWithParam<GroupingCase> {
 protected:
  // The threads must have ended, within 1 s, before the tables they use are reset, so that the
  // next case starts from empty tables.
  ~Grouping() override {
    EXPECT_TRUE(WaitPollingThreadsEnded(1000));
    ResetPollingTables();
  }
  testing_support::ProgramDirFixture program_;
};

// Line t of the case is compared with OprosThreads[t + 1], because threads are numbered from 1.
TEST_P(Grouping, GivesOneThreadPerLine) {
  const GroupingCase& c = GetParam();
  ModbusTcpEnabled = true;
  ReadModbusCfgText(BuildModbusCfg(c.devices));
  MakeModBusDevThreads();
  // ASSERT rather than EXPECT: with a wrong count, the loop below would read threads that do not
  // exist.
  ASSERT_EQ(OprosThreadCount, static_cast<int32_t>(c.lines.size())) << c.what;
  for (size_t t = 0; t < c.lines.size(); ++t) {
    const TOpros_device& line = *OprosThreads[t + 1];
    const ExpectedLine& want = c.lines[t];
    EXPECT_EQ(line.setup.ThreadNumber, static_cast<int32_t>(t + 1));
    EXPECT_EQ(line.setup.LineName, want.line_name) << c.what;
    EXPECT_EQ(line.setup.TransportMode, want.transport) << c.what;
    std::vector<int32_t> devices;
    // Devices within a thread are indexed from 1 to DeviceCount, so this collects their
    // device-file numbers in thread order.
    for (int32_t i = 1; i <= line.devices.DeviceCount; ++i)
      devices.push_back(line.devices.ModBus_dev_Thread[i].DevNumber);
    EXPECT_EQ(devices, want.devices) << c.what << " line " << t + 1;
    // Each line's DevAlarms and CycleCounters hold three entries more than its device count; with
    // two devices, five.
    EXPECT_EQ(line.devices.DevAlarms.size(), static_cast<size_t>(line.devices.DeviceCount) + 3);
    EXPECT_EQ(line.devices.CycleCounters.size(), static_cast<size_t>(line.devices.DeviceCount) + 3);
  }
}

// In the first case, /dev/ttyA is named first, so it becomes thread 1 with devices 1, 3 and 5, and
// /dev/ttyB becomes thread 2 with devices 2 and 4.
INSTANTIATE_TEST_SUITE_P(
    DeviceFiles, Grouping,
    ::testing::Values(
        GroupingCase{"serial lines in the order the file first names them",
                     {Serial("/dev/ttyA"), Serial("/dev/ttyB"), Serial("/dev/ttyA"),
                      Serial("/dev/ttyB"), Serial("/dev/ttyA")},
                     {{"/dev/ttyA", tmSerialRtu, {1, 3, 5}}, {"/dev/ttyB", tmSerialRtu, {2, 4}}}},
        GroupingCase{"one TCP endpoint per host and port",
                     {Tcp(1, "10.0.0.5", 502), Tcp(1, "10.0.0.5", 502), Tcp(1, "10.0.0.5", 503)},
                     {{"10.0.0.5:502", tmModbusTcp, {1, 2}}, {"10.0.0.5:503", tmModbusTcp, {3}}}},
        GroupingCase{"the device listed last decides the transport",
                     {Tcp(1, "10.0.0.5", 502), Tcp(2, "10.0.0.5", 502)},
                     {{"10.0.0.5:502", tmRtuOverTcp, {1, 2}}}},
        GroupingCase{
            "tcpclient mode always gets its own line",
            {Tcp(1, "10.0.0.5", 502, true), Tcp(1, "10.0.0.5", 502, true), Tcp(1, "10.0.0.5", 502)},
            {{"10.0.0.5:502", tmModbusTcp, {1}}, {"10.0.0.5:502", tmModbusTcp, {2, 3}}}},
        GroupingCase{"an unknown transport never shares",
                     {Tcp(3, "10.0.0.5", 502), Tcp(3, "10.0.0.5", 502)},
                     {{"10.0.0.5:502", 3, {1}}, {"10.0.0.5:502", 3, {2}}}},
        GroupingCase{"a serial port and a host of the same name",
                     {Serial("h"), Tcp(1, "h", 502)},
                     {{"h", tmSerialRtu, {1}}, {"h:502", tmModbusTcp, {2}}}},
        GroupingCase{"no devices", {}, {}}));

// The link-status index of 7 is set on the file's device before grouping; the thread's copy shows
// 0, and the host and port show only in the line's setup.
TEST(PollingThreads, DeviceCopyLeavesHostAndLinkStatusBehind) {
  testing_support::ProgramDirFixture program;
  ModbusTcpEnabled = true;
  ReadModbusCfgText(BuildModbusCfg({Tcp(1, "127.0.0.1", 1502)}));
  ModBus_dev[1].AlarmPeremIndex = 7;
  MakeModBusDevThreads();
  ASSERT_EQ(OprosThreadCount, 1);
  const TOpros_device& line = *OprosThreads[1];
  EXPECT_EQ(line.setup.Host, "127.0.0.1");
  EXPECT_EQ(line.setup.TcpPort, 1502);
  EXPECT_EQ(line.devices.ModBus_dev_Thread[1].Host, "");
  EXPECT_EQ(line.devices.ModBus_dev_Thread[1].AlarmPeremIndex, 0);
  EXPECT_EQ(line.devices.ModBus_dev_Thread[1].ObjNumber, 101);  // numbered before the copy
  EXPECT_TRUE(WaitPollingThreadsEnded(1000));
  ResetPollingTables();
}

// Stopping when no thread was ever made is harmless: the count stays at zero and device 1 reports
// no running line.
TEST(PollingThreads, StopWithoutThreadsLeavesTheCountAtZero) {
  testing_support::ProgramDirFixture program;
  StopModBusDevThreads();
  EXPECT_EQ(OprosThreadCount, 0);
  EXPECT_FALSE(DeviceLineRunning(1));
}

// A thread that cannot be made leaves its devices without a running line:
// a write for them is dropped instead of holding the mailbox for every
// device write of the system.
TEST(PollingThreads, LineWhoseThreadCannotBeMadeServesNoDevice) {
  testing_support::ProgramDirFixture program;
  ReadModbusCfgText(BuildModbusCfg({Serial("a"), Serial("b")}));
  // Every thread start throws, so CreateModBusDevThreads passes the error up and no line is left
  // running.
  SetPollThreadStarter([](TOpros_device&) { throw platform::Error("Thread creation error"); });
  EXPECT_THROW(CreateModBusDevThreads(), platform::Error);
  // The normal starter is put back before anything else can make threads.
  SetPollThreadStarter(nullptr);
  EXPECT_FALSE(DeviceLineRunning(1));
  EXPECT_FALSE(DeviceLineRunning(2));

  ExchangeRunning = true;
  ResetDeviceWrites();
  PeremCount = 0;
  // Tags are bound while there are no variables; the write variable is then set up by hand in
  // Perem[1] for device 1.
  BindPeremToModbusTags();
  Tx2& x = Perem[1];
  x.Name = "w";
  x.Kind = pkModbusWrite;
  x.MBDevice = 1;
  x.MBGroupType = gtHoldingRegisters;
  x.MBRegAddr = 1;
  PeremCount = 1;
  // Queuing the write fills the single mailbox, which TuDevice shows as device 1.
  QueueModbusWrite(1, "5");
  ASSERT_EQ(TuDevice.load(), 1);
  // With no running line for device 1, taking the next write drops it and frees the mailbox.
  TakeNextModbusWrite();
  EXPECT_EQ(TuDevice.load(), 0);
  ExchangeRunning = false;
  // A thread that never ran is not waited for.
  EXPECT_TRUE(WaitPollingThreadsEnded(1000));
  // Globals are restored so that later tests start with no variables and no queued writes.
  x.MBDevice = 0;
  PeremCount = 0;
  ResetDeviceWrites();
  ResetPollingTables();
}

}  // namespace
