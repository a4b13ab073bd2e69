#include "tests/support/loopback.h"

#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

namespace {

// Whether the socket's two ends are one address: it met itself.
bool ConnectedToItself(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  // If either lookup fails, the socket is taken as not connected to itself.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return false;
  // Addresses and ports are compared in network order, as stored. Equal ends mean the kernel
  // picked the destination port as the source port.
  return local.sin_addr.s_addr == peer.sin_addr.s_addr && local.sin_port == peer.sin_port;
}

std::string ProcDir(pid_t pid) {
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// The inodes of the process's sockets ("socket:[123]" links in its fd folder).
std::set<unsigned long> SocketInodes(const std::string& proc) {
  std::set<unsigned long> inodes;
  DIR* dir = opendir((proc + "/fd").c_str());
  if (dir == nullptr) return inodes;
  while (const dirent* entry = readdir(dir)) {
    std::array<char, 64> target{};
    const std::string link = proc + "/fd/" + entry->d_name;
    // readlink does not add a terminator, so n gives the length. A failed readlink (n of -1)
    // yields an empty text that matches no prefix.
    const ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
    const std::string text(target.data(), n > 0 ? static_cast<size_t>(n) : 0);
    // The inode follows the 8-character prefix, and strtoul stops at the closing bracket, so
    // "socket:[123]" gives 123. The prefix test skips "." and ".." and links that are not sockets.
    if (text.rfind("socket:[", 0) == 0) inodes.insert(std::strtoul(text.c_str() + 8, nullptr, 10));
  }
  closedir(dir);
  return inodes;
}

constexpr const char* kListenState = "0A";
constexpr const char* kCloseWaitState = "08";

// One socket's row of /proc/net/tcp or tcp6, with the fields these helpers
// read; the timers, uid and time-out between the queues and the inode are
// skipped.
struct TcpRow {
  std::string local;   // address:port, hexadecimal
  std::string remote;  // the same
  std::string state;   // kListenState, kCloseWaitState, ...
  std::string queues;  // transmit:receive, hexadecimal
  unsigned long inode = 0;
};

// The rows of a /proc TCP table (none when it cannot be read).
std::vector<TcpRow> TcpRows(const std::string& table) {
  std::vector<TcpRow> rows;
  std::ifstream in(table);
  std::string line;
  // The first line is the table's heading, not a socket.
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TcpRow row;
    std::string slot, timer, retransmits, uid, timeout;
    // Fields are read in the table's column order. The timer, retransmit, uid and time-out columns
    // are read only to reach the inode.
    fields >> slot >> row.local >> row.remote >> row.state >> row.queues >> timer >> retransmits >>
        uid >> timeout >> row.inode;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The port of an "address:port" field of /proc/net/tcp (hexadecimal).
int PortOfField(const std::string& field) {
  // The port is the hexadecimal text after the last colon, so a field ending ":1F90" gives 8080. A
  // field without a colon gives -1.
  const size_t colon = field.rfind(':');
  return colon == std::string::npos
             ? -1
             : static_cast<int>(std::strtol(field.c_str() + colon + 1, nullptr, 16));
}

// The ports of the table's listening sockets whose inode is one of inodes.
void AddListeningPorts(const std::string& table, const std::set<unsigned long>& inodes,
                       std::set<int>& ports) {
  for (const TcpRow& row : TcpRows(table)) {
    const int port = PortOfField(row.local);
    if (row.state == kListenState && port >= 0 && inodes.count(row.inode) != 0) ports.insert(port);
  }
}

}  // namespace

int WaitingToBeAccepted(pid_t pid, int port) {
  const std::string proc = ProcDir(pid);
  const std::set<unsigned long> inodes = SocketInodes(proc);
  // Both the IPv4 and the IPv6 table are searched, and the first matching row gives the answer.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    for (const TcpRow& row : TcpRows(proc + table)) {
      const size_t colon = row.queues.find(':');
      if (row.state != kListenState || PortOfField(row.local) != port ||
          inodes.count(row.inode) == 0 || colon == std::string::npos)
        continue;
      // A listener's receive queue is its count of connections not accepted.
      return static_cast<int>(std::strtol(row.queues.c_str() + colon + 1, nullptr, 16));
    }
  }
  return -1;
}

bool PeerClosedConnection(int local_port, int remote_port) {
  // Only the IPv4 table is read. The first row with both ports decides, so a matching connection
  // in any other state gives false.
  for (const TcpRow& row : TcpRows("/proc/self/net/tcp"))
    if (PortOfField(row.local) == local_port && PortOfField(row.remote) == remote_port)
      return row.state == kCloseWaitState;
  return false;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  // Binding to port 0 lets the kernel choose a port. The socket is closed at once, so the port is
  // only known to have been free then.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool AcceptsOnLoopback(int port, int source_port) {
  const int fd = ConnectToLoopback(port, source_port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

int ConnectToLoopback(int port, int source_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A source port that cannot be bound, for instance one still held, gives -1 before any connect
  // is tried.
  if (source_port != 0) {
    const sockaddr_in source = LoopbackAddress(source_port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  const sockaddr_in a = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ConnectedToItself(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::set<int> ListeningPorts(pid_t pid) {
  const std::string proc = ProcDir(pid);
  const std::set<unsigned long> inodes = SocketInodes(proc);
  std::set<int> ports;
  AddListeningPorts(proc + "/net/tcp", inodes, ports);
  AddListeningPorts(proc + "/net/tcp6", inodes, ports);
  return ports;
}

// The socket is bound but never put into listen, so it holds the port and connects to it are
// refused. If bind or getsockname fails, port_ stays 0.
RefusingLoopbackPort::RefusingLoopbackPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
  if (fd_ >= 0) close(fd_);
}

int NewListeningPort(const std::set<int>& before) {
  int port = 0;
  // ListeningPorts returns a sorted set, so the first port not in before is the lowest new one.
  // WaitUntil repeats the scan until the lambda returns true or its wait ends; in that case port
  // stays 0.
  WaitUntil([&] {
    for (const int p : ListeningPorts())
      if (before.count(p) == 0) {
        port = p;
        break;
      }
    return port != 0;
  });
  return port;
}

}  // namespace testing_support
