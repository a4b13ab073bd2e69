// The Modbus connection pages against the real Modbus TCP slave servers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_queries.h"
#include "core/globals.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/tcp_slave.h"
#include "platform/cp1251.h"
#include "platform/tcp_client.h"
#include "service/connection_queries.h"
#include "tests/support/fake_clock.h"
#include "tests/support/text.h"
#include "tests/web/web_fixture.h"

namespace connection_queries = core::connection_queries;
using core::MBTcpOn1;
using core::MBTcpOn2;
using core::MBTcpPort1;
using core::MBTcpPort2;
using modbus_slave::MBSlaveTcpStart;
using service::ServiceConnectionQueries;

namespace {

using web_testing::Get;

// Polls the predicate every 10 ms, up to 1000 times (about 10 s), then returns one last check, so
// a condition that only turns true at the end still counts.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// A failed connect is only a non-fatal expectation carrying the error text; the client is returned
// anyway and the test goes on.
std::unique_ptr<platform::TcpClient> Connect(int port) {
  auto c = std::make_unique<platform::TcpClient>("127.0.0.1", port);
  std::string error;
  EXPECT_TRUE(c->Connect(error)) << error;
  return c;
}

using testing_support::Has;

class ModbusPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before Register, so only the service's queries answer the pages.
    connection_queries::Reset();
    connection_queries::Register(ServiceConnectionQueries());
    MBTcpOn1 = MBTcpOn2 = true;
    // Port 0 lets each server take a free port of its own; the assertion below checks that both
    // got one.
    MBTcpPort1 = MBTcpPort2 = 0;
    MBSlaveTcpStart();
    ASSERT_TRUE(modbus_slave::TcpServerPort(1) > 0 && modbus_slave::TcpServerPort(2) > 0);
  }
  void TearDown() override {
    modbus_slave::ResetTcpSlave();
    connection_queries::Reset();
  }

  // The fixed clock makes the acceptance time printed on the page predictable.
  testing_support::FakeClock clock_{{2016, 3, 7, 9, 5, 3, 0}};
  web_testing::SiteFixture site_;
};

TEST_F(ModbusPages, ListsSlotsAndLiveConnectionsOfBothServers) {
  auto a = Connect(modbus_slave::TcpServerPort(1));
  auto b = Connect(modbus_slave::TcpServerPort(2));
  // Accepting runs on the servers' threads, so the test waits until each server lists one live
  // connection and counts two.
  ASSERT_TRUE(Eventually([] {
    return modbus_slave::LiveConnections(1).size() == 1 &&
           modbus_slave::LiveConnections(2).size() == 1 && modbus_slave::ConnectionCount(1) == 2 &&
           modbus_slave::ConnectionCount(2) == 2;
  }));
  const auto page = Get("/mb.php").text;
  // Slot 1 (the outgoing link's) has never received and is left out; the
  // connection's slot shows its acceptance time in the log's form.
  EXPECT_FALSE(Has(page, "ClientMB1"));
  // The client's port as the server sees it is what identifies its row in both tables of the page.
  const std::string port_a = std::to_string(modbus_slave::LiveConnections(1)[0].PeerPort);
  EXPECT_TRUE(Has(page, "<tr class=\"odd\" ><td>2</td><td>127.0.0.1</td><td>" + port_a +
                            "</td><td>7-3-16 09:05:03</td><td></td><td></td></tr>\n"))
      << page;
  EXPECT_TRUE(Has(page, "<tr class=\"odd\" ><td>0</td><td>127.0.0.1</td><td>" + port_a +
                            "</td><td>Да</td></tr>\n"_w));
  EXPECT_TRUE(Has(page, "<p>Порт 2</p>"_w));
}

TEST_F(ModbusPages, DisconnectClosesServerOneOnly) {
  auto a = Connect(modbus_slave::TcpServerPort(1));
  auto b = Connect(modbus_slave::TcpServerPort(1));
  auto c = Connect(modbus_slave::TcpServerPort(2));
  ASSERT_TRUE(Eventually([] {
    return modbus_slave::LiveConnections(1).size() == 2 &&
           modbus_slave::LiveConnections(2).size() == 1;
  }));
  // Without credentials the page is refused, and the next line checks that nothing was closed.
  EXPECT_EQ(Get("/mbd.php").status, 401);
  EXPECT_EQ(modbus_slave::LiveConnections(1).size(), 2u);
  // With credentials the page ends each of server 1's connections and reports them numbered from
  // 0.
  const auto page = Get("/mbd.php", "", "secret").text;
  EXPECT_TRUE(
      Has(page,
          "<section id=\"content\">\n    start  \n    ReadTimeout =  60000\n    deleted  0\n"
          "    ReadTimeout =  60000\n    deleted  1\n</div>\n"))
      << page;
  // Closing is not immediate, so the test waits; server 2's connection and its client must stay
  // open.
  EXPECT_TRUE(Eventually([] { return modbus_slave::LiveConnections(1).empty(); }));
  EXPECT_EQ(modbus_slave::LiveConnections(2).size(), 1u);
  EXPECT_TRUE(c->Connected());
}

}  // namespace
