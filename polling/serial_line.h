#pragma once

#include <string>

#include "platform/serial_port.h"
#include "polling/line.h"

namespace polling {

// A serial line: a raw port, opened on first use and again after a failed
// open, configured for the device being served, read by sleeps rather than
// by blocking reads.
class SerialLine final : public Line {
 public:
  SerialLine(std::string port_name, const ExchangeLogSink& log)
      : PortName(std::move(port_name)), log_(log) {}
  ~SerialLine() override { Close(); }

  void Start() override {}
  std::string Name() const override { return PortName; }
  AnswerWaitFloor AnswerWait() const override;
  bool Open() override;
  bool Configure(const TModBus_dev* device) override;
  bool IsOpen() const override { return PortOpen; }
  void Close() override;
  bool Send(std::span<const uint8_t> bytes, Payload payload) override;
  void Receive(modbus::FrameBuffer& answer, bool wait_for_rest) override;
  void DiscardInput() override;
  bool RepeatsUnansweredWrites() const override { return true; }

  // The operating system's handle of the open port; -1 after a failed open.
  int32_t Handle() const { return ComHandle; }

 private:
  void Log(const std::string& text) const {
    if (log_) log_(text);
  }
  // Closes a port that hung up, so that the next request opens it afresh.
  // Returns true when it did.
  bool CloseWhenHungUp();

  const std::string PortName;
  int32_t ComHandle = -1;
  bool PortOpen = false;
  std::string LineSettings;  // key of the settings last applied
  const ExchangeLogSink& log_;
  platform::SerialPort serial_;
  bool line_configured_ = false;
  bool open_failure_reported_ = false;
  std::string reported_settings_failure_;
};

}  // namespace polling
