// Feeds arbitrary request frames to the slave unit: parsing, the answer on
// the image and the bound variables, and the MBAP conversions around it. The
// first byte picks whether the CRC is made valid, so both paths are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "modbus/crc.h"
#include "modbus/mbap.h"
#include "modbus_slave/register_format.h"
#include "modbus_slave/slave_request.h"
#include "platform/errors.h"
#include "tests/modbus_slave/slave_fixture.h"

using core::pkPlain;
using core::pkPolled;
using core::rfFloat32Swapped;
using core::rfUInt16;
using core::stCoils;
using core::stRegisters;
using modbus::MBAPToRtu;
using modbus::MBSlaveCheckCrc;
using modbus::MBSlaveCrc;
using modbus_slave::MBSlaveAnswer;
using modbus_slave::MBSlaveParseRequest;

namespace {

// Variables in every register format and on the coils, near both ends of the
// image, so that writes reach the variables and the republishing.
void Setup() {
  static slave_test::SlaveFixture fixture;
  const int32_t addresses[] = {0, 1, 2, 100, 101, 65534, 65535};
  for (int32_t format = rfUInt16; format <= rfFloat32Swapped; ++format) {
    for (const int32_t a : addresses) {
      const int32_t r = fixture.AddVariable("R" + std::to_string(format) + "_" + std::to_string(a),
                                            stRegisters, a, format);
      fixture.Var(r).Kind = (a % 2 == 0) ? pkPolled : pkPlain;
      fixture.AddVariable("C" + std::to_string(format) + "_" + std::to_string(a), stCoils, a);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  (void)ready;
  if (size < 1) return 0;
  const bool fix_crc = (data[0] & 1) != 0;
  std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);
  if (fix_crc) frame += MBSlaveCrc(frame);
  try {
    if (const auto request = MBSlaveParseRequest(frame)) {
      const std::string answer = MBSlaveAnswer(frame, *request);
      // Writes of one value echo the request; every other answer has its CRC.
      if (fix_crc && !answer.empty() && !MBSlaveCheckCrc(answer)) std::abort();
      if (answer.size() > 4) modbus::WrapMbapAnswer(0x1234, answer);
    }
    const std::string rtu = MBAPToRtu(frame);
    if (const auto request = MBSlaveParseRequest(rtu)) MBSlaveAnswer(rtu, *request);
  } catch (const platform::Error&) {
    // A failure of a variable's update reaches the transport, which logs it.
  }
  return 0;
}
