// Wrong passwords against the operator HMI over real sockets, from many
// loopback addresses (127.x.y.z): a row of failures ends with the right
// password of its own name, never another user's; a full address table lets
// no new address guess unchecked and leaves an operator at work served;
// thousands of addresses leave a few log lines, not one each, and a guesser
// who stops is in the log within its minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cp1251.h"
#include "tests/support/wait.h"
#include "tests/web/hmi_fixture.h"
#include "tests/web/raw_http.h"
#include "web/engine/http_server.h"
#include "web/scada_obj.h"

namespace {

using testing_support::WaitUntil;
using web_testing::AddUser;
using web_testing::ExchangeFrom;

// The server closes after each reply, so that an exchange ends with it.
const std::string kWrong =
    "GET /js/a.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    "Authorization: Basic b3A6Z3Vlc3MtN2YzYQ==\r\n\r\n";  // op:guess-7f3a
const std::string kRight =
    "GET /js/a.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic "
    "b3A6cHc=\r\n\r\n";

size_t LineCount(const std::string& text) {
  return std::ranges::count(text, '\n');
}

class HmiLogins : public ::testing::Test {
 protected:
  void SetUp() override {
    AddUser({"op", "pw", true, true, {}, ""});
    AddUser({"eng", "s3cret", true, true, {}, ""});
    fixture_.WriteSiteFile("js/a.js", "var a = 1;\n");
    port_ = fixture_.StartHmi();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { fixture_.StopHmi(); }
  std::string Log() const { return fixture_.dir().Read("log_service.txt"); }
  web_testing::HmiFixture fixture_;
  int port_ = 0;
};

// Four wrong and the right password, again and again, is an operator who
// mistypes: never held back. Five wrong in a row still are.
TEST_F(HmiLogins, TheRightPasswordEndsARowOfFailures) {
  const char* const from = "127.3.0.1";
  const struct {
    const char* name;
    const std::string& request;
    int times;
    int status;
  } steps[] = {
      {"four wrong", kWrong, 4, 401},       {"right", kRight, 1, 200},
      {"four wrong again", kWrong, 4, 401}, {"right again", kRight, 1, 200},
      {"five wrong", kWrong, 5, 401},       {"right, held back", kRight, 1, 429},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < s.times; ++i)
      EXPECT_EQ(ExchangeFrom(from, port_, s.request).status, s.status);
  }
}

std::string ManyAddress(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// One wrong password from each of 4,200 addresses fills the table of
// addresses; a fresh address that then guesses is held back all the same,
// and the log holds a few lines and a count, not a line per address.
TEST_F(HmiLogins, AFullAddressTableHasNoBlindSpotAndFloodsNoLog) {
  constexpr int kAddresses = 4200;
  constexpr int kSenders = 4;
  constexpr int kFreshGuesses = 10;
  constexpr size_t kMaxNewLines = 300;
  const size_t lines_before = LineCount(Log());
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kAddresses; i += kSenders) {
        const int status = ExchangeFrom(ManyAddress(i).c_str(), port_, kWrong).status;
        // A newcomer may meet the others' hold already.
        if (status == 401 || status == 429) ++answered;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered.load(), kAddresses);
  int held_back = 0;
  for (int i = 0; i < kFreshGuesses; ++i)
    held_back += ExchangeFrom("127.2.0.1", port_, kWrong).status == 429 ? 1 : 0;
  EXPECT_GT(held_back, 0);
  const std::string log = Log();
  EXPECT_LT(LineCount(log) - lines_before, kMaxNewLines);
  EXPECT_EQ(log.find("guess-7f3a"), std::string::npos);
}

std::string Base64(std::string_view text) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    const size_t n = std::min<size_t>(3, text.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k)
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A GET of the script with the credentials of name:password; the server
// closes after it.
std::string Get(const std::string& name, const std::string& password) {
  return "GET /js/a.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic " +
         Base64(name + ":" + password) + "\r\n\r\n";
}

// A user who knows one password gains nothing against another's: the
// engineer's row goes on through the operator's logins between, and holds
// that name back from that address only. An address that tries many names
// is held back whatever the names.
TEST_F(HmiLogins, OneUsersLoginsBetweenAnothersGuesses) {
  const std::string engineer_wrong = Get("eng", "guess-7f3a");
  const std::string engineer_right = Get("eng", "s3cret");
  const std::string operator_right = Get("op", "pw");
  const struct {
    const char* name;
    const char* from;
    std::string request;
    int times;
    int status;
  } steps[] = {
      {"four wrong for the engineer", "127.3.1.1", engineer_wrong, 4, 401},
      {"the operator's own", "127.3.1.1", operator_right, 1, 200},
      {"the fifth for the engineer", "127.3.1.1", engineer_wrong, 1, 401},
      {"the engineer's name held back", "127.3.1.1", engineer_wrong, 3, 429},
      {"even with the right password", "127.3.1.1", engineer_right, 1, 429},
      {"the operator still served", "127.3.1.1", operator_right, 2, 200},
      {"still held after the operator's logins", "127.3.1.1", engineer_wrong, 1, 429},
      {"the engineer from another address", "127.3.1.2", engineer_right, 1, 200},
      {"four names", "127.3.1.3", Get("a", "x"), 1, 401},
      {"", "127.3.1.3", Get("b", "x"), 1, 401},
      {"", "127.3.1.3", Get("c", "x"), 1, 401},
      {"", "127.3.1.3", Get("d", "x"), 1, 401},
      {"a fifth name", "127.3.1.3", Get("e", "x"), 1, 401},
      {"the address held back", "127.3.1.3", operator_right, 1, 429},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < s.times; ++i)
      EXPECT_EQ(ExchangeFrom(s.from, port_, s.request).status, s.status);
  }
}

// The HMI's own handlers on a server of the test's own, with the login
// limits it chooses.
class OwnHmi {
 public:
  explicit OwnHmi(const web::LoginThrottleLimits& logins)
      : server_(&web::WebServMainHead, &web::WebServMainCommandGet, Limits(logins)) {
    server_.Activate("127.0.0.1", 0);
  }
  int Port() const { return server_.Port(); }

 private:
  static web::HttpLimits Limits(const web::LoginThrottleLimits& logins) {
    web::HttpLimits limits;
    limits.name = "HMI";
    limits.threads = 16;
    limits.keep_alive_max_requests = 1;
    limits.logins = logins;
    return limits;
  }
  web::HttpServer server_;
};

// A flood of wrong passwords from 4,200 addresses, round and round, fills
// the table of addresses and holds every newcomer back; an operator whose
// poller logged in before the flood is no newcomer: every poll is served.
TEST_F(HmiLogins, AnOperatorAtWorkIsServedThroughAFlood) {
  constexpr int kAddresses = 4200;
  constexpr int kSenders = 4;
  constexpr int kPolls = 50;
  web::LoginThrottleLimits logins;
  // A table of the usual size fills as well; a small one fills at once on a
  // slow machine too.
  logins.max_addresses = 512;
  OwnHmi hmi(logins);
  const std::string poll = Get("op", "pw");
  const char* const kOperator = "127.4.0.1";
  ASSERT_EQ(ExchangeFrom(kOperator, hmi.Port(), poll).status, 200);
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      while (flooding) {
        for (int i = t; i < kAddresses && flooding; i += kSenders)
          (void)ExchangeFrom(ManyAddress(i).c_str(), hmi.Port(), kWrong);
      }
    });
  }
  // Each newcomer comes from an address of its own: one that got in would
  // be trusted from then on.
  int newcomer = 0;
  const auto newcomer_held = [&] {
    ++newcomer;
    const std::string from =
        "127.5." + std::to_string(newcomer / 250) + "." + std::to_string(newcomer % 250 + 1);
    return ExchangeFrom(from.c_str(), hmi.Port(), poll).status == 429;
  };
  const bool flood_holds_newcomers = WaitUntil(newcomer_held);
  int served = 0;
  int newcomers_held = 0;
  for (int i = 0; i < kPolls && flood_holds_newcomers; ++i) {
    served += ExchangeFrom(kOperator, hmi.Port(), poll).status == 200 ? 1 : 0;
    newcomers_held += newcomer_held() ? 1 : 0;
  }
  flooding = false;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(flood_holds_newcomers);
  EXPECT_GT(newcomers_held, 0);
  EXPECT_EQ(served, kPolls);
}

// The sum of the failures the log gives for these addresses, by name or in
// the count of the others, after `from` bytes of it.
int LoggedFailures(const std::string& log, size_t from, const std::vector<std::string>& addresses) {
  std::vector<std::string> parts;
  for (const auto& a : addresses) parts.push_back("Неверный пароль (HMI), адрес "_w + a + ": ");
  parts.push_back("Неверный пароль (HMI), другие адреса: "_w);
  int sum = 0;
  for (const auto& part : parts) {
    for (size_t at = log.find(part, from); at != std::string::npos; at = log.find(part, at + 1))
      sum += std::stoi(log.substr(at + part.size()));
  }
  return sum;
}

// A guesser who stops sends nothing that would make the server write its
// count: the server's own tick writes it, by the end of the log period (a
// second here), as it writes the count of the addresses past its lines.
TEST_F(HmiLogins, AGuesserWhoStopsReachesTheLog) {
  const struct {
    const char* name;
    int lines_per_period;
    std::vector<std::pair<std::string, int>> wrong;  // address, wrong passwords sent
    int counted;  // failures the log must give in all; the rest are held back unseen
  } cases[] = {
      {"a guesser who stops", 5, {{"127.6.0.1", 4}}, 4},
      {"a guesser held back, gone", 5, {{"127.6.0.2", 7}}, 5},
      {"past the server's lines", 1, {{"127.6.0.3", 1}, {"127.6.0.4", 3}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::LoginThrottleLimits logins;
    logins.log_every_ms = 1000;
    logins.lines_per_log_period = c.lines_per_period;
    OwnHmi hmi(logins);
    const size_t from = Log().size();
    std::vector<std::string> addresses;
    for (const auto& [address, times] : c.wrong) {
      addresses.push_back(address);
      for (int i = 0; i < times; ++i) (void)ExchangeFrom(address.c_str(), hmi.Port(), kWrong);
    }
    EXPECT_TRUE(WaitUntil([&] { return LoggedFailures(Log(), from, addresses) >= c.counted; }));
    EXPECT_EQ(LoggedFailures(Log(), from, addresses), c.counted) << Log().substr(from);
  }
  EXPECT_EQ(Log().find("guess-7f3a"), std::string::npos);
}

}  // namespace
