// The demo project's scheme as the service prepares it: every binding the
// demo site relies on is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "tests/web/hmi_fixture.h"
#include "web/hmi_schemes.h"

using core::cmDialog;
using core::FindPeremIndex;
using core::LoadProjectFile;
using core::Perem;
using core::SchemeCount;
using core::Schemes;
using core::TList_schemes;
using core::UserSchemeCount;
using core::WebUserCount;
using core::WebUsers;

namespace {

// Returns true as soon as any line holds part as a substring, so each check holds wherever its
// binding sits in the scheme's markup; an empty list gives false.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The fixture's folder gets a copy of the demo project, LoadProjectFile reads it into the globals
// and PrepareSchemes builds the scheme's bindings, in that order; every check after these reads
// those globals.
TEST(DemoProject, SchemeBindsValuesCommandsLinksAndRule) {
  web_testing::HmiFixture fixture;
  const auto project = platform::ReadWholeFile(BROVANE_DEMO_DIR "/main.gpr");
  ASSERT_TRUE(project);
  fixture.dir().Write("main.gpr", *project);
  LoadProjectFile();
  web::PrepareSchemes();
  ASSERT_EQ(SchemeCount, 1);
  // Schemes is counted from 1, as the PeremIdx loop from 1 to PeremCnt also is, so with
  // SchemeCount 1 the single scheme is at index 1.
  const TList_schemes& s = Schemes[1];
  std::vector<std::string> shown;
  // Each of the scheme's variable indexes is turned back into its name, so the check does not
  // depend on the variables' order in Perem.
  for (int32_t k = 1; k <= s.PeremCnt; ++k) shown.push_back(Perem[s.PeremIdx[k]].Name);
  EXPECT_THAT(shown, ::testing::UnorderedElementsAre("BoilerTemp", "Setpoint", "PumpRun",
                                                     "PumpFault", "LinkOk", "Мощность"_w));
  EXPECT_TRUE(AnyLineHas(s.Svg, "tmcontrol('PumpRun'"));
  EXPECT_TRUE(AnyLineHas(s.Svg, "tmcontrolti('Setpoint'"));
  EXPECT_TRUE(AnyLineHas(s.Svg, "{{val.PumpRun | format_on}}"));
  // A Cyrillic name: shown through a quoted member, commanded by its name.
  const int32_t power = FindPeremIndex("Мощность"_w);
  // Indexes start at 1, so a result below 1 means no such variable; the assertion stops the test
  // before Perem is read at that index.
  ASSERT_GE(power, 1);
  EXPECT_EQ(Perem[power].RusName, "Мощность горелки"_w);
  EXPECT_EQ(Perem[power].ControlMode, cmDialog);
  EXPECT_EQ(Perem[power].Value.Get(), "60");
  EXPECT_TRUE(AnyLineHas(s.Svg, "{{val['Мощность']}} %"_w));
  EXPECT_TRUE(AnyLineHas(s.Svg, "tmcontrolti('Мощность'"_w));
  EXPECT_TRUE(AnyLineHas(s.Svg, "window.location='alarms.html'"));
  EXPECT_TRUE(AnyLineHas(s.Svg, "window.location='journal.html'"));
  ASSERT_EQ(s.Script.size(), 1u);
  EXPECT_THAT(s.Script[0],
              ::testing::StartsWith("$( \"#boiler_body\" ).css(\"fill\", \"#\"+decimalToHex("));
  // The first user may both control and acknowledge, while the second may do neither and sees only
  // the boiler page.
  ASSERT_EQ(WebUserCount, 2);
  EXPECT_TRUE(WebUsers[1].CanControl && WebUsers[1].CanKvitir);
  EXPECT_FALSE(WebUsers[2].CanControl || WebUsers[2].CanKvitir);
  EXPECT_THAT(WebUsers[2].Pages, ::testing::ElementsAre("boiler"));
  EXPECT_EQ(UserSchemeCount, 3);
}

}  // namespace
