// Every request that changes something, on both sites over real sockets, as
// a browser sends it from another page: refused with nothing changed unless
// it comes from the site's own origin, the user's own action or a script.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/alarms.h"
#include "core/connection_queries.h"
#include "core/globals.h"
#include "core/perem.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/tcp_slave.h"
#include "platform/tcp_client.h"
#include "service/connection_queries.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait.h"
#include "tests/web/hmi_fixture.h"
#include "tests/web/web_fixture.h"
#include "web/web.h"

namespace connection_queries = core::connection_queries;
using core::MBTcpOn1;
using core::MBTcpPort1;
using core::Perem;
using core::ServiceRunning;
using core::WebServMainOn;
using core::WebServMainPort;
using core::WebServOn;
using core::WebServPort;

namespace {

using testing_support::WaitUntil;
using web_testing::AddHmiVariable;

class ActingRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_queries::Reset();
    connection_queries::Register(service::ServiceConnectionQueries());
    MBTcpOn1 = true;
    MBTcpPort1 = 0;
    modbus_slave::MBSlaveTcpStart();
    ASSERT_GT(modbus_slave::TcpServerPort(1), 0);
    AddHmiVariable("Pump", "1", core::cmDirect);
    Perem[1].DiscreteImportance = core::alAlarm;  // an alarm to acknowledge
    core::BuildAlarmTable();
    ServiceRunning = true;  // the HMI serves only while the service runs
    WebServOn = WebServMainOn = true;
    WebServPort = WebServMainPort = 0;
    web::CreateScadaObj();
    web::Start_WebServ();
    web::Start_WebServ_main();
    ASSERT_GT(web::WebServListenPort(), 0);
    ASSERT_GT(web::WebServMainListenPort(), 0);
  }
  void TearDown() override {
    web::Stop_WebServ_main();
    web::Stop_WebServ();
    WebServOn = WebServMainOn = false;
    ServiceRunning = false;
    modbus_slave::ResetTcpSlave();
    connection_queries::Reset();
  }

  testing_support::FakeClock clock_{{2016, 3, 7, 9, 5, 3, 0}};
  web_testing::SiteFixture site_;
};

// One request that acts, with what it changes: `prepare` sets the state it
// would change, `changed` tells whether it did (a refused request acts at
// once or never; a taken disconnect reaches its peer a moment later).
struct Acting {
  const char* what;
  bool hmi;
  const char* method;
  const char* target;
  const char* body;
  std::function<void()> prepare;
  std::function<bool()> changed;
};

// How the request arrives: the headers a browser adds, and whether the site
// must take it.
struct Arrival {
  const char* what;
  const char* fetch_site;  // nullptr: no Sec-Fetch-Site
  enum Page { kNoPage, kOwnOrigin, kOtherPort, kOtherSite } origin, referer;
  bool taken;
};

TEST_F(ActingRequests, AreTakenOnlyFromTheSiteItselfTheUserOrAScript) {
  std::unique_ptr<platform::TcpClient> modbus_peer;
  const std::vector<Acting> acting = {
      {"disconnect", false, "GET", "/mbd.php", "",
       [&] {
         // A peer that a refused request left connected serves the next row.
         if (modbus_peer && modbus_peer->Connected()) return;
         // The connection a taken request closed has left the server's list
         // first: the new one is then the one connection the list counts.
         ASSERT_TRUE(WaitUntil([] { return modbus_slave::LiveConnections(1).empty(); }));
         modbus_peer =
             std::make_unique<platform::TcpClient>("127.0.0.1", modbus_slave::TcpServerPort(1));
         std::string error;
         ASSERT_TRUE(modbus_peer->Connect(error)) << error;
         ASSERT_TRUE(WaitUntil([] { return modbus_slave::LiveConnections(1).size() == 1; }));
       },
       [&] { return !modbus_peer->Connected(); }},
      {"upload", false, "POST", "/site.ini", "new", [&] { site_.dir().Write("site.ini", "old"); },
       [&] { return site_.dir().Read("site.ini") != "old"; }},
      {"control", true, "POST", "/control.php", "Pump&0", [] { Perem[1].Value.Set("1"); },
       [] { return Perem[1].Value.Get() != "1"; }},
      {"recontrol", true, "POST", "/recontrol.php", "Pump", [] { Perem[1].Value.Set("1"); },
       [] { return Perem[1].Value.Get() != "1"; }},
      {"acknowledge", true, "POST", "/kvitir.php", "", [] { core::ReturnAlarm(1); },
       [] { return !core::AlarmsTekEntry(1).NotKvitir; }},
  };
  const std::vector<Arrival> arrivals = {
      {"an image of another site", "cross-site", Arrival::kNoPage, Arrival::kNoPage, false},
      {"a page of another port of this host", "same-site", Arrival::kNoPage, Arrival::kNoPage,
       false},
      {"another site naming this origin", "cross-site", Arrival::kOwnOrigin, Arrival::kNoPage,
       false},
      {"a form of another site", nullptr, Arrival::kOtherSite, Arrival::kNoPage, false},
      {"a form of another port", nullptr, Arrival::kOtherPort, Arrival::kNoPage, false},
      {"a link of another site", nullptr, Arrival::kNoPage, Arrival::kOtherSite, false},
      {"the site's own page", "same-origin", Arrival::kOwnOrigin, Arrival::kOwnOrigin, true},
      {"an address typed by the user", "none", Arrival::kNoPage, Arrival::kNoPage, true},
      {"a script", nullptr, Arrival::kNoPage, Arrival::kNoPage, true},
  };
  for (const Arrival& arrival : arrivals) {
    for (const Acting& request : acting) {
      SCOPED_TRACE(std::string(request.what) + " from " + arrival.what);
      const int port = request.hmi ? web::WebServMainListenPort() : web::WebServListenPort();
      const auto page = [&](Arrival::Page p) -> std::string {
        if (p == Arrival::kOwnOrigin) return "http://127.0.0.1:" + std::to_string(port);
        if (p == Arrival::kOtherPort) return "http://127.0.0.1:" + std::to_string(port + 1);
        return "http://evil.example";
      };
      httplib::Headers headers;
      if (!request.hmi) headers.insert(httplib::make_basic_authentication_header("x", "secret"));
      if (arrival.fetch_site) headers.emplace("Sec-Fetch-Site", arrival.fetch_site);
      if (arrival.origin != Arrival::kNoPage) headers.emplace("Origin", page(arrival.origin));
      if (arrival.referer != Arrival::kNoPage)
        headers.emplace("Referer", page(arrival.referer) + "/page.html");
      request.prepare();
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      const auto reply = std::string(request.method) == "GET"
                             ? client.Get(request.target, headers)
                             : client.Post(request.target, headers, request.body, "text/plain");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, arrival.taken ? 200 : 403);
      if (arrival.taken) {
        EXPECT_TRUE(WaitUntil(request.changed));
      } else {
        EXPECT_FALSE(request.changed());
      }
    }
  }
}

}  // namespace
