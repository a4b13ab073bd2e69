#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Single calls on the sockets of the HTTP servers: their listeners, and the
// connections the head gatherer accepts and owns between requests; TcpServer
// and TcpClient keep their own sockets to themselves.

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
// One send that never waits: the bytes the socket took (0 when it took
// none now), -1 when the connection failed.
ssize_t SendNow(int fd, const char* data, size_t size);
// One send; a peer that has gone away shows as -1, never as SIGPIPE.
ssize_t SendSome(int fd, const char* data, size_t size);

// The address and port of the peer or of this end, as text ("" and -1 when
// the socket has none).
void PeerAddress(int fd, std::string& ip, int& port);
void LocalAddress(int fd, std::string& ip, int& port);

// Sends the peer the end of our data (after what is already sent) and keeps
// the socket open for reading.
void EndSending(int fd);
// Ends the connection both ways and closes the socket.
void CloseSocket(int fd);

}  // namespace platform
