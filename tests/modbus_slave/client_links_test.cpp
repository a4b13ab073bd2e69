// Outgoing links against real remote peers: a libmodbus master that listens
// on loopback and asks over the connection the link opened, served from the
// slave image; and a peer that restarts.
#include "modbus_slave/client_links.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/globals.h"
#include "modbus_slave/slave_image.h"
#include "modbus_slave/tcp_slave.h"
#include "tests/modbus_slave/slave_fixture.h"
#include "tests/peers/endpoints.h"
#include "tests/support/wait.h"

using core::Link1Enabled;
using core::Link1Host;
using core::Link1Port;
using core::Link2Enabled;
using core::Link2Host;
using core::Link2Port;
using core::Link3Enabled;
using core::Link3Host;
using core::Link3Port;
using core::MBTcpOn1;
using core::MBTcpOn2;
using core::MBTcpRtu1;
using core::ServiceRunning;
using core::StartupDone;
using modbus_slave::LinkTimings;

namespace {

using modbus_slave::Register;

constexpr int kAcceptWaitMs = 15000;

// Short enough for a test, long enough for a loaded machine.
LinkTimings TestTimings() {
  LinkTimings t;
  t.start_delay_ms = 50;
  t.retry_after_ms = 300;
  t.silence_limit_ms = 1500;
  t.first_connect_timeout_ms = 3000;
  t.connect_timeout_ms = 3000;
  return t;
}

// A remote Modbus master that listens for the service to dial in.
class ListeningMaster {
 public:
  explicit ListeningMaster(int port = 0) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(ctx_, 1);
    modbus_set_response_timeout(ctx_, 5, 0);
    listen_fd_ = modbus_tcp_listen(ctx_, 1);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ListeningMaster() {
    modbus_close(ctx_);
    if (listen_fd_ >= 0) close(listen_fd_);
    modbus_free(ctx_);
  }
  ListeningMaster(const ListeningMaster&) = delete;
  ListeningMaster& operator=(const ListeningMaster&) = delete;

  int port() const { return port_; }
  bool Accept() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kAcceptWaitMs) <= 0) return false;
    return modbus_tcp_accept(ctx_, &listen_fd_) >= 0;
  }
  // Holding register 1 of the slave, or -1 when the read failed.
  int ReadRegister1() {
    uint16_t value = 0;
    return modbus_read_registers(ctx_, 0, 1, &value) == 1 ? value : -1;
  }

 private:
  modbus_t* ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
};

class ClientLinks : public ::testing::Test {
 protected:
  ClientLinks() {
    MBTcpOn1 = MBTcpOn2 = false;  // the link is served even with its server off
    MBTcpRtu1 = false;
    ServiceRunning = true;
    StartupDone = true;
    modbus_slave::StartSlaveThread(0);
  }
  ~ClientLinks() override {
    EXPECT_TRUE(modbus_slave::StopClientLinks(20000));
    ServiceRunning = false;
    modbus_slave::StopSlaveThread();
    modbus_slave::ResetTcpSlave();
    StartupDone = false;
  }

  slave_test::SlaveFixture f;
};

TEST_F(ClientLinks, RemoteMasterIsServedFromTheSlaveImageAndAgainAfterItRestarts) {
  Register(0) = 1234;
  auto master = std::make_unique<ListeningMaster>();
  const int port = master->port();
  Link1Enabled = true;
  Link1Host = "127.0.0.1";
  Link1Port = port;
  modbus_slave::CreateClientLinks(TestTimings());
  ASSERT_TRUE(master->Accept());
  EXPECT_EQ(master->ReadRegister1(), 1234);

  master.reset();  // the remote side goes away and comes back on its port
  master = std::make_unique<ListeningMaster>(port);
  Register(0) = 4321;
  ASSERT_TRUE(master->Accept());
  EXPECT_EQ(master->ReadRegister1(), 4321);
}

TEST_F(ClientLinks, OnlyEnabledLinksDialAndLinkThreeNeverAnswers) {
  test_peers::TcpListener iec;
  test_peers::TcpListener never;
  Link2Enabled = false;
  Link2Host = "127.0.0.1";
  Link2Port = never.port();
  Link3Enabled = true;
  Link3Host = "127.0.0.1";
  Link3Port = iec.port();
  modbus_slave::CreateClientLinks(TestTimings());
  const int fd = iec.Accept(kAcceptWaitMs);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(modbus_slave::ClientLink(3)->ClientName, "Client_iec_104");
  EXPECT_TRUE(
      testing_support::WaitUntil([] { return modbus_slave::ClientLink(3)->IsConnected(); }));
  const unsigned char request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  ASSERT_EQ(send(fd, request, sizeof request, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 0);  // nothing comes back
  close(fd);
  EXPECT_EQ(never.Accept(200), -1);
}

}  // namespace
