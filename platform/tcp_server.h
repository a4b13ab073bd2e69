#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One accepted connection of a TcpServer. Its handlers run on the
// connection's own thread; other threads may call Disconnect, Connected,
// WriteNow, the peer accessors and InputPeak at any time. Reading belongs to
// one thread: the connection's handlers, or a thread to which the handlers
// leave it (then it waits for input with a ConnectionWaiter).
//
// A connection holds at most input_limit bytes of unread input and takes in
// at most that much per read: what a peer sends beyond it waits in the
// kernel, which holds the peer back, so a peer that floods the connection
// costs a bounded amount of memory and of reading time.
class TcpConnection {
 public:
  TcpConnection(int fd, std::string peer_ip, int peer_port, size_t input_limit);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const std::string& PeerIp() const { return peer_ip_; }
  int PeerPort() const { return peer_port_; }

  void SetReadTimeoutMs(int ms) { read_timeout_ms_ = ms; }
  size_t InputLimit() const { return input_limit_; }
  // The most unread input the connection has held so far (never above the
  // limit).
  size_t InputPeak() const { return input_peak_.load(); }
  // Bytes received and not yet read, after taking in what has arrived (up to
  // the input limit).
  size_t BytesWaiting();
  // One byte, waiting up to the read time-out; nullopt when none came.
  // Throws platform::Error once the peer has closed the connection.
  std::optional<uint8_t> ReadByte();
  // Every byte already received, up to the input limit, without waiting. A
  // read as long as the limit means more may be waiting.
  std::string ReadAvailable();
  // Waits up to timeout_ms for input (or for the connection to close).
  bool WaitForInput(int timeout_ms);
  // Drops the unread input, and what waits in the kernel up to a bounded
  // amount (for a peer that floods the connection).
  void DiscardInput();

  // Writes the bytes in one piece (or into the write buffer while it is
  // open). Throws platform::Error when the connection is gone.
  void Write(std::string_view bytes);
  // Hands the bytes to the socket only when it takes them all at once,
  // without waiting; false (and the connection is no longer fit to use) when
  // it does not or the connection is gone.
  bool WriteNow(std::string_view bytes);
  void OpenWriteBuffer();
  void FlushWriteBuffer();   // sends what is buffered; the buffer stays open
  void ClearWriteBuffer();   // drops what is buffered; the buffer stays open
  void CloseWriteBuffer();   // sends what is buffered and writes directly again
  void CancelWriteBuffer();  // drops what is buffered and writes directly again

  bool Connected() const { return !closed_.load(); }
  // Ends the connection: its thread leaves the handler loop and closes it.
  void Disconnect();
  // A connection that holds nothing of worth to its peer yet (it has not
  // logged in, say) may give way: when the server is full, the oldest such
  // connection is ended to let a new peer in, so that peers holding such
  // connections cannot keep everyone else out. Off unless its handlers say
  // so. Any thread.
  void SetMayGiveWay(bool may) { may_give_way_.store(may); }
  bool MayGiveWay() const { return may_give_way_.load(); }
  // The socket, for a ConnectionWaiter; valid while the connection lives.
  int Handle() const { return fd_; }

 private:
  void TakeIn(bool wait, int timeout_ms);
  void SendAll(std::string_view bytes);

  const int fd_;
  const std::string peer_ip_;
  const int peer_port_;
  const size_t input_limit_;
  std::atomic<size_t> input_peak_{0};
  std::atomic<int> read_timeout_ms_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> may_give_way_{false};
  std::string input_;  // touched by the connection's own thread only
  bool buffering_ = false;
  std::string output_;
};

// Waits, on a thread other than the connections' own, until any of several
// connections has input (or has closed), or until another thread wakes it.
class ConnectionWaiter {
 public:
  ConnectionWaiter();
  ~ConnectionWaiter();
  ConnectionWaiter(const ConnectionWaiter&) = delete;
  ConnectionWaiter& operator=(const ConnectionWaiter&) = delete;

  // Ends the current or the next Wait at once. Any thread.
  void Wake();
  // handles: from TcpConnection::Handle, or -1 to skip an entry. ready gets
  // one entry per handle: true when that connection has input or has closed.
  // A timeout of -1 waits without limit. Returns whether a connection was
  // ready or a wake came. One thread waits at a time.
  bool Wait(const std::vector<int>& handles, int timeout_ms, std::vector<bool>& ready);

 private:
  int wake_fd_;
  std::vector<pollfd> fds_;  // kept from wait to wait
};

struct TcpServerHandlers {
  // Each runs on the connection's thread; a failure in one ends the connection.
  std::function<void(TcpConnection&)> on_connect;
  std::function<void(TcpConnection&)> on_execute;  // called again and again while connected
  std::function<void(TcpConnection&)> on_disconnect;
  // Runs on the thread that deactivates the server, once every connection has
  // been told to end and before the server waits for their threads: wakes a
  // handler that sleeps on something other than its connection.
  std::function<void()> on_deactivate;
};

// A listening TCP server with one detached thread for listening and one per
// connection. Deactivating the server (or destroying it) waits, up to
// kThreadStopWaitMs, until those threads have left their handlers, so that
// what the handlers reach may be freed after it; called on one of the
// server's own threads it cannot wait and does not. A thread that outlives
// the wait holds the server's state, never the server object. Each user
// chooses the input limit of its connections: what the largest message of its
// protocol needs, with a margin.
class TcpServer {
 public:
  TcpServer(TcpServerHandlers handlers, int max_connections, size_t input_limit);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on ip:port (port 0: the kernel picks one). Throws platform::Error
  // when the port cannot be opened.
  void Activate(int port, const std::string& ip = "0.0.0.0");
  // Stops listening, disconnects every connection and waits for the
  // server's threads (see above).
  void Deactivate();
  bool Active() const;
  int Port() const;

  // Walks the live connections, in the order they were accepted, under the
  // list's own lock.
  void ForEachConnection(const std::function<void(TcpConnection&)>& visit) const;
  size_t ConnectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
