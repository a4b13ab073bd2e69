#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// An outgoing TCP connection with a connect time-out and a read time-out.
// Writes never raise SIGPIPE; a peer that goes away only shows as a failure.
class TcpClient {
 public:
  TcpClient(std::string host, int32_t port) : host_(std::move(host)), port_(port) {}
  ~TcpClient() { Disconnect(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }
  void set_connect_timeout_ms(int ms) { connect_timeout_ms_ = ms; }
  void set_read_timeout_ms(int ms) { read_timeout_ms_ = ms; }
  int connect_timeout_ms() const { return connect_timeout_ms_; }
  int read_timeout_ms() const { return read_timeout_ms_; }

  // Resolves the host (a name or an address) and connects within the connect
  // time-out. Any earlier connection is dropped first.
  bool Connect(std::string& error);
  void Disconnect();

  // A socket is open (the last connect succeeded and nothing closed it since).
  bool HasSocket() const { return fd_ >= 0; }
  // The socket is open and the peer has not closed or reset the connection.
  // Bytes still waiting count as connected; a connection found dead is closed.
  bool Connected();

  // Sends all bytes; false with error set when the connection fails.
  bool Write(std::span<const uint8_t> bytes, std::string& error);

  enum class ReadResult { kOk, kTimeout, kClosed, kError };
  // Waits up to the read time-out for at least one byte, then reads it.
  ReadResult ReadByte(uint8_t& out, std::string& error);
  // Bytes received and not yet read.
  size_t Available() const;
  // Reads what is waiting without blocking, at most out.size() bytes.
  size_t ReadAvailable(std::span<uint8_t> out);
  // Drops whatever arrived and was not read yet (bounded, so that a peer
  // that keeps sending cannot hold the caller).
  void DiscardInput();

 private:
  std::string host_;
  int32_t port_;
  int connect_timeout_ms_ = 10000;
  int read_timeout_ms_ = 6000;
  int fd_ = -1;
};

}  // namespace platform
