#include "opcua/stack/ua_server.h"

#include <algorithm>

#include "opcua/stack/ua_session.h"
#include "platform/clock.h"
#include "platform/tcp_server.h"

namespace opcua {
namespace {

constexpr int kMaxConnections = 64;
constexpr int64_t kTicksPerMicrosecond = 10;
constexpr int64_t kUaTimeAt1970 = 116444736000000000;
constexpr int kStopPollMs = 50;
// How long a stopped server waits for its connection threads to end: they
// wake at once when their sockets are shut, so only one held in a call out
// (a write to the service) takes longer.
constexpr int64_t kConnectionsEndWaitMs = 2000;
// How long Stop waits for Run to return: one poll of the stop flag and the
// wait for the connection threads, with a margin.
constexpr int64_t kStopWaitMs = kConnectionsEndWaitMs + 1000;
constexpr int kStopWaitStepMs = 5;
// How often sessions left without a channel are checked for their time-out.
constexpr int64_t kSweepIntervalMs = 1000;
// The longest a connection's thread sleeps without input when nothing is
// due earlier.
constexpr int64_t kMaxIdleWaitMs = 60000;

std::atomic<uint32_t> g_next_channel{1};

Now CurrentTimes() {
  return {platform::SystemMonotonicMs(), UaNow()};
}

}  // namespace

int64_t UaNow() {
  return platform::SystemUtcMicroseconds() * kTicksPerMicrosecond + kUaTimeAt1970;
}

void Server::Stop() {
  stop_requested_.store(true);
  running_.store(false);
  const int64_t until = platform::SystemMonotonicMs() + kStopWaitMs;
  while (in_run_.load() && platform::SystemMonotonicMs() < until)
    platform::SystemSleepMs(kStopWaitStepMs);
}

bool Server::Run(int port, std::shared_ptr<const ServerConfig> config) {
  in_run_.store(true);
  struct LeaveRun {
    std::atomic<bool>& in_run;
    ~LeaveRun() { in_run.store(false); }
  } leave_run{in_run_};
  // Running from the start of the call: a stop that comes while the port
  // opens must not be missed.
  running_.store(!stop_requested_.load());
  std::shared_ptr<AddressSpace> space = space_;
  std::shared_ptr<const ServerConfig> cfg = std::move(config);
  auto registry = std::make_shared<SessionRegistry>();
  platform::TcpServerHandlers handlers;
  // Each connection's thread owns its channel and is detached; a stopped
  // server shuts its connection and waits, bounded, for it to end. One that
  // outlasts the wait keeps what it uses alive. The thread sleeps until input
  // comes or the channel has something due, so an idle connection costs
  // nothing. A connection without an activated session gives way to a new
  // one when every place is taken.
  handlers.on_execute = [space, cfg, registry](platform::TcpConnection& conn) {
    Channel channel(*space, *cfg, g_next_channel.fetch_add(1), registry);
    std::string out;
    channel.Tick(CurrentTimes(), out);
    while (conn.Connected() && !channel.Closed()) {
      conn.SetMayGiveWay(!channel.HasActiveSession());
      const int64_t wait = std::clamp<int64_t>(channel.NextDueMs() - platform::SystemMonotonicMs(),
                                               0, kMaxIdleWaitMs);
      if (conn.WaitForInput(static_cast<int>(wait))) {
        const std::string in = conn.ReadAvailable();
        if (in.empty() && !conn.Connected()) break;
        channel.Receive(in, CurrentTimes(), out);
      }
      channel.Tick(CurrentTimes(), out);
      if (!out.empty()) {
        conn.Write(out);
        out.clear();
      }
    }
    conn.Disconnect();
  };
  platform::TcpServer server(std::move(handlers), kMaxConnections,
                             Channel::OwnLimits().receive_buffer * 2);
  try {
    server.Activate(port);
  } catch (const std::exception&) {
    running_.store(false);
    return false;
  }
  port_.store(server.Port());
  int64_t next_sweep = 0;
  while (!stop_requested_.load()) {
    platform::SystemSleepMs(kStopPollMs);
    const int64_t now = platform::SystemMonotonicMs();
    if (now < next_sweep) continue;
    registry->Sweep(now);
    next_sweep = now + kSweepIntervalMs;
  }
  server.Deactivate();
  const int64_t until = platform::SystemMonotonicMs() + kConnectionsEndWaitMs;
  while (server.ConnectionCount() > 0 && platform::SystemMonotonicMs() < until)
    platform::SystemSleepMs(kStopWaitStepMs);
  port_.store(0);
  running_.store(false);
  return true;
}

}  // namespace opcua
