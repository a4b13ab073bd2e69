// Every request of the master against libmodbus as the field device, over
// each transport: RTU on a pseudo-terminal, Modbus TCP and RTU over TCP.
#include <gtest/gtest.h>

#include "tests/polling/libmodbus_device.h"
#include "tests/polling/line_fixture.h"

using modbus::dtFloat32;
using modbus::dtInt16;
using modbus::dtInt32;
using modbus::kWordOrderHighFirst;
using modbus::tmModbusTcp;
using modbus::tmRtuOverTcp;
using modbus::tmSerialRtu;
using polling::gtCoils;
using polling::gtDiscreteInputs;
using polling::gtHoldingRegisterBits;
using polling::gtHoldingRegisters;
using polling::gtInputRegisters;

namespace {

using testing_support::LibmodbusDevice;
using testing_support::MakeDevice;
using testing_support::MakeGroup;
using Transport = LibmodbusDevice::Transport;

// Builds one libmodbus device per transport parameter and attaches a polling line to one device
// with unit 17 and six groups; Select(1, g) picks the g-th group in the listed order.
class LibmodbusExchange : public testing_support::LineFixture,
                          public ::testing::WithParamInterface<Transport> {
 protected:
  // device_ is built in the initializer, so its pty path and port exist before Attach uses them.
  LibmodbusExchange() : device_(GetParam()) {
    const int32_t mode = GetParam() == Transport::kRtuPty      ? tmSerialRtu
                         : GetParam() == Transport::kModbusTcp ? tmModbusTcp
                                                               : tmRtuOverTcp;
    const bool serial = mode == tmSerialRtu;
    WaitForEveryAnswer();  // the device answers every request of these tests
    // A serial line takes the pty path and ignores the port number; the TCP modes connect to the
    // device's loopback port.
    Attach(mode, serial ? device_.pty_path() : "127.0.0.1", serial ? 0 : device_.port(),
           {MakeDevice(
               LibmodbusDevice::kUnit,
               {MakeGroup(11, 5, gtHoldingRegisters), MakeGroup(1, 3, gtInputRegisters),
                MakeGroup(1, 10, gtCoils), MakeGroup(2, 8, gtDiscreteInputs),
                MakeGroup(2000, 2, gtHoldingRegisters), MakeGroup(1, 4, gtHoldingRegisterBits)})});
  }

  // Being a member of the derived class, device_ is destroyed before the LineFixture base and its
  // line_.
  LibmodbusDevice device_;
};

TEST_P(LibmodbusExchange, ReadsEveryGroupType) {
  Select(1, 1);
  line_.ReadRegisters();
  ASSERT_FALSE(line_.frames.ExchangeFailed);
  // Group 1 starts at register 11, which is wire 10, so position p holds 0x2000 + 10 + p - 1; p =
  // 1 gives 0x200A.
  for (int p = 1; p <= 5; ++p) EXPECT_EQ(line_.frames.Registers[p], 0x2000 + 10 + p - 1) << p;

  Select(1, 2);
  line_.ReadRegisters();  // input registers go out as function 4
  ASSERT_FALSE(line_.frames.ExchangeFailed);
  for (int p = 1; p <= 3; ++p) EXPECT_EQ(line_.frames.Registers[p], 0x3000 + p - 1) << p;

  Select(1, 3);
  line_.ReadCoils();
  ASSERT_FALSE(line_.frames.ExchangeFailed);
  // Coil b is at wire b - 1 and is on when (b - 1) % 3 == 0, which holds for b = 1, 4, 7 and 10.
  for (int b = 1; b <= 10; ++b) EXPECT_EQ(line_.frames.CoilBits[b], (b - 1) % 3 == 0 ? 1 : 0) << b;

  Select(1, 4);
  line_.ReadInputs();
  ASSERT_FALSE(line_.frames.ExchangeFailed);
  // The group starts at input 2, so bit b is at wire b and is on for even b.
  for (int b = 1; b <= 8; ++b) EXPECT_EQ(line_.frames.InputBits[b], b % 2 == 0 ? 1 : 0) << b;

  Select(1, 6);
  line_.ReadRegisters();
  ASSERT_FALSE(line_.frames.ExchangeFailed);
  // Group 6 holds holding-register bits starting at register 1, so position 4 is wire 3, which
  // holds 0x2003.
  EXPECT_EQ(line_.frames.Registers[4], 0x2003);

  // Addresses are one-based here as well: 101 reads wire 100, which holds 0x2064.
  line_.ReadHoldingRegisters(LibmodbusDevice::kUnit, 101, 2);
  ASSERT_FALSE(line_.frames.ExchangeFailed);
  EXPECT_EQ(line_.frames.Registers[1], 0x2000 + 100);
  EXPECT_EQ(line_.frames.Registers[2], 0x2000 + 101);
}

TEST_P(LibmodbusExchange, ExceptionAnswerFailsTheExchange) {
  // Register 2000 is wire 1999, past the 1000 entries of the map.
  Select(1, 5);  // registers 2000..2001 are beyond the device's map
  line_.ReadRegisters();
  EXPECT_TRUE(line_.frames.ExchangeFailed);
  // The function byte comes back as 3 with its high bit set, which is Modbus's exception flag.
  EXPECT_EQ(line_.frames.RxBuf.bytes[1], 0x83);
}

TEST_P(LibmodbusExchange, WritesReachTheDevice) {
  Select(1, 1);
  // Coil 5 is wire 4 and coil 7 is wire 6, as the checks below show.
  line_.WriteCoil(5, 1);
  line_.WriteCoil(7, 0);
  line_.WriteRegister(LibmodbusDevice::kUnit, 21, 0xBEEF);
  // High word first puts 0x1234 at wire 30 and 0x5678 at wire 31; word order 0 at 41 stores them
  // the other way round.
  line_.WriteRegisters(31, 0x12345678, dtInt32, kWordOrderHighFirst);
  line_.WriteRegisters(41, 0x12345678, dtInt32, 0);
  // The float 1.5 is 0x3FC00000; word order 0 puts the low word 0x0000 at wire 50 and 0x3FC0 at
  // wire 51.
  line_.WriteRegisters(51, 1.5, dtFloat32, 0);
  // An int16 of -1 goes out as the word 0xFFFF.
  line_.WriteRegisters(61, -1, dtInt16, 0);
  EXPECT_FALSE(line_.frames.ExchangeFailed);
  EXPECT_TRUE(device_.Coil(4));
  EXPECT_FALSE(device_.Coil(6));
  EXPECT_EQ(device_.HoldingRegister(20), 0xBEEF);
  EXPECT_EQ(device_.HoldingRegister(30), 0x1234);
  EXPECT_EQ(device_.HoldingRegister(31), 0x5678);
  EXPECT_EQ(device_.HoldingRegister(40), 0x5678);
  EXPECT_EQ(device_.HoldingRegister(41), 0x1234);
  EXPECT_EQ(device_.HoldingRegister(50), 0x0000);
  EXPECT_EQ(device_.HoldingRegister(51), 0x3FC0);
  EXPECT_EQ(device_.HoldingRegister(60), 0xFFFF);
}

// Runs every test once per transport, named by the lambda below.
INSTANTIATE_TEST_SUITE_P(Transports, LibmodbusExchange,
                         ::testing::Values(Transport::kRtuPty, Transport::kModbusTcp,
                                           Transport::kRtuOverTcp),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           switch (p.param) {
                             case Transport::kRtuPty:
                               return std::string("RtuPty");
                             case Transport::kModbusTcp:
                               return std::string("ModbusTcp");
                             default:
                               return std::string("RtuOverTcp");
                           }
                         });

}  // namespace
