/*
 * Writes a scheme's HTML page in three calls made in order: WriteSchemePageHead opens the document
 * and body, WriteSchemeSvg adds the prepared drawing, and WritePageTail closes both. The head
 * carries the AngularJS script that polls the scheme's JSON feed each second and runs the scheme's
 * rule script, the control dialogs chosen by the user's right, and a menu of the pages the user
 * may open. A user index outside 1..WebUserCount counts as no user: full control and no forbidden
 * page.
 */
#include "web/hmi_pages.h"

#include "core/globals.h"
#include "platform/cp1251.h"
#include "web/hmi_text.h"
#include "web/html_escape.h"

using core::SchemeCount;
using core::Schemes;
using core::TList_schemes;
using core::TList_users_schemes;
using core::TUsers_prof;
using core::UserSchemeCount;
using core::UserSchemes;
using core::WebUserCount;
using core::WebUsers;

namespace web {

namespace {

constexpr std::string_view kHtml = ".html";
// WriteSchemeSvg drops at most this many lines ahead of the "<svg" line, and only in drawings
// longer than kShortDrawing lines.
constexpr size_t kLeadingLinesDropped = 2;
constexpr size_t kShortDrawing = 3;
// PageType values that give a user page a default caption when its Title is empty.
constexpr int32_t kJournalPage = 1;
constexpr int32_t kMeasurementsPage = 2;

// Entry 0 of WebUsers is no user; the size check also holds when WebUserCount outruns the vector.
bool ValidUser(int32_t user) {
  return user >= 1 && user <= WebUserCount && static_cast<size_t>(user) < WebUsers.size();
}

// The scheme (1..SchemeCount) whose name is the page's base name, 0 when none.
int32_t SchemeOfPage(std::string_view page) {
  // For "/pump.html" the base is pump; a one-character page such as "/" stays whole, and only the
  // first ".html" is removed.
  std::string base(page);
  if (base.size() > 1) {
    if (base.front() == '/') base.erase(0, 1);
    if (const size_t at = base.find(kHtml); at != std::string::npos) base.erase(at, kHtml.size());
  }
  for (int32_t k = 1; k <= SchemeCount && static_cast<size_t>(k) < Schemes.size(); ++k)
    if (Schemes[static_cast<size_t>(k)].Name == base) return k;
  return 0;
}

// A colour from the project goes into a style rule: nothing that could end
// the rule or the style element.
std::string CssSafe(std::string_view text) {
  // A value such as "red;}" becomes red, so it cannot end the rule.
  std::string out;
  for (const char c : text)
    if (c != '<' && c != '>' && c != '{' && c != '}' && c != ';') out.push_back(c);
  return out;
}

// The target is escaped for a script string inside an attribute, the caption for HTML text.
std::string Button(std::string_view target, std::string_view caption) {
  return "  <button type=\"button\" class=\"ui-button ui-widget ui-corner-all\" "
         "onClick=\"javascript:window.location='" +
         JsInAttribute(target) + "'\">" + HtmlEscape(caption) + "</button>";
}

// The scheme's rule lines from PrepareRules; a null scheme adds none.
void AppendScript(const TList_schemes* scheme, Lines& lines) {
  if (scheme) lines.insert(lines.end(), scheme->Script.begin(), scheme->Script.end());
}

void WriteScript(const std::string& feed, const TList_schemes* scheme, Lines& lines) {
  lines.insert(
      lines.end(),
      {"<script>", "  function decimalToHex(d, padding) {",
       "      var hex = Number(d).toString(16);",
       "      padding = typeof (padding) === \"undefined\" || padding === null ? padding = "
       "2 : padding;",
       "     ", "      while (hex.length < padding) {", "          hex = \"0\" + hex;   ",
       "      } ", "     ", "      return hex;", "  }",
       "  var countryApp = angular.module('countryApp', []);",
       "  countryApp.controller('CountryCtrl', function ($scope, $http, $interval){",
       "    $http.get('" + feed + ".json').success(function(data) {",
       "      $scope.val = data.val;"});
  AppendScript(scheme, lines);
  lines.insert(lines.end(),
               {"    });", "$interval(function(){",
                "    $http.get('" + feed + ".json').success(function(data) {",
                "      $scope.val = data.val;", "\t    $( \"#label_err\" ).text( \"\" );"});
  AppendScript(scheme, lines);
  lines.insert(lines.end(), {"    }).error(function(data, status) {",
                             "\t    console.error('Error occurred:', data, status);",
                             "\t    $( \"#label_err\" ).text( 'Нет связи с сервером!' );"_w,
                             "\t});",
                             "},1000);",
                             "  });",
                             "  countryApp.filter('format_off', function(){",
                             "  return function(text){",
                             "    if(String(text).indexOf(\"0\")===0){",
                             "      return \"1\";",
                             "    }",
                             "    else{",
                             "      return \"0\";",
                             "    }",
                             "  } ",
                             "});",
                             "countryApp.filter('format_on', function(){",
                             "  return function(text){",
                             "    if(String(text).indexOf(\"1\")===0){",
                             "      return \"1\";",
                             "    }",
                             "    else{",
                             "     return \"0\";",
                             "    }",
                             "  }",
                             "});",
                             "   </script>"});
}

// After the start button come schemes from 2 on, since scheme 1 is the start page, then user
// pages; hidden or forbidden ones are left out, and an empty Title falls back to the name or a
// caption by PageType.
void WriteMenu(int32_t user, Lines& lines) {
  lines.push_back(
      "  <button type=\"button\" class=\"ui-button ui-widget ui-corner-all\" "
      "onClick=\"javascript:window.location='index.html'\">Главная</button>"_w);
  for (int32_t j = 2; j <= SchemeCount && static_cast<size_t>(j) < Schemes.size(); ++j) {
    const TList_schemes& s = Schemes[static_cast<size_t>(j)];
    if (s.Hidden || !UserMayOpenPage(s.Name + std::string(kHtml), user)) continue;
    lines.push_back(Button(s.Name + std::string(kHtml), s.Title.empty() ? s.Name : s.Title));
  }
  for (int32_t j = 1; j <= UserSchemeCount && static_cast<size_t>(j) < UserSchemes.size(); ++j) {
    const TList_users_schemes& p = UserSchemes[static_cast<size_t>(j)];
    if (p.Hidden || !UserMayOpenPage(p.Name, user)) continue;
    std::string caption = p.Title;
    if (caption.empty())
      caption = p.PageType == kJournalPage        ? "Журнал"_w
                : p.PageType == kMeasurementsPage ? "Измерения"_w
                                                  : p.Name;
    lines.push_back(Button(p.Name, caption));
  }
}

}  // namespace

// Forbidden pages are a per-user list matched exactly after one leading slash is removed, which
// happens only for pages over two characters; with trends.html forbidden, "/trends.html" is
// refused, and a call with no user allows every page.
bool UserMayOpenPage(std::string_view page, int32_t user) {
  std::string_view p = page;
  if (p.size() > 2 && (p.front() == '\\' || p.front() == '/')) p.remove_prefix(1);
  if (!ValidUser(user)) return true;
  for (const auto& forbidden : WebUsers[static_cast<size_t>(user)].Pages)
    if (forbidden == p) return false;
  return true;
}

int32_t FindSchemePage(std::string_view document) {
  // The start page documents give 1 whatever scheme 1 is named; others must equal a scheme name
  // plus ".html".
  if (document == "index.html" || document == "/" || document == "\\") return 1;
  for (int32_t k = 1; k <= SchemeCount && static_cast<size_t>(k) < Schemes.size(); ++k)
    if (Schemes[static_cast<size_t>(k)].Name + std::string(kHtml) == document) return k;
  return 0;
}

std::string SchemeCaption(std::string_view page) {
  const int32_t k = SchemeOfPage(page);
  if (k == 0) return {};
  const TList_schemes& s = Schemes[static_cast<size_t>(k)];
  return s.Title.empty() ? s.Name : s.Title;
}

void WriteSchemePageHead(std::string_view page, int32_t user, int32_t scheme_number, Lines& lines) {
  // With no user the page offers full control.
  bool control = true;
  std::string user_text;
  if (ValidUser(user)) {
    const TUsers_prof& u = WebUsers[static_cast<size_t>(user)];
    control = u.CanControl;
    user_text = " Работает "_w + HtmlEscape(u.Name) + " " + HtmlEscape(u.FullName);
  }
  // scheme_number picks the feed that is polled; the rule script and background come from the
  // scheme whose name is the page's base name, found apart from it, and are left out when none
  // matches.
  const int32_t k = SchemeOfPage(page);
  const TList_schemes* scheme = k > 0 ? &Schemes[static_cast<size_t>(k)] : nullptr;
  lines.insert(lines.end(),
               {"<!DOCTYPE html>", "<html ng-app=\"countryApp\">", "<head>",
                " <meta name=\"Content-Type\" content=\"text/html; charset=utf-8\">",
                " <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
                " <title>ZuvuDIVEV " + HtmlEscape(SchemeCaption(page)) + user_text + "</title>",
                " <link rel=\"stylesheet\" href=\"./css/jquery-ui.css\">", "<style>",
                "@media all and (-ms-high-contrast: none), (-ms-high-contrast: active) {",
                " svg {height :1000px !important;", "}", "} ",
                "body {background: " + CssSafe(scheme ? scheme->Background : "") + ";}", "</style>",
                "  <script src=\"./js/jquery.js\"></script>",
                "  <script src=\"./js/jquery-ui.js\"></script>",
                " <script src=\"./js/angular.min.js\"></script>"});
  WriteScript(std::to_string(scheme_number), scheme, lines);
  // The user's right picks both the control script and the dialog titles below, and only a user
  // with the right gets the number input.
  lines.emplace_back(control ? " <script src=\"./js/scada.js\"></script>"
                             : " <script src=\"./js/no_tu.js\"></script>");
  lines.insert(lines.end(), {"</head>", "<body ng-controller=\"CountryCtrl\">"});
  lines.push_back(control ? "<div id=\"dialog-confirm\" title=\"Выберите действие\">"_w
                          : "<div id=\"dialog-confirm\" title=\"Нет прав на управление\">"_w);
  lines.insert(lines.end(), {" <label id=\"label2\">Loading...</label>", "</div>"});
  lines.push_back(control ? "<div id=\"dialog-ti\" title=\"Введите число\">"_w
                          : "<div id=\"dialog-ti\" title=\"Нет прав на управление\">"_w);
  lines.emplace_back(" <label id=\"labelti\">Loading...</label>");
  if (control)
    lines.emplace_back(
        " <input type=\"text\" name=\"nameti\" id=\"nameti\" value=\"0\" class=\"text "
        "ui-widget-content ui-corner-all\">");
  lines.insert(lines.end(), {"</div>", "<p>"});
  WriteMenu(user, lines);
  lines.insert(lines.end(), {"<label id=\"label_err\"></label>", "</p>"});
}

void WriteSchemeSvg(std::string_view page, Lines& lines) {
  const int32_t k = SchemeOfPage(page);
  if (k == 0) return;
  const std::vector<std::string>& svg = Schemes[static_cast<size_t>(k)].Svg;
  size_t first = 0;
  // With an XML declaration and a DOCTYPE ahead of "<svg", first ends at 2; when "<svg" is on the
  // first line nothing is dropped. Drawings of three lines or fewer are copied whole, and first
  // never passes 2, so indexing stays inside larger ones.
  if (svg.size() > kShortDrawing) {
    for (size_t dropped = 0; dropped < kLeadingLinesDropped; ++dropped)
      if (svg[first].find("<svg") == std::string::npos)
        ++first;
      else
        break;
  }
  lines.insert(lines.end(), svg.begin() + static_cast<std::ptrdiff_t>(first), svg.end());
}

// Closes what WriteSchemePageHead opened.
void WritePageTail(Lines& lines) {
  lines.insert(lines.end(), {"</body>", "</html>"});
}

}  // namespace web
