#pragma once

#include <memory>
#include <string>

#include "platform/tcp_client.h"
#include "polling/line.h"

namespace polling {

// A TCP line: one endpoint, connected at the thread's start and rebuilt by a
// receive that finds the connection down long enough after the last write.
class TcpLine final : public Line {
 public:
  TcpLine(const LineSetup& setup, const ExchangeLogSink& log)
      : Host(setup.Host),
        TcpPort(setup.TcpPort),
        read_timeout_ms_(setup.TcpReadTimeoutMs),
        connect_timeout_ms_(setup.TcpConnectTimeoutMs),
        log_(log) {}
  ~TcpLine() override { Close(); }

  void Start() override;
  std::string Name() const override { return Host + ":" + std::to_string(TcpPort); }
  AnswerWaitFloor AnswerWait() const override;
  // A TCP line is always ready: a missing connection shows in the exchange.
  bool Open() override {
    PortOpen = true;
    return true;
  }
  bool Configure(const TModBus_dev* /*device*/) override { return true; }
  bool IsOpen() const override { return PortOpen; }
  void Close() override;
  bool Send(std::span<const uint8_t> bytes, Payload payload) override;
  void Receive(modbus::FrameBuffer& answer, bool wait_for_rest) override;
  void DiscardInput() override;
  bool RepeatsUnansweredWrites() const override { return false; }

 private:
  void Log(const std::string& text) const {
    if (log_) log_(text);
  }
  void MakeClient();
  bool ReadChunk(modbus::FrameBuffer& answer);
  void Reconnect();

  const std::string Host;
  const int32_t TcpPort;
  const int read_timeout_ms_;
  const int connect_timeout_ms_;
  const ExchangeLogSink& log_;
  bool PortOpen = false;
  std::unique_ptr<platform::TcpClient> TcpClient;
  int64_t LastTcpActivity = 0;  // monotonic ms; 0 = never
};

}  // namespace polling
