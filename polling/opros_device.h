#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "platform/tcp_client.h"
#include "platform/thread.h"
#include "polling/device_tables.h"
#include "polling/framing.h"
#include "polling/modbus_frame.h"

// Register, coil and input tables of a line hold entries 1..this: the most
// registers a 600-byte answer can carry.
inline constexpr int32_t kLineValueTableSize = 300;
// Values of one group exchange handed to the decoder: entries 1..128, of
// which an exchange fills at most the first 125.
inline constexpr int32_t kResultsSize = 128;
inline constexpr int32_t kResultsFilled = 125;

// Failure state of one device of a line.
struct TAlarms {
  bool Alarm = false;  // the device's last group exchange failed
  double Time = 0;     // OLE date of that exchange; 0 before the first one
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

  // ---- Line.
  int32_t ComHandle = -1;  // handle of the open serial port, -1 after a failed open
  bool PortOpen = false;
  std::string LineSettings;  // key of the serial settings last applied
  std::string PortName;      // serial device path, or host of a TCP line
  int32_t ThreadNumber = 0;
  int32_t TransportMode = tmSerialRtu;
  std::string LineName;
  std::unique_ptr<platform::TcpClient> TcpClient;
  int64_t LastTcpActivity = 0;  // monotonic ms; 0 = never
  std::string Host;
  int32_t TcpPort = 0;
  bool ChannelMode = false;  // bytes pass unchanged, without MBAP or checks
  int TcpReadTimeoutMs = 6000;
  int TcpConnectTimeoutMs = 10000;

  // ---- Devices of the line.
  int32_t DeviceCount = 0;
  std::vector<TModBus_dev> ModBus_dev_Thread = std::vector<TModBus_dev>(1);  // 1..DeviceCount
  int32_t Tek_nom = 1;                                       // the device being polled or written
  int32_t CurGroup = 1;                                      // its group being polled
  std::vector<TAlarms> DevAlarms = std::vector<TAlarms>(3);  // 1..DeviceCount
  std::vector<uint16_t> CycleCounters = std::vector<uint16_t>(3);  // 1..DeviceCount
  int32_t ChannelIndex = 0;  // linked transparent channel, 0 = none

  // ---- Result of the last group exchange, for the hand-over to the variables.
  bool PollFailed = false;
  std::array<int32_t, kResultsSize + 1> Results{};
  // How many leading entries of Results the answer really carried: entries
  // beyond it hold leftovers of earlier answers and are no values.
  int32_t ResultCount = 0;

  // ---- Modbus exchange.
  std::array<int32_t, kLineValueTableSize + 1> Registers{};
  std::array<int32_t, kLineValueTableSize + 1> CoilBits{};
  std::array<int32_t, kLineValueTableSize + 1> InputBits{};
  bool ExchangeFailed = false;
  uint8_t TransactionId = 0;
  modbus::FrameBuffer TxBuf;  // the request as an RTU frame; TxBuf.count is its length
  modbus::FrameBuffer RxBuf;  // the answer as an RTU frame; RxBuf.count 0 = no answer

  // Receives the exchange-log lines of the line; empty = not logged.
  std::function<void(const std::string&)> ExchangeLog;

  // Thread start: a TCP line makes and connects its client; the line name is set.
  void StartLine();
  // Thread end: the serial port is closed, the TCP client dropped.
  void CloseLine();

  bool IsTcpLine() const { return TransportMode == tmModbusTcp || TransportMode == tmRtuOverTcp; }
  bool OpenLine();
  // Applies the current device's serial settings when they changed. False
  // when the line cannot carry them (a baud rate without a speed code).
  bool ConfigureLine();
  void SendRequest();
  void SendBytes();
  void ReceiveAnswer();

  // ---- Polling engine.
  // True when one of the line's devices is device number dev of ModBus_dev.
  bool MailboxTargetsLine(int32_t dev) const;
  // One pass over the line's devices, then the pending device write when it
  // is one of theirs. Broken off early for a write or a terminate request.
  void Sweep();
  // Polls device Tek_nom once: its due groups, then the relay clock.
  void PollDevice();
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
  void StartThread();
  bool MailboxForThisLine() const;
  bool GroupDue(TModBus_dev& d, int32_t g, uint16_t counter);
  void PollGroup(const TREG_MB& group);
  void TakeResults(const TREG_MB& group);
  void SyncRelayClockWhenDue(TModBus_dev& d);
  TModBus_dev* CurrentDevice();
  TREG_MB* CurrentGroup();
  // Open and configure the line; false when the request cannot go out.
  bool PrepareLine(Kind kind);
  void Exchange(Kind kind);
  void ReadGroup(uint8_t function, std::span<int32_t> bits);
  void ReceiveSerial();
  void ReceiveTcp();
  bool ReadTcpChunk();
  void ReconnectTcp();
  void Log(const std::string& text) const;
  const modbus::Framing& Framing() const { return modbus::FramingOf(TransportMode); }

  platform::SerialPort serial_;
  bool quiet_frames_ = false;
  bool line_configured_ = false;
  bool open_failure_reported_ = false;
  std::string reported_settings_failure_;
  std::array<uint8_t, modbus::kFrameBufferSize> wire_{};  // the request as sent
  size_t wire_count_ = 0;
  modbus::FrameBuffer wire_rx_;  // the answer as received on a TCP line
  std::minstd_rand random_;
};
