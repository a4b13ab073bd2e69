#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/connection_queries.h"
#include "core/globals.h"
#include "core/history.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/web/web_fixture.h"
#include "web/data_pages.h"

namespace connection_queries = core::connection_queries;
using core::DayFolderPath;
using core::kArchiveFileName;
using core::kJournalFileName;

namespace {

using web_testing::AddVariable;
using web_testing::Get;
using web_testing::SiteFixture;

// Pages are compared byte for byte with the files of tests/fixtures/web.
// BROVANE_WEB_REGENERATE=1 writes them anew (look at the diff before
// committing).
void ExpectGolden(const std::string& name, const std::string& page) {
  const std::string path = testing_support::InTree(BROVANE_WEB_FIXTURES, "/") + name;
  if (std::getenv("BROVANE_WEB_REGENERATE")) {
    std::ofstream(path, std::ios::binary) << page;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(page, golden.str()) << name;
}

using testing_support::Has;

class SitePages : public ::testing::Test {
 protected:
  SiteFixture site_;
  testing_support::FakeClock clock_{{2016, 3, 7, 12, 0, 0, 0}};

  void WriteDayFile(int y, int m, int d, std::string_view name, const std::string& bytes) {
    const std::string folder = DayFolderPath(y, m, d);
    platform::ForceDirectories(folder);
    std::ofstream(folder + std::string(name), std::ios::binary) << bytes;
  }

  void FillVariables() {
    AddVariable("P1", "12.5", false, "Давление <бар>"_w, "K1", "Котельная & насосная"_w, 3);
    AddVariable("S1", "-1", true, "", "K1", "", 0);
    AddVariable("P2", "3,5", false, "", "K2", "", -1);
    AddVariable("S2", "??", true, "Сигнал \"2\""_w, "K2", "", 7);
    AddVariable("P3", "-123456", false, "<script>alert(1)</script>", "K1", "", 1);
    AddVariable("S3", "False", true, "", "K1", "", 2);
    AddVariable("P4", "7", false, "", "K1", "", 0);
    AddVariable("S4", "0", true, "", "K2", "", 0);
  }
};

TEST_F(SitePages, ValuesPagesGolden) {
  FillVariables();
  ExpectGolden("titek.html", Get("/").text);
  EXPECT_EQ(Get("/titek.php", "p_ti=all").text, Get("/").text);
  ExpectGolden("titek_k1.html", Get("/titek.php", "p_ti=K1").text);
  ExpectGolden("tstek.html", Get("/tstek.php").text);
  const auto none = Get("/titek.php", "p_ti=K1&x=1");
  EXPECT_FALSE(Has(none.text, "<td>"));
  EXPECT_TRUE(Has(none.text, "<OPTION value = all>Все"_w));
}

TEST_F(SitePages, NumberDisplay) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"12.5", "12.50"},         {"7", "7.00"},      {"3,5", "3,5"}, {"-123456", "-123456"},
      {"-0.004", "-0.00"},       {"1e3", "1000.00"}, {"abc", "abc"}, {"", ""},
      {"-123456.0", "-123456.0"}};
  for (const auto& c : cases) EXPECT_EQ(web::NumberDisplay(c.in), c.out) << c.in;
}

TEST_F(SitePages, JournalGolden) {
  WriteDayFile(2016, 3, 7, kJournalFileName,
               "10:00:01 Пуск <b>\r\n10:00:02 A & B \"q\"\r\n10:00:03 третья\r\n"_w);
  ExpectGolden("reg.html", Get("/reg.php").text);
  // Today's date by the keys, anywhere and in any order.
  EXPECT_EQ(Get("/reg.php", "x=1&p_day=7&p_mounth=3").text, Get("/reg.php").text);
}

TEST_F(SitePages, JournalOfAnotherDayAndMissingFile) {
  const auto r = Get("/reg.php", "p_day=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.text, "<OPTION selected value = 5>5\n"));
  EXPECT_TRUE(Has(r.text, "</h2>Нет файла "_w + DayFolderPath(2016, 3, 5) + "reg.txt</h2>\n"));
  const auto y = Get("/reg.php", "p_year=2013");
  EXPECT_FALSE(Has(y.text, "<OPTION selected value = 2013"));
  EXPECT_FALSE(Has(y.text, "<OPTION selected value = 201"));
  EXPECT_TRUE(Has(y.text, "<OPTION value = 2014>2014\n"));
}

TEST_F(SitePages, ImpossibleDateIsRefused) {
  for (const std::string& q : std::vector<std::string>{
           "p_year=2015&p_mounth=2&p_day=30", "p_mounth=13", "p_day=0", "p_day=31&p_mounth=4"}) {
    const auto r = Get("/reg.php", q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.text, "The query names no day of the calendar\n") << q;
    EXPECT_EQ(Get("/arch.php", q).status, 400) << q;
  }
}

TEST_F(SitePages, ArchiveGolden) {
  WriteDayFile(
      2016, 3, 7, kArchiveFileName,
      "\"Время\";\"P<1>\";\"S&1\";\r\n10:00:00;12.5;<b>x</b>;\r\n10:30:00;3,5;-123456;tail\r\n"_w);
  ExpectGolden("arch.html", Get("/arch.php").text);
}

TEST_F(SitePages, ArchiveHeaderOnlyAndDamagedHeader) {
  WriteDayFile(2016, 3, 7, kArchiveFileName, "\"Время\";\"P1\";\r\n"_w);
  const auto r = Get("/arch.php");
  EXPECT_TRUE(Has(r.text, "<h9>Отчет за 07-03-2016</h9>\n<table>\n</table>\n"_w));
  WriteDayFile(2016, 3, 7, kArchiveFileName, "a;'b;\"c\n1;2;\n"_w);
  const auto d = Get("/arch.php");
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(Has(d.text, "<tr><th>№</th></tr>\n"_w));
}

TEST_F(SitePages, AlarmAndConnectionPagesGolden) {
  ExpectGolden("alarm.html", Get("/alarm.php").text);
  ExpectGolden("cli.html", Get("/cli.php").text);
  ExpectGolden("mb.html", Get("/mb.php").text);
  ExpectGolden("mbd.html", Get("/mbd.php", "", "secret").text);
}

// The IEC-104 station as the connection page sees it: links 0 and 3 carry a
// connection (the one on link 3 already closing), link 5's flag word is left
// from an earlier connection, and a peer's texts would open markup if written
// unescaped.
connection_queries::Table IecStation() {
  using namespace connection_queries;
  Table t;
  t.IecStationExists = [] { return true; };
  t.IecLinks = [] {
    IecLinkInfo closing;
    closing.Link = 3;
    closing.PeerIp = "10.0.0.7";
    closing.PeerPort = 2404;
    closing.Flags = "(0004h)";
    IecLinkInfo open;
    open.Link = 0;
    open.PeerIp = "192.168.1.2<i>";
    open.PeerPort = 50001;
    open.SocketConnected = open.Connected = true;
    open.Flags = "(0024h)";
    return std::vector<IecLinkInfo>{closing, open};
  };
  t.IecLinkFlags = [] {
    std::vector<std::string> flags(14, "(0000h)");
    flags[0] = "(0024h)";
    flags[3] = "(0004h)";
    flags[5] = "(0100h)";
    return flags;
  };
  t.IecClients = [] {
    return std::vector<IecClientInfo>{
        {"Name17", "192.168.1.2", true}, {"", "", false}, {"A&B \"1\"", "10.0.0.7", false}};
  };
  t.IecPeers = [] {
    return std::vector<TcpPeerInfo>{{"192.168.1.2<i>", 50001, true}, {"10.0.0.7", 2404, false}};
  };
  return t;
}

class IecClientsPage : public SitePages {
 protected:
  void SetUp() override {
    connection_queries::Reset();
    connection_queries::Register(IecStation());
    connection_queries::Seal();
  }
  void TearDown() override { connection_queries::Reset(); }
};

TEST_F(IecClientsPage, LinksClientsAndLiveConnectionsGolden) {
  ExpectGolden("cli_station.html", Get("/cli.php").text);
}

TEST_F(IecClientsPage, TableIsFixedOnceSealed) {
  EXPECT_THROW(connection_queries::Register({}), std::logic_error);
  EXPECT_TRUE(Has(Get("/cli.php").text, "<td>Name17: 192.168.1.2</td>"));
}

}  // namespace
