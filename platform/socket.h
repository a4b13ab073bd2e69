#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Single calls on the sockets of the HTTP servers: their listeners, and the
// connections their connection loops accept and own between requests;
// TcpServer and TcpClient keep their own sockets to themselves.

namespace platform {

// A TCP socket listening on ip:port (port 0: the kernel picks one; bound_port
// tells which), with the backlog given and the options of AllowAddressReuse;
// its connections send small writes at once (no Nagle delay). -1 when the
// port cannot be opened.
int OpenListener(const std::string& ip, int port, int backlog, int& bound_port);

// A write to a peer that has gone away fails instead of killing the
// process, for every writer of the process (ours send with MSG_NOSIGNAL).
void IgnoreBrokenPipes();

// Lets a new listener take a port whose earlier connections still linger,
// without letting two listeners share it.
void AllowAddressReuse(int fd);
// Sets how many connections the kernel holds for a listening socket until
// they are accepted.
void SetListenBacklog(int fd, int backlog);

enum class SocketWait { kReadable, kWritable };
enum class SocketReady { kReady, kNotYet, kFailed };
// Waits up to timeout_ms (0: only looks) until the socket can be read (input
// or the peer's close) or written. A signal that cuts the wait short counts
// as kNotYet.
SocketReady WaitSocket(int fd, SocketWait wait, int timeout_ms);

// One receive into data, retried when a signal interrupts it: the bytes
// read, 0 when the peer has closed, -1 when the connection failed.
ssize_t ReceiveSome(int fd, char* data, size_t size);
// What ReceiveNow gives when nothing has come.
inline constexpr ssize_t kNothingYet = -2;
// One receive that never waits: as ReceiveSome, or kNothingYet.
ssize_t ReceiveNow(int fd, char* data, size_t size);
// One send that never waits: the bytes the socket took (0 when it took
// none now), -1 when the connection failed.
ssize_t SendNow(int fd, const char* data, size_t size);
// One send; a peer that has gone away shows as -1, never as SIGPIPE.
ssize_t SendSome(int fd, const char* data, size_t size);

// Bytes sent on a TCP connection that its peer has not acknowledged yet:
// what it has still to take of what was sent.
size_t UnsentBytes(int fd);
// Each blocking send on the socket waits at most this long for the peer to
// take some.
void SetSendTimeout(int fd, int64_t timeout_ms);

// Makes a listener's accept, or a socket's connect, return at once.
void MakeNonBlocking(int fd);
// Accepts a connection waiting on a listener made non-blocking: its socket
// (blocking, closed on exec), or -1 with error set (EAGAIN when none waits).
int AcceptNow(int listener, int& error);

// What a socket is ready for, or what it wants to be.
enum SocketEvents : unsigned {
  kCanRead = 1,   // input, or the peer's end, waits
  kCanWrite = 2,  // a send takes bytes
  kHungUp = 4,    // the connection failed or ended both ways
};

// Many sockets waited for at once: added in turn, each then read by the
// place it was added at.
class SocketPoll {
 public:
  void Clear() { fds_.clear(); }
  void Add(int fd, unsigned want);
  // Waits up to timeout_ms until one socket is ready as it wants (or hung
  // up); false when the wait itself failed. A signal that cuts it short
  // counts as nothing ready.
  bool Wait(int timeout_ms);
  unsigned Ready(size_t at) const;

 private:
  std::vector<pollfd> fds_;
};

// A pipe that wakes a thread waiting on sockets: the thread polls its read
// end beside them, and any other thread writes a byte.
class WakePipe {
 public:
  // Throws platform::Error when the pipe cannot be made.
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  void Wake();
  // Empties the pipe, once its reader has woken.
  void Drain();
  int ReadEnd() const { return ends_[0]; }

 private:
  int ends_[2] = {-1, -1};
};

// The address and port of the peer or of this end, as text ("" and -1 when
// the socket has none).
void PeerAddress(int fd, std::string& ip, int& port);
void LocalAddress(int fd, std::string& ip, int& port);

// Sends the peer the end of our data (after what is already sent) and keeps
// the socket open for reading.
void EndSending(int fd);
// Ends the connection both ways and closes the socket.
void CloseSocket(int fd);
// Closes the socket and resets the connection: what was sent and not yet
// taken is thrown away at once, rather than held by the system for a peer
// that takes it too slowly.
void AbortSocket(int fd);

}  // namespace platform
