#include "opcua/ua_server.h"

#include "platform/clock.h"
#include "platform/tcp_server.h"

namespace opcua {
namespace {

constexpr int kMaxConnections = 64;
constexpr int64_t kTicksPerMicrosecond = 10;
constexpr int64_t kUaTimeAt1970 = 116444736000000000;
constexpr int kStopPollMs = 50;

std::atomic<uint32_t> g_next_channel{1};

Now CurrentTimes() {
  return {platform::SystemMonotonicMs(), UaNow()};
}

}  // namespace

int64_t UaNow() {
  return platform::SystemUtcMicroseconds() * kTicksPerMicrosecond + kUaTimeAt1970;
}

bool Server::Run(int port, std::shared_ptr<const ServerConfig> config) {
  // Running from the start of the call: a stop that comes while the port
  // opens must not be missed.
  running_.store(!stop_requested_.load());
  std::shared_ptr<AddressSpace> space = space_;
  std::shared_ptr<const ServerConfig> cfg = std::move(config);
  platform::TcpServerHandlers handlers;
  // Each connection's thread owns its channel; the server's end below waits
  // for the threads to find their connections closed.
  handlers.on_execute = [space, cfg](platform::TcpConnection& conn) {
    Channel channel(*space, *cfg, g_next_channel.fetch_add(1));
    std::string out;
    while (conn.Connected() && !channel.Closed()) {
      if (conn.WaitForInput(Channel::kTickMs)) {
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
  while (!stop_requested_.load()) platform::SystemSleepMs(kStopPollMs);
  server.Deactivate();
  port_.store(0);
  running_.store(false);
  return true;
}

}  // namespace opcua
