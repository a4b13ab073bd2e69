#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <set>

namespace testing_support {

// The address 127.0.0.1:port (0: any port, for a bind).
sockaddr_in LoopbackAddress(int port);
// A TCP port on 127.0.0.1 that the kernel had free a moment ago, for a server
// that must be told its port before it binds. Another test of a parallel run
// may take it first: a test that uses it checks that its server listens on
// it (ListeningPorts) and starts again with another port when not.
int FreeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port; source_port as
// for ConnectToLoopback.
bool AcceptsOnLoopback(int port, int source_port = 0);
// A socket connected to 127.0.0.1:port, or -1. A connect to a port nobody
// listens on can meet itself: when the kernel picks the port itself as the
// source port (both in the ephemeral range), the socket is connected to
// itself and echoes every byte as if a server answered. Such a socket is
// refused (-1), as nothing listens. source_port (0: the kernel's choice) is
// for the test that shows it.
int ConnectToLoopback(int port, int source_port = 0);
// The TCP ports that a process (0: this one) listens on with sockets of its
// own, as /proc shows them: tells a server's listener from another
// process's on the same port, and finds the port a server given port 0 got.
std::set<int> ListeningPorts(pid_t pid = 0);
// How many connections wait on the process's listener of that port to be
// accepted (the listener's queue, as /proc shows it); -1 when the process
// has no listener there.
int WaitingToBeAccepted(pid_t pid, int port);
// Whether this process's connection from 127.0.0.1:local_port to remote_port
// has had the peer's FIN (CLOSE_WAIT, as /proc shows it): the peer closed,
// and the socket has not yet read the end or written since.
bool PeerClosedConnection(int local_port, int remote_port);
// A loopback port that refuses every connection while the object lives: a
// socket bound to it that never listens. A port freed instead may be taken
// by a server of a parallel test, or be the source port that a connect to
// it picks, and that connect meets itself.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// For a server of this process given port 0: the port of a listener of this
// process that is not among before (the lowest, should several appear at
// once), once one appears; 0 when none did within the wait limit.
int NewListeningPort(const std::set<int>& before);

}  // namespace testing_support
