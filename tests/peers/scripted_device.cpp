/*
 * Runs a scripted Modbus slave on its own thread, over a pseudo-terminal or a loopback TCP
 * listener. Run accepts one TCP connection at a time; ServeBytes polls the line and appends what
 * it reads to pending_; TakeFrame cuts requests by MBAP length or RTU function code. Handle
 * records each request, pops the next scripted Reply if any, and sends either its raw bytes or the
 * answer that Answer computes from the register and coil images, possibly delayed, split or
 * preceded by garbage. The script, requests and images are shared with test threads under mutex_,
 * while pending_ is used only by the device thread and by the destructor after the join.
 */
#include "tests/peers/scripted_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/wait.h"

namespace test_peers {

namespace {

constexpr size_t kImageSize = 0x10000;
constexpr uint16_t kRegisterBase = 0x1000;  // register a holds 0x1000 + a at first
constexpr int kPollMs = 10;
constexpr size_t kMbapHeader = 6;

// Standard Modbus CRC-16, computed bit by bit: start 0xFFFF, reflected polynomial 0xA001.
uint16_t Crc(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (const uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Big-endian 16-bit read, the byte order of Modbus fields on the wire.
uint16_t Word(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

ScriptedDevice::ScriptedDevice()
    : pty_(std::make_unique<PtyPair>()), registers_(kImageSize), coils_(kImageSize) {
  line_fd_ = pty_->far_end();
  // Register a starts at 0x1000 + a, so register 5 holds 0x1005; every third coil, counting from
  // 0, starts on.
  for (size_t a = 0; a < kImageSize; ++a) {
    registers_[a] = static_cast<uint16_t>(kRegisterBase + a);
    coils_[a] = a % 3 == 0;
  }
  thread_ = std::thread([this] { Run(); });
}

ScriptedDevice::ScriptedDevice(DeviceFraming framing)
    : framing_(framing),
      listener_(std::make_unique<TcpListener>()),
      registers_(kImageSize),
      coils_(kImageSize) {
  for (size_t a = 0; a < kImageSize; ++a) {
    registers_[a] = static_cast<uint16_t>(kRegisterBase + a);
    coils_[a] = a % 3 == 0;
  }
  thread_ = std::thread([this] { Run(); });
}

ScriptedDevice::~ScriptedDevice() {
  stop_ = true;
  // The thread is joined before the connection is closed, so the final HangUp cannot overlap the
  // device thread.
  thread_.join();
  if (listener_) HangUp();
}

void ScriptedDevice::Push(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void ScriptedDevice::SendNow(std::span<const uint8_t> bytes) {
  Send(bytes);
}

void ScriptedDevice::SetRegister(uint16_t wire_address, uint16_t value) {
  std::lock_guard lock(mutex_);
  // The images have 65536 entries, so every 16-bit address indexes them.
  registers_[wire_address] = value;
}

uint16_t ScriptedDevice::Register(uint16_t wire_address) {
  std::lock_guard lock(mutex_);
  return registers_[wire_address];
}

void ScriptedDevice::SetCoil(uint16_t wire_address, bool on) {
  std::lock_guard lock(mutex_);
  coils_[wire_address] = on;
}

bool ScriptedDevice::Coil(uint16_t wire_address) {
  std::lock_guard lock(mutex_);
  return coils_[wire_address];
}

std::vector<std::vector<uint8_t>> ScriptedDevice::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedDevice::WaitRequests(size_t n, int timeout_ms) {
  return testing_support::WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return requests_.size() >= n;
      },
      std::chrono::milliseconds(timeout_ms));
}

bool ScriptedDevice::WaitConnections(int n, int timeout_ms) {
  return testing_support::WaitUntil([&] { return connections_ >= n; },
                                    std::chrono::milliseconds(timeout_ms));
}

bool ScriptedDevice::DropConnection(int timeout_ms) {
  drop_requested_ = true;
  // Waits until Run has taken the request and line_fd_ is -1.
  return testing_support::WaitUntil([&] { return !drop_requested_ && line_fd_ < 0; },
                                    std::chrono::milliseconds(timeout_ms));
}

void ScriptedDevice::Run() {
  while (!stop_) {
    if (drop_requested_.exchange(false) && listener_) HangUp();
    if (listener_ && line_fd_ < 0) {
      // Accept waits at most kPollMs so the loop keeps seeing stop_; leftover bytes of the
      // previous connection are discarded.
      const int fd = listener_->Accept(kPollMs);
      if (fd >= 0) {
        pending_.clear();
        line_fd_ = fd;
        ++connections_;
      }
      continue;
    }
    ServeBytes();
  }
}

void ScriptedDevice::ServeBytes() {
  pollfd p{line_fd_, POLLIN, 0};
  // On a timeout or poll error it returns, so Run can check stop_ and drop requests.
  if (poll(&p, 1, kPollMs) <= 0) return;
  uint8_t buf[1024];
  const ssize_t n = read(line_fd_, buf, sizeof buf);
  // On TCP, end of stream or an error drops the connection and the next loop accepts another; on
  // the pty the line stays and the device only pauses.
  if (n <= 0) {
    if (listener_)
      HangUp();
    else
      SleepMs(kPollMs);
    return;
  }
  pending_.insert(pending_.end(), buf, buf + n);
  std::vector<uint8_t> frame;
  while (TakeFrame(frame)) Handle(frame);
}

bool ScriptedDevice::TakeFrame(std::vector<uint8_t>& frame) {
  size_t length = 0;
  if (framing_ == DeviceFraming::kMbap) {
    if (pending_.size() < kMbapHeader) return false;
    // The MBAP length counts the octets after the first six: a read of one register has length 6,
    // so 12 octets in all.
    length = kMbapHeader + Word(pending_, 4);
  } else {
    if (pending_.size() < 2) return false;
    const uint8_t function = pending_[1];
    // Functions 1 to 6 have a fixed 8-octet RTU request (unit, function, four data octets, CRC);
    // for 16 the byte count at octet 6 adds to 9 octets of header and CRC, so two registers give 9
    // + 4 = 13.
    if (function >= 1 && function <= 6) {
      length = 8;
    } else if (function == 16) {
      if (pending_.size() < 7) return false;
      length = 9 + pending_[6];
    } else {
      length = pending_.size();  // unknown: whatever came together
    }
  }
  if (pending_.size() < length) return false;
  frame.assign(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(length));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(length));
  return true;
}

void ScriptedDevice::Handle(const std::vector<uint8_t>& request) {
  Reply reply;
  {
    // The lock covers only recording and popping, so delays and sends happen without holding
    // mutex_.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  // A silent step still leaves the request recorded, but no answer is counted.
  if (reply.silent) return;
  if (reply.hang_up) {
    HangUp();
    return;
  }
  SleepMs(reply.delay_ms);
  if (!reply.garbage_first.empty()) Send(reply.garbage_first);
  std::vector<uint8_t> answer = reply.raw ? *reply.raw : Answer(request);
  if (reply.edit) reply.edit(answer);
  // A split_at beyond the answer is clamped, so the whole answer goes first and an empty second
  // part follows the pause.
  const size_t split = std::min(reply.split_at, answer.size());
  if (split > 0) {
    Send(std::span(answer).first(split));
    SleepMs(reply.split_pause_ms);
    Send(std::span(answer).subspan(split));
  } else {
    Send(answer);
  }
  ++answers_;
}

std::vector<uint8_t> ScriptedDevice::Answer(const std::vector<uint8_t>& request) {
  const bool mbap = framing_ == DeviceFraming::kMbap;
  const size_t unit_at = mbap ? kMbapHeader : 0;
  // The PDU runs from the function code to the end, less the two CRC octets on RTU.
  const size_t pdu_end = mbap ? request.size() : request.size() - 2;
  if (request.size() < unit_at + 2) return {};
  std::vector<uint8_t> pdu(request.begin() + static_cast<ptrdiff_t>(unit_at + 1),
                           request.begin() + static_cast<ptrdiff_t>(pdu_end));
  std::vector<uint8_t> out{pdu[0]};
  std::lock_guard lock(mutex_);
  // A PDU too short for address and quantity gets exception 03.
  if (pdu.size() < 5) {
    out = {static_cast<uint8_t>(pdu[0] | 0x80), 0x03};
  } else {
    const uint16_t addr = Word(pdu, 1);
    const uint16_t qty = Word(pdu, 3);
    switch (pdu[0]) {
      case 1:
      case 2: {
        // At most 2000 bits, packed from the least significant: qty 10 gives (10 + 7) / 8 = 2
        // octets.
        const size_t bytes = (std::min<size_t>(qty, 2000) + 7) / 8;
        out.push_back(static_cast<uint8_t>(bytes));
        for (size_t i = 0; i < bytes; ++i) {
          uint8_t b = 0;
          for (size_t bit = 0; bit < 8; ++bit)
            if (coils_[(addr + i * 8 + bit) & 0xFFFF]) b |= static_cast<uint8_t>(1 << bit);
          out.push_back(b);
        }
        break;
      }
      case 3:
      case 4: {
        // At most 125 registers, each sent high octet first.
        const size_t n = std::min<size_t>(qty, 125);
        out.push_back(static_cast<uint8_t>(2 * n));
        for (size_t i = 0; i < n; ++i) {
          const uint16_t v = registers_[(addr + i) & 0xFFFF];
          out.push_back(static_cast<uint8_t>(v >> 8));
          out.push_back(static_cast<uint8_t>(v & 0xFF));
        }
        break;
      }
      case 5:
        // Only 0xFF in the value's high octet turns the coil on; the request PDU is echoed as the
        // answer.
        coils_[addr] = pdu[3] == 0xFF;
        out = pdu;
        break;
      case 6:
        registers_[addr] = qty;
        out = pdu;
        break;
      case 16:
        // Values are taken only as far as the PDU holds them; the answer echoes the function,
        // address and quantity.
        for (size_t i = 0; i < qty && 6 + 2 * i + 1 < pdu.size(); ++i)
          registers_[(addr + i) & 0xFFFF] = Word(pdu, 6 + 2 * i);
        out.assign(pdu.begin(), pdu.begin() + 5);
        break;
      default:
        // Any other function gets exception 01.
        out = {static_cast<uint8_t>(pdu[0] | 0x80), 0x01};
    }
  }
  std::vector<uint8_t> frame;
  if (mbap) {
    // The MBAP length counts the unit octet plus the PDU; the transaction id is echoed and the
    // protocol id is zero.
    const size_t length = out.size() + 1;
    frame = {request[0],
             request[1],
             0,
             0,
             static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length & 0xFF),
             request[unit_at]};
    frame.insert(frame.end(), out.begin(), out.end());
  } else {
    // The RTU answer is the request's unit octet, the PDU, then the CRC low octet first.
    frame = {request[0]};
    frame.insert(frame.end(), out.begin(), out.end());
    const uint16_t crc = Crc(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
  }
  return frame;
}

void ScriptedDevice::Send(std::span<const uint8_t> bytes) {
  const int fd = line_fd_;
  if (fd < 0) return;
  // Loops until every byte is written; a failed or zero write gives up without a report.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = listener_ ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                : write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ScriptedDevice::HangUp() {
  // The exchange hands the descriptor to exactly one caller, which alone may close it.
  const int fd = line_fd_.exchange(-1);
  if (fd >= 0 && listener_) close(fd);
  pending_.clear();
}

}  // namespace test_peers
