// Scheme preparation as a pure text transformation, on the examples the
// drawings of the configuration tool produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "tests/web/hmi_fixture.h"
#include "web/hmi_schemes.h"

using core::cmDialog;
using core::cmDirect;
using core::cmNone;
using core::Schemes;
using core::TList_schemes;

namespace {

using web_testing::AddHmiVariable;
using web_testing::AddScheme;

// Returns the variable indexes scheme `scheme` feeds, in the order they were recorded. Slot 0 of
// PeremIdx is skipped, so the entries are 1 through PeremCnt: with PeremCnt 4 this copies
// PeremIdx[1..4].
std::vector<int32_t> Shown(int scheme) {
  const TList_schemes& s = Schemes[static_cast<size_t>(scheme)];
  return {s.PeremIdx.begin() + 1, s.PeremIdx.begin() + 1 + s.PeremCnt};
}

// One table row: `what` names the case in the failure trace, `line` is the drawing text and
// `prepared` is what PrepareSchemes must turn it into.
struct LineCase {
  const char* what;
  std::string line;
  std::string prepared;
};

// Each line alone in a scheme of its own, prepared as the service does.
void ExpectPrepared(std::span<const LineCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The list is emptied for every case, so each line is prepared alone and no binding from an
    // earlier case leaks into the next.
    Schemes.clear();
    AddScheme("s", "", {c.line});
    web::PrepareSchemes();
    // After the clear, the one added scheme is read at index 1, so schemes are counted from 1 here
    // as in the other tests.
    EXPECT_EQ(Schemes[1].Svg[0], c.prepared);
  }
}

// The fixture member sets up and tears down the shared project state that every test here writes
// into, such as Schemes and the variables.
class PrepareSchemesTest : public ::testing::Test {
 protected:
  web_testing::HmiFixture fixture_;
};

TEST_F(PrepareSchemesTest, LinesOfOneDrawing) {
  // The three control modes each lead to a different rewrite. cmDirect gets a pointer cursor,
  // tmcontrol(..., 2) and a "Управление" title. cmDialog gets tmcontrolti(..., 1). cmNone gets
  // only the opacity binding and a plain title.
  AddHmiVariable("Pump", "1", cmDirect, "Насос"_w);
  AddHmiVariable("Valve", "0", cmNone, "Клапан"_w);
  AddHmiVariable("Set", "5", cmDialog, "Уставка"_w);
  // P and P1 have no display name, so their titles fall back to the variable name. P is also a
  // prefix of P1, which the seventh case relies on.
  AddHmiVariable("P", "1", cmNone);
  AddHmiVariable("P1", "2", cmNone);
  AddHmiVariable("In", "0", cmDialog);
  // A plain array: clang 14 crashes on this table as a vector's initializer list.
  const LineCase cases[] = {
      {"indicator with control", "<rect id=\"Pump_on\" style=\"fill:#00ff00;opacity:1;\"/>",
       "<rect id=\"Pump_on\" style=\" cursor:pointer; fill:#00ff00;opacity:{{val.Pump | "
       "format_on}};\" onclick=\"tmcontrol('Pump','Насос', 2)\" title=\"Управление Насос\"/>"_w},
      {"style going on after the opacity",
       "<rect id=\"Valve_on\" style=\"opacity:0.5;stroke:none;\"/>",
       "<rect id=\"Valve_on\" style=\"opacity:{{val.Valve | format_on}};\" "
       "title=\"Клапан\"/>"_w},
      {"style without a closing ;\"", "<rect id=\"Valve_on\" style=\"opacity:0.5\"/>",
       "<rect id=\"Valve_on\" style=\"opacity:{{val.Valve | format_on}}.5\" title=\"Клапан\"/>"_w},
      {"on and off of one variable",
       "<g id=\"Valve_on\"><rect id=\"Valve_off\" style=\"opacity:1;\"/>",
       "<g id=\"Valve_on\"><rect id=\"Valve_off\" style=\"opacity:{{val.Valve | "
       "format_off}};\" title=\"Клапан\"/>"_w},
      {"input element with a style", "<text id=\"Set\" style=\"fill:red\">5</text>",
       "<text id=\"Set\" style=\" cursor:pointer; fill:red\" "
       "onclick=\"tmcontrolti('Set','Уставка', "
       "1)\" title=\"Управление Уставка\">5</text>"_w},
      {"input element without a style", "<text id=\"In\" x=\"1\">0</text>",
       "<text id=\"In\" x=\"1\" style=\"cursor:pointer;\" onclick=\"tmcontrolti('In','In', 1)\" "
       "title=\"Управление In\">0</text>"_w},
      {"prefix names bind only their own variable", "<rect id=\"P1_on\" style=\"opacity:1;\"/>",
       "<rect id=\"P1_on\" style=\"opacity:{{val.P1 | format_on}};\" title=\"P1\"/>"},
      {"no place for a title", "<a id=\"P_on\"", "<a id=\"P_on\""},
  };
  // The last case has no closing of its tag, so no title can be inserted and the line comes back
  // unchanged.
  ExpectPrepared(cases);
}

// AngularJS reads only ASCII identifiers after "val."; any other name is a
// quoted member, and the page's drawing is bound all the same.
TEST_F(PrepareSchemesTest, NamesThatAreNoIdentifiers) {
  // Cyrillic names turn into val['...'] members. The third name holds a quote and closing braces
  // that must not end the expression or the attribute. `$ok_1` is made only of identifier
  // characters and keeps the dotted form.
  AddHmiVariable("Насос"_w, "1", cmNone);
  AddHmiVariable("Уставка"_w, "5", cmDialog);
  AddHmiVariable("a'b}}", "0", cmNone);
  AddHmiVariable("$ok_1", "0", cmNone);
  const LineCase cases[] = {
      {"indicator", "<rect id=\"Насос_on\" style=\"opacity:1;\"/>"_w,
       "<rect id=\"Насос_on\" style=\"opacity:{{val['Насос'] | format_on}};\" "
       "title=\"Насос\"/>"_w},
      {"value in the drawing",
       "<text id=\"Уставка\" style=\"fill:red\">{{val.Уставка}} °C</text>"_w,
       "<text id=\"Уставка\" style=\" cursor:pointer; fill:red\" onclick=\"tmcontrolti('Уставка',"
       "'Уставка', 1)\" title=\"Управление Уставка\">{{val['Уставка']}} °C</text>"_w},
      {"quote and braces", "<rect id=\"a'b}}_off\" style=\"opacity:1;\"/>",
       "<rect id=\"a'b}}_off\" style=\"opacity:{{val['a\\u0027b\\u007d\\u007d'] | "
       "format_off}};\" title=\"a&#39;b}}\"/>"},
      {"identifier", "<text>{{val.$ok_1}}</text>", "<text>{{val.$ok_1}}</text>"},
  };
  ExpectPrepared(cases);
}

TEST_F(PrepareSchemesTest, VariablesOfTheFeedInOrderOfDiscovery) {
  // The variables are numbered 1 to 4 in the order they are added, so the expected list below
  // reads as P1, XP1, P, Temp.
  AddHmiVariable("P", "1");
  AddHmiVariable("P1", "2");
  AddHmiVariable("XP1", "3");
  AddHmiVariable("Temp", "4");
  // The third line repeats the first; its variables are already recorded, so they are not added a
  // second time.
  AddScheme("s", "", {"<text>{{val.XP1}}</text>", "<rect id=\"P\"/>", "<text>{{val.XP1}}</text>"});
  // Rules are also counted from 1: Prims is resized to 2 so that slot 1 holds the single rule that
  // PrimCount 1 declares.
  Schemes[1].Prims.resize(2);
  Schemes[1].Prims[1] = {"el", "fill", "css", "#", "data.val.Temp*2", 2};
  Schemes[1].PrimCount = 1;
  web::PrepareSchemes();
  // {{val.XP1}} ends in P1}} too; P is bound by its exact id; Temp from the rule.
  EXPECT_THAT(Shown(1), ::testing::ElementsAre(2, 3, 1, 4));
  // A css rule with the "#" prefix produces a script line that wraps the expression in
  // decimalToHex before setting the property.
  EXPECT_THAT(
      Schemes[1].Script,
      ::testing::ElementsAre("$( \"#el\" ).css(\"fill\", \"#\"+decimalToHex(data.val.Temp*2,6));"));
}

// Only the lowercase methods "attr" and "css" produce script lines. The "CSS" rule is matched
// case-sensitively and yields nothing, so three rules give two lines.
TEST_F(PrepareSchemesTest, RulesByMethod) {
  AddScheme("s", "", {});
  Schemes[1].Prims.resize(4);
  Schemes[1].Prims[1] = {"a", "width", "attr", "", "data.val.X", 0};
  Schemes[1].Prims[2] = {"b", "fill", "CSS", "", "1", 0};
  Schemes[1].Prims[3] = {"c", "opacity", "css", "", "0.5", 0};
  Schemes[1].PrimCount = 3;
  web::PrepareSchemes();
  // attr sets the property through an object literal. css with an empty prefix concatenates ""
  // with the expression, so the value always reaches jQuery as a string.
  EXPECT_THAT(Schemes[1].Script, ::testing::ElementsAre("$( \"#a\" ).attr({ width: data.val.X});",
                                                        "$( \"#c\" ).css(\"opacity\", \"\"+0.5);"));
}

TEST_F(PrepareSchemesTest, WidthOfTheFirstRootOnly) {
  // Only the first <svg> root is resized. The XML declaration before it is not an <svg> line, and
  // the nested root on the third line keeps its own width.
  AddScheme("s", "",
            {"<?xml version=\"1.0\"?>",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"480\" height=\"240\" viewBox=\"0 0 "
             "4 2\">",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" viewBox=\"0 0 1 1\">"});
  web::PrepareSchemes();
  // Both width="480" and height="240" are replaced by " width=100%". That leaves the double space
  // after xmlns and drops the height, while viewBox keeps the proportions.
  EXPECT_EQ(Schemes[1].Svg[1],
            "<svg xmlns=\"http://www.w3.org/2000/svg\"  width=100% viewBox=\"0 0 4 2\">");
  EXPECT_EQ(Schemes[1].Svg[2],
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" viewBox=\"0 0 1 1\">");
}

TEST_F(PrepareSchemesTest, PageAndPopupLinks) {
  AddHmiVariable("Pump", "1", cmDirect);
  AddScheme("main", "", {});
  // This is scheme 2. Its title "Подстанция 2" is the text the link titles use, while scheme 1,
  // "main", holds the lines under test.
  AddScheme("Station2", "Подстанция 2"_w, {});
  // The drawing is replaced after AddScheme, so scheme 1 is prepared from these four lines instead
  // of its empty ones.
  Schemes[1].Svg = {"<rect id=\"Station2.html\" style=\"fill:red\"/>",
                    "<rect id=\"POPUP_Station2.html\"/>",
                    "<g id=\"Station2.html\" transform=\"x\">",
                    "<rect id=\"Pump_on\" data-go=\"Station2.html\" style=\"opacity:1;\"/>"};
  web::PrepareSchemes();
  EXPECT_EQ(Schemes[1].Svg[0],
            "<rect id=\"Station2.html\" style=\" cursor:pointer; fill:red\" "
            "onclick=\"javascript:window.location='Station2.html'\" title=\"Переход на схему "
            "Подстанция 2\"/>"_w);
  EXPECT_EQ(Schemes[1].Svg[1],
            "<rect id=\"POPUP_Station2.html\" onclick=\"javascript:w2popup.load({ url: "
            "'Station2.html', showMax: true , onClose   : function (event) { "
            "console.log('close'); }})\" title=\"Открыть в новом окне Подстанция 2\"/>"_w);
  // On a <g> line the onclick and title go in right after the id, ahead of the existing transform,
  // and the pointer style is appended before the closing >.
  EXPECT_EQ(
      Schemes[1].Svg[2],
      "<g id=\"Station2.html\" onclick=\"javascript:window.location='Station2.html'\" "
      "title=\"Переход на схему Подстанция 2\" transform=\"x\" style=\"cursor:pointer;\" >"_w);
  // The link replaces the binding on its line.
  EXPECT_EQ(Schemes[1].Svg[3].find("format_on"), std::string::npos);
  // The file name appears only in data-go, yet the line still gets the navigation handler.
  EXPECT_NE(Schemes[1].Svg[3].find("window.location='Station2.html'"), std::string::npos);
}

// A display name from the project cannot end the attribute or the script
// string it is put in.
TEST_F(PrepareSchemesTest, DisplayNameCannotBreakOut) {
  // The display name holds a quote, a double quote and a script tag, to show that escaping differs
  // between the two places it is written to.
  AddHmiVariable("Pump", "1", cmDirect, "a'\"><script>x</script>");
  AddScheme("s", "", {"<rect id=\"Pump_on\"/>"});
  web::PrepareSchemes();
  const std::string& line = Schemes[1].Svg[0];
  EXPECT_EQ(line.find("<script>"), std::string::npos) << line;
  EXPECT_EQ(line.find("a'"), std::string::npos) << line;
  // Inside the JavaScript string, each of ' " > < is written as a \x escape, so the name cannot
  // end the tmcontrol argument.
  EXPECT_NE(line.find("tmcontrol('Pump','a\\x27\\x22\\x3e\\x3cscript\\x3ex\\x3c/script\\x3e', 2)"),
            std::string::npos)
      << line;
  // Inside the HTML title, the same characters become entities, so the attribute value cannot be
  // closed early.
  EXPECT_NE(line.find("title=\"Управление a&#39;&quot;&gt;&lt;script&gt;"_w), std::string::npos);
}

}  // namespace
