#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>

#include "modbus/framing.h"
#include "modbus/master_frame.h"
#include "platform/thread.h"
#include "polling/device_tables.h"
#include "polling/line.h"
#include "polling/poll_state.h"

namespace polling {

class LineRegistry;

// Register, coil and input tables of a line hold entries 1..this: the most
// registers a 600-byte answer can carry.
inline constexpr int32_t kLineValueTableSize = 300;

// The frames of the exchange in progress and the values of the last answers.
struct ExchangeFrames {
  std::array<int32_t, kLineValueTableSize + 1> Registers{};
  std::array<int32_t, kLineValueTableSize + 1> CoilBits{};
  std::array<int32_t, kLineValueTableSize + 1> InputBits{};
  bool ExchangeFailed = false;
  uint8_t TransactionId = 0;  // of the last Modbus TCP request
  modbus::FrameBuffer TxBuf;  // the request as an RTU frame; TxBuf.count is its length
  modbus::FrameBuffer RxBuf;  // the answer as an RTU frame; RxBuf.count 0 = no answer
};

// The line's transparent channel, once one is linked to it.
struct ChannelLink {
  int32_t ChannelIndex = 0;  // 0 = none
  int32_t HoldMs = 0;
  bool ChannelMode = false;  // bytes pass unchanged, without MBAP or checks
};

// How the line meets the device-write queue: while the thread runs, its
// devices count as served in the registry; as it ends, they no longer do.
struct WriteLink {
  LineRegistry* registry = nullptr;
};

// The polling thread of one line (a serial port or one TCP endpoint): its
// devices, its line and the Modbus exchanges it runs on that line. Every
// operation runs on the thread that owns the object. Started by the
// polling-thread set-up, which keeps the object for the life of the process.
class TOpros_device : public platform::Thread {
 public:
  TOpros_device();
  ~TOpros_device() override;
  TOpros_device(const TOpros_device&) = delete;
  TOpros_device& operator=(const TOpros_device&) = delete;

  LineSetup setup;
  LineDevices devices;
  PollState poll;
  ExchangeFrames frames;
  ChannelLink channel;
  WriteLink writes;
  // Receives the exchange-log lines of the line; empty = not logged.
  ExchangeLogSink ExchangeLog;
  // The same log's lines that carry no time of day.
  ExchangeLogSink ExchangeLogUntimed;

  // ---- The line (the transport is chosen from `setup` when it starts).
  // Thread start: the line is made; a TCP line connects; the line name is set.
  void StartLine();
  // Thread end: the serial port is closed, the TCP client dropped.
  void CloseLine();
  bool OpenLine();
  // Applies the current device's serial settings when they changed. False
  // when the line cannot carry them (a baud rate without a speed code).
  bool ConfigureLine();
  // Before every request: serves the line's transparent channel while its
  // client has bytes for the line or its hold time runs.
  void ServeChannel();
  void SendRequest();
  void SendBytes();
  void ReceiveAnswer();
  // The line itself, for what only it can tell; nullptr before StartLine.
  const Line* line() const { return line_.get(); }

  // ---- Polling engine.
  // True when one of the line's devices is device number dev of ModBus_dev.
  bool MailboxTargetsLine(int32_t dev) const { return devices.Serves(dev); }
  // One pass over the line's devices, then the pending device write when it
  // is one of theirs. Broken off early for a write or a terminate request.
  void Sweep();
  // Polls device Tek_nom once: its due groups, then the relay clock.
  void PollDevice();

  // ---- Device writes.
  // Executes the write in the mailbox when it targets one of the line's
  // devices, and empties the mailbox; does nothing otherwise.
  void ExecuteModbusWrite();
  // Sends a command string (frames separated by ";") to the current device.
  void SendStrTU(const std::string& command);
  // Sets the clock of a relay when it is 3 s or more off.
  void SetRelayClock(int32_t unit, int32_t password);

  // ---- Requests: one exchange each (open, configure, send, receive, check).
  bool CheckAnswer();
  void ReadCoils();
  void ReadInputs();
  void ReadRegisters();
  void ReadHoldingRegisters(int32_t unit, int32_t start, int32_t count);
  void WriteCoil(int32_t coil, int32_t value);
  void WriteRegister(int32_t unit, int32_t reg, int32_t value);
  // The value is encoded by data type in the tag's word order.
  void WriteRegisters(int32_t reg, double value, int32_t data_type, int32_t word_order);
  // The unit address of the current device and the given bytes, with a CRC;
  // the answer is collected but not examined.
  void SendRawFrame(std::span<const uint8_t> body);

 protected:
  void Execute() override;

 private:
  enum class Kind { kRead, kWrite };
  // The relay password write leaves no frame in the exchange log.
  class QuietFrames {
   public:
    explicit QuietFrames(TOpros_device& line) : line_(line) { line_.quiet_frames_ = true; }
    ~QuietFrames() { line_.quiet_frames_ = false; }
    QuietFrames(const QuietFrames&) = delete;
    QuietFrames& operator=(const QuietFrames&) = delete;

   private:
    TOpros_device& line_;
  };
  // The frames of the line's own password write; a channel served meanwhile
  // carries the client's frames, which are logged as always.
  bool FramesHidden() const { return quiet_frames_ && !channel.ChannelMode; }
  // The line of `setup`, made once per start.
  void ChooseLine();
  void ConnectLine();
  Line& TheLine();
  void StartThread();
  void EndThread();
  bool MailboxForThisLine() const;
  // Empties the mailbox when its write is for one of the line's devices.
  void DropWritesForLine();
  bool GroupDue(TModBus_dev& d, int32_t g, uint16_t counter);
  void PollGroup(const TREG_MB& group);
  void TakeResults(const TREG_MB& group);
  void SyncRelayClockWhenDue(TModBus_dev& d);
  TModBus_dev* CurrentDevice() { return devices.Device(poll.Tek_nom); }
  TREG_MB* CurrentGroup();
  // Open and configure the line; false when the request cannot go out.
  bool PrepareLine(Kind kind);
  void Exchange(Kind kind);
  void ReadGroup(uint8_t function, std::span<int32_t> bits);
  void Log(const std::string& text) const;
  const modbus::Framing& Framing() const { return modbus::FramingOf(setup.TransportMode); }

  std::unique_ptr<Line> line_;
  bool quiet_frames_ = false;
  std::array<uint8_t, modbus::kFrameBufferSize> wire_{};  // the request as sent
  size_t wire_count_ = 0;
  modbus::FrameBuffer wire_rx_;  // the answer as received
  std::minstd_rand random_;
};

}  // namespace polling
