// The HMI server on a real loopback socket: the challenge header, UTF-8
// bodies, streamed scripts and a command post from a real client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "tests/web/hmi_fixture.h"
#include "web/hmi_schemes.h"
#include "web/scada_obj.h"
#include "web/web.h"

using core::cmDirect;
using core::Perem;
using core::WebServMainOn;
using core::WebServMainPort;

namespace {

using web_testing::AddHmiVariable;
using web_testing::AddScheme;
using web_testing::AddUser;

TEST(HmiSocket, ServesOverLoopback) {
  web_testing::HmiFixture fixture;
  AddHmiVariable("Temp", "Котёл \"1\""_w);
  AddHmiVariable("Pump", "0", cmDirect);
  AddScheme("boiler", "Котельная"_w, {"<svg>", "<text>{{val.Temp}}</text>", "</svg>"});
  web::PrepareSchemes();
  AddUser({"op", "pw", true, true, {}, ""});
  fixture.WriteSiteFile("js/scada.js", "var x = 1;\n");
  WebServMainOn = true;
  WebServMainPort = 0;
  web::CreateScadaObj();
  web::Start_WebServ_main();
  const int port = web::WebServMainListenPort();
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  const auto refused = client.Get("/1.json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("WWW-Authenticate"),
            "Basic realm=\"ZuvuDivev. Enter your password \"");

  client.set_basic_auth("op", "pw");
  const auto feed = client.Get("/1.json");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_EQ(feed->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(feed->body)["val"]["Temp"], "Котёл \"1\"");

  const auto script = client.Get("/js/scada.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "application/x-javascript; charset=utf-8");
  EXPECT_EQ(script->get_header_value("Cache-Control"), "max-age=8600");
  EXPECT_EQ(script->body, "var x = 1;\n");

  const auto post = client.Post("/control.php", "Pump&1", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(Perem[2].Value.Get(), "1");

  // A form of another site, sent with the browser's cached credentials.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const auto forged =
      client.Post("/control.php", {{"Origin", "http://evil.example"}}, "Pump&0", "text/plain");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  const auto forged_referer =
      client.Post("/kvitir.php", {{"Referer", "http://127.0.0.1:1/x.html"}}, "", "text/plain");
  ASSERT_TRUE(forged_referer);
  EXPECT_EQ(forged_referer->status, 403);
  const auto text_form =
      client.Post("/control.php", {{"Origin", own}}, "Pump&0=\r\n", "text/plain");
  ASSERT_TRUE(text_form);
  EXPECT_EQ(Perem[2].Value.Get(), "1");
  const auto own_page = client.Post("/control.php", {{"Origin", own}}, "Pump&0", "text/plain");
  ASSERT_TRUE(own_page);
  EXPECT_EQ(own_page->status, 200);
  EXPECT_EQ(Perem[2].Value.Get(), "0");

  web::Stop_WebServ_main();
  WebServMainOn = false;
}

}  // namespace
