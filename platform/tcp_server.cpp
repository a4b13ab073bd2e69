#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/spare_descriptor.h"
#include "platform/thread.h"

namespace platform {

namespace {

// How long a blocked write waits for room before it looks again.
constexpr int kWritePollMs = 100;
// The most waiting input one DiscardInput drops.
constexpr size_t kDiscardChunk = 64 * 1024;

void DrainEventFd(int fd) {
  uint64_t count = 0;
  while (read(fd, &count, sizeof count) > 0) {
  }
}

void SignalEventFd(int fd) {
  const uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- TcpConnection

TcpConnection::TcpConnection(int fd, std::string peer_ip, int peer_port, size_t input_limit)
    : fd_(fd),
      peer_ip_(std::move(peer_ip)),
      peer_port_(peer_port),
      input_limit_(std::max<size_t>(input_limit, 1)) {}

TcpConnection::~TcpConnection() {
  close(fd_);
}

void TcpConnection::TakeIn(bool wait, int timeout_ms) {
  if (closed_) return;
  if (wait) {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return;
  }
  // One read into the room left: the rest stays in the kernel until the
  // input is read, however fast the peer sends.
  const size_t held = input_.size();
  if (held >= input_limit_) return;
  input_.resize(input_limit_);
  ssize_t n;
  do {
    n = recv(fd_, input_.data() + held, input_limit_ - held, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  input_.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (input_.size() > input_peak_.load()) input_peak_.store(input_.size());
  if (n == 0 || (n < 0 && error != EAGAIN && error != EWOULDBLOCK)) Disconnect();
}

size_t TcpConnection::BytesWaiting() {
  TakeIn(false, 0);
  return input_.size();
}

std::optional<uint8_t> TcpConnection::ReadByte() {
  if (input_.empty()) TakeIn(true, read_timeout_ms_);
  if (input_.empty()) {
    if (closed_) throw Error("Connection Closed Gracefully.");
    return std::nullopt;
  }
  const auto b = static_cast<uint8_t>(input_.front());
  input_.erase(0, 1);
  return b;
}

std::string TcpConnection::ReadAvailable() {
  TakeIn(false, 0);
  std::string out;
  out.swap(input_);
  return out;
}

bool TcpConnection::WaitForInput(int timeout_ms) {
  if (input_.empty()) TakeIn(true, timeout_ms);
  return !input_.empty();
}

void TcpConnection::DiscardInput() {
  input_.clear();
  // Input waiting in the kernel goes too, up to a bounded amount a call and
  // without copying it, so a flood is dropped at a fixed cost per call.
  char scratch[kDiscardChunk];
  ssize_t n;
  do {
    n = recv(fd_, scratch, sizeof scratch, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) Disconnect();
}

void TcpConnection::SendAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (closed_) throw Error("Not Connected");
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, kWritePollMs);
        continue;
      }
      Disconnect();
      throw Error(std::string("Socket Error: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

void TcpConnection::Write(std::string_view bytes) {
  if (buffering_) {
    output_.append(bytes);
    return;
  }
  SendAll(bytes);
}

bool TcpConnection::WriteNow(std::string_view bytes) {
  if (closed_) return false;
  for (;;) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(bytes.size());
  }
}

void TcpConnection::OpenWriteBuffer() {
  buffering_ = true;
}

void TcpConnection::FlushWriteBuffer() {
  std::string out;
  out.swap(output_);
  if (!out.empty()) SendAll(out);
}

void TcpConnection::ClearWriteBuffer() {
  output_.clear();
}

void TcpConnection::CloseWriteBuffer() {
  buffering_ = false;
  FlushWriteBuffer();
}

void TcpConnection::CancelWriteBuffer() {
  buffering_ = false;
  output_.clear();
}

void TcpConnection::Disconnect() {
  if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

// ---- ConnectionWaiter

ConnectionWaiter::ConnectionWaiter() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) throw Error(std::string("eventfd: ") + std::strerror(errno));
}

ConnectionWaiter::~ConnectionWaiter() {
  close(wake_fd_);
}

void ConnectionWaiter::Wake() {
  SignalEventFd(wake_fd_);
}

bool ConnectionWaiter::Wait(const std::vector<int>& handles, int timeout_ms,
                            std::vector<bool>& ready) {
  fds_.clear();
  fds_.push_back({wake_fd_, POLLIN, 0});
  for (const int h : handles) fds_.push_back({h, static_cast<short>(h >= 0 ? POLLIN : 0), 0});
  ready.assign(handles.size(), false);
  int r;
  do {
    r = poll(fds_.data(), fds_.size(), timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  if (fds_[0].revents != 0) DrainEventFd(wake_fd_);
  for (size_t i = 0; i < handles.size(); ++i) {
    const short ev = fds_[i + 1].revents;
    ready[i] = handles[i] >= 0 && (ev & (POLLIN | POLLHUP | POLLERR)) != 0 && (ev & POLLNVAL) == 0;
  }
  return true;
}

// ---- TcpServer

struct TcpServer::State {
  TcpServerHandlers handlers;
  int max_connections = 0;
  size_t input_limit = 0;
  std::atomic<bool> active{false};
  std::atomic<int> listen_fd{-1};
  // Wakes the listener when the server is deactivated; lives as long as the
  // state, which the listener's thread shares.
  int wake_fd = -1;
  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }
  std::atomic<int> port{0};
  mutable std::mutex list_mutex;
  std::vector<std::shared_ptr<TcpConnection>> connections;
  // The listening thread and the connection threads, until each has left its
  // handlers for good.
  ThreadCount threads;
};

namespace {

// The server whose listening or connection thread this is, if any.
thread_local const TcpServer::State* t_serving = nullptr;

void Serve(const std::shared_ptr<TcpServer::State>& state,
           const std::shared_ptr<TcpConnection>& conn) {
  t_serving = state.get();
  const TcpServerHandlers& h = state->handlers;
  try {
    if (h.on_connect) h.on_connect(*conn);
    while (conn->Connected() && state->active) {
      if (h.on_execute) h.on_execute(*conn);
    }
  } catch (...) {
    // A failure in a handler ends this connection only.
  }
  conn->Disconnect();
  try {
    if (h.on_disconnect) h.on_disconnect(*conn);
  } catch (...) {
  }
  {
    std::lock_guard lock(state->list_mutex);
    auto& list = state->connections;
    list.erase(std::remove(list.begin(), list.end(), conn), list.end());
  }
  state->threads.Done();
}

// Whether a new connection fits, once the oldest connection that may give
// way has been ended when the server is full (the list's lock held). The one
// ended leaves the list at once: its thread only has to notice and close it.
bool MakeRoom(TcpServer::State& state) {
  auto& list = state.connections;
  if (static_cast<int>(list.size()) < state.max_connections) return true;
  const auto oldest =
      std::find_if(list.begin(), list.end(), [](const auto& c) { return c->MayGiveWay(); });
  if (oldest == list.end()) return false;
  (*oldest)->Disconnect();
  list.erase(oldest);
  return true;
}

// Sleeps in poll until a peer connects or Deactivate wakes it, so an idle
// server costs nothing.
void AcceptLoop(const std::shared_ptr<TcpServer::State>& state, int listen_fd, int wake_fd) {
  t_serving = state.get();
  while (state->active) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || (p[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (OutOfResources(errno)) TurnAwayPeer(listen_fd, wake_fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    auto conn = std::make_shared<TcpConnection>(fd, ip, ntohs(peer.sin_port), state->input_limit);
    {
      std::lock_guard lock(state->list_mutex);
      if (!state->active || !MakeRoom(*state)) {
        conn->Disconnect();  // over the limit: accepted and closed at once
        continue;
      }
      state->connections.push_back(conn);
    }
    // Counted before it runs: the listener is counted itself until then, so
    // a deactivation never sees the count pass through zero early.
    state->threads.Add();
    try {
      // Waited for by Deactivate; past that wait it holds only the shared
      // state and its own connection.
      StartDetached([state, conn] { Serve(state, conn); });
    } catch (...) {
      state->threads.Done();
      std::lock_guard lock(state->list_mutex);
      auto& list = state->connections;
      list.erase(std::remove(list.begin(), list.end(), conn), list.end());
    }
  }
  close(listen_fd);
  DrainEventFd(wake_fd);
  state->threads.Done();
}

}  // namespace

TcpServer::TcpServer(TcpServerHandlers handlers, int max_connections, size_t input_limit)
    : state_(std::make_shared<State>()) {
  state_->handlers = std::move(handlers);
  state_->max_connections = max_connections;
  state_->input_limit = input_limit;
}

TcpServer::~TcpServer() {
  Deactivate();
}

void TcpServer::Activate(int port, const std::string& ip) {
  if (state_->active) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("Could not create socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    close(fd);
    throw Error("Invalid address " + ip);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    close(fd);
    throw Error("Could not bind socket. Address and port are already in use. (" +
                std::to_string(port) + ": " + std::strerror(saved) + ")");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->port = ntohs(addr.sin_port);
  state_->listen_fd = fd;
  KeepSpareDescriptor();
  if (state_->wake_fd < 0) state_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->wake_fd < 0) {
    const int saved = errno;
    close(fd);
    throw Error(std::string("eventfd: ") + std::strerror(saved));
  }
  state_->active = true;
  auto state = state_;
  const int wake_fd = state_->wake_fd;
  state_->threads.Add();
  try {
    // Waited for by Deactivate, like the connection threads it starts.
    StartDetached([state, fd, wake_fd] { AcceptLoop(state, fd, wake_fd); });
  } catch (...) {
    state_->threads.Done();
    state_->active = false;
    close(fd);
    throw;
  }
}

void TcpServer::Deactivate() {
  if (state_->active.exchange(false)) {
    SignalEventFd(state_->wake_fd);
    {
      std::lock_guard lock(state_->list_mutex);
      for (const auto& c : state_->connections) c->Disconnect();
    }
    if (state_->handlers.on_deactivate) state_->handlers.on_deactivate();
  }
  // One of the server's own threads is still inside a handler: it cannot
  // wait for itself, and the others end without it.
  if (t_serving != state_.get()) state_->threads.WaitNone(kThreadStopWaitMs);
}

bool TcpServer::Active() const {
  return state_->active;
}
int TcpServer::Port() const {
  return state_->port;
}

void TcpServer::ForEachConnection(const std::function<void(TcpConnection&)>& visit) const {
  std::lock_guard lock(state_->list_mutex);
  for (const auto& c : state_->connections) visit(*c);
}

size_t TcpServer::ConnectionCount() const {
  std::lock_guard lock(state_->list_mutex);
  return state_->connections.size();
}

}  // namespace platform
