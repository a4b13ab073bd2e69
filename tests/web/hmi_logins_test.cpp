// Wrong passwords against the operator HMI over real sockets, from many
// loopback addresses (127.x.y.z): a row of failures ends with the right
// password, a full address table lets no new address guess unchecked, and
// thousands of addresses leave a few log lines, not one each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/hmi_fixture.h"
#include "tests/web/raw_http.h"

namespace {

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

}  // namespace
