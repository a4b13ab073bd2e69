/*
 * Runs a libmodbus slave on a background thread, started by the constructor, over either a
 * pseudo-terminal or a loopback TCP listener. Run serves the pty's far end for the whole lifetime,
 * or accepts TCP clients one at a time. Serve receives each request, counts it and, unless silent,
 * records write requests as text and answers from the register map while holding mutex_. The test
 * thread reads and sets the same map through that mutex. The destructor stops and joins the thread
 * before freeing the map and context, so the thread never uses freed objects.
 */
#include "tests/polling/libmodbus_device.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {
// Bounds each modbus_receive wait to 50 ms, so the serve loop rechecks stop_ at least that often.
constexpr uint32_t kIndicationTimeoutUs = 50000;
constexpr int kAcceptPollMs = 20;
}  // namespace

LibmodbusDevice::LibmodbusDevice(Transport transport) {
  if (transport == Transport::kRtuPty)
    pty_ = std::make_unique<test_peers::PtyPair>();
  else
    listener_ = std::make_unique<test_peers::TcpListener>();
  // The device name is never opened: the line is handed over as a socket.
  ctx_ = transport == Transport::kModbusTcp ? modbus_new_tcp("127.0.0.1", 502)
                                            : modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  // Each table has kImageSize entries, so the accessors' wire addresses must lie in 0..999; a
  // request beyond them, such as register 1999, gets an exception answer from modbus_reply.
  map_ = modbus_mapping_new(kImageSize, kImageSize, kImageSize, kImageSize);
  if (ctx_ == nullptr || map_ == nullptr) throw std::runtime_error("libmodbus set-up failed");
  modbus_set_slave(ctx_, kUnit);
  modbus_set_indication_timeout(ctx_, 0, kIndicationTimeoutUs);
  // For example, register 5 holds 0x2005 and input register 5 holds 0x3005, coil 3 is on because 3
  // % 3 == 0, and input 3 is off.
  for (int a = 0; a < kImageSize; ++a) {
    map_->tab_registers[a] = static_cast<uint16_t>(0x2000 + a);
    map_->tab_input_registers[a] = static_cast<uint16_t>(0x3000 + a);
    map_->tab_bits[a] = a % 3 == 0;
    map_->tab_input_bits[a] = a % 2 == 0;
  }
  // Started last, because Run uses ctx_ and map_ straight away.
  thread_ = std::thread([this] { Run(); });
}

LibmodbusDevice::~LibmodbusDevice() {
  // Joining before the frees keeps Serve from touching map_ or ctx_ after they are gone.
  stop_ = true;
  thread_.join();
  modbus_mapping_free(map_);
  modbus_free(ctx_);
}

uint16_t LibmodbusDevice::HoldingRegister(int wire_address) {
  std::lock_guard lock(mutex_);
  return map_->tab_registers[wire_address];
}

bool LibmodbusDevice::Coil(int wire_address) {
  std::lock_guard lock(mutex_);
  return map_->tab_bits[wire_address] != 0;
}

void LibmodbusDevice::SetHoldingRegister(int wire_address, uint16_t value) {
  std::lock_guard lock(mutex_);
  map_->tab_registers[wire_address] = value;
}

void LibmodbusDevice::SetInputRegister(int wire_address, uint16_t value) {
  std::lock_guard lock(mutex_);
  map_->tab_input_registers[wire_address] = value;
}

void LibmodbusDevice::SetCoil(int wire_address, bool on) {
  std::lock_guard lock(mutex_);
  map_->tab_bits[wire_address] = on ? 1 : 0;
}

void LibmodbusDevice::SetInput(int wire_address, bool on) {
  std::lock_guard lock(mutex_);
  map_->tab_input_bits[wire_address] = on ? 1 : 0;
}

void LibmodbusDevice::Run() {
  // A pty has one fd for the device's whole life; Serve returns only once stop_ is set.
  if (pty_) {
    Serve(pty_->far_end());
    return;
  }
  while (!stop_) {
    // Returns a negative value when no client came within 20 ms, so stop_ is checked between
    // waits.
    const int fd = listener_->Accept(kAcceptPollMs);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void LibmodbusDevice::Serve(int fd) {
  modbus_set_socket(ctx_, fd);
  // Sized for the largest TCP frame, which also holds any RTU frame.
  std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  while (!stop_) {
    const int rc = modbus_receive(ctx_, query.data());
    if (rc > 0) {
      ++requests_;
      // A silent device still counts the request but neither records a write nor replies.
      if (silent_) continue;
      std::lock_guard lock(mutex_);
      RecordWrite(query.data());
      modbus_reply(ctx_, query.data(), rc, map_);
    } else if (rc < 0 && pty_ == nullptr && (errno == ECONNRESET || errno == EBADF)) {
      return;  // the connection ended
    }
  }
}

std::vector<std::string> LibmodbusDevice::Writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

void LibmodbusDevice::RecordWrite(const uint8_t* query) {
  // Skips the header: one unit byte for RTU, and the seven-byte MBAP header for TCP.
  const uint8_t* pdu = query + modbus_get_header_length(ctx_);
  // Reads a big-endian word; for example, bytes 00 13 give 19.
  const auto word = [&](int at) { return pdu[at] << 8 | pdu[at + 1]; };
  const int function = pdu[0];
  std::string values;
  // For a single write, word 1 is the address and word 3 is the value, so a coil switched on
  // records 65280.
  if (function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    values = std::to_string(word(3));
  } else if (function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
    // Word 3 is the register count and the values start at byte 6, after the byte count; for
    // example, two registers at 30 give "fc 16, address 30, values [4660, 22136]".
    for (int i = 0; i < word(3); ++i)
      values += (i == 0 ? "" : ", ") + std::to_string(word(6 + 2 * i));
  } else {
    // Reads and every other function leave no record.
    return;
  }
  writes_.push_back("fc " + std::to_string(function) + ", address " + std::to_string(word(1)) +
                    ", values [" + values + "]");
}

}  // namespace testing_support
