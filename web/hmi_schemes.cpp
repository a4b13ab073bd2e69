/*
 * Prepares every scheme in place. PrepareDrawing rewrites the drawing lines that hold an id or a
 * "}}" binding: opacity bound to a variable, clicks that command a variable or open another scheme
 * in place or in a popup, the root made full width, and bindings to non-identifier names quoted.
 * PrepareRules turns the scheme's rule primitives into jQuery lines that the page script reruns on
 * each poll. Both record each variable the scheme uses in PeremIdx, without duplicates, and
 * FeedScheme sends exactly those.
 */
#include "web/hmi_schemes.h"

#include <string_view>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "web/hmi_text.h"
#include "web/html_escape.h"
#include "web/site_files.h"

using core::cmDialog;
using core::cmDirect;
using core::Perem;
using core::PeremCount;
using core::SchemeCount;
using core::Schemes;
using core::Tchange_gr_prim;
using core::TList_schemes;
using core::TList_users_schemes;
using core::Tx2;
using core::UserSchemeCount;
using core::UserSchemes;

namespace web {

namespace {

constexpr std::string_view kSvgRoot = "<svg xmlns=\"http:";
constexpr std::string_view kWidth = "width=\"";
constexpr std::string_view kViewBox = "viewBox=\"";
constexpr std::string_view kFullWidth = " width=100% ";
constexpr std::string_view kIdAttr = "id=\"";
constexpr std::string_view kBraces = "}}";
constexpr std::string_view kOpacity = "opacity:";
constexpr std::string_view kStyle = "style=\"";
constexpr std::string_view kPopupPrefix = "POPUP_";
constexpr std::string_view kPointer = " cursor:pointer; ";
constexpr std::string_view kGroupId = "<g id=\"";
// An insertion needs at least this many characters before its place, and a
// style attribute this many before it, to count.
constexpr size_t kMinInsertAt = 2;
constexpr size_t kMinStyleAt = 4;
// A colour rule turns its expression into six hex digits with decimalToHex, the page function
// WriteScript defines.
constexpr size_t kDecimalsOfExpressionHex = 6;
constexpr int32_t kColourFormat = 2;

// Only these modes give an element a click that commands its variable.
bool Controllable(int32_t mode) {
  return mode == cmDialog || mode == cmDirect;
}

// The place of the first "/>", or of the first ">" when there is none.
size_t TagEnd(std::string_view line) {
  const size_t p = line.find("/>");
  return p != std::string_view::npos ? p : line.find('>');
}

// A place at 0 or 1 is taken as none, like a place not found.
bool Usable(size_t at) {
  return at != std::string_view::npos && at >= kMinInsertAt;
}

// Puts the pointer cursor first into the element's style; true when it has one.
bool PointerIntoStyle(std::string& line) {
  // style="fill:red" becomes style=" cursor:pointer; fill:red"; a style attribute before index 4
  // does not count.
  const size_t st = line.find(kStyle);
  if (st == std::string::npos || st < kMinStyleAt) return false;
  line.insert(st + kStyle.size(), kPointer);
  return true;
}

const std::string& DisplayName(const Tx2& v) {
  return v.RusName.empty() ? v.Name : v.RusName;
}

// For variable K1 shown as Pump this writes onclick="tmcontrol('K1','Pump', mode)" with the
// ControlMode number, names escaped for a script string in an attribute and the title escaped as
// HTML.
std::string ControlClick(std::string_view function, const Tx2& v) {
  const std::string& t = DisplayName(v);
  return " onclick=\"" + std::string(function) + "('" + JsInAttribute(v.Name) + "','" +
         JsInAttribute(t) + "', " + std::to_string(v.ControlMode) + ")\" title=\"" +
         "Управление "_w + HtmlEscape(t) + "\"";
}

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// ASCII letters, "_" and "$", with digits after the first: T_1 passes, 1T and names with Cyrillic
// bytes do not.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || !IsIdentifierStart(name.front())) return false;
  for (const char c : name)
    if (!IsIdentifierStart(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// The page's value of a variable as an AngularJS expression. The expression
// lexer takes only ASCII identifiers after a dot; any other name (Cyrillic,
// blanks) is a quoted member name, where every ASCII character that could end
// the string, the binding or the attribute around it is a \u escape.
std::string AngularValue(std::string_view name) {
  if (IsIdentifier(name)) return "val." + std::string(name);
  std::string quoted;
  constexpr std::string_view kUnsafe = "'\"\\<>&{}";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || kUnsafe.find(c) != std::string_view::npos) {
      constexpr std::string_view kHex = "0123456789abcdef";
      quoted += "\\u00";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  return "val['" + quoted + "']";
}

// A binding the drawing itself holds, {{val.<name>}}, for a name that is no
// identifier.
void QuoteDrawingBindings(std::string& line) {
  // The search resumes after the inserted text, so a replacement is never matched again.
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const std::string& n = Perem[static_cast<size_t>(i)].Name;
    if (IsIdentifier(n)) continue;
    const std::string from = "{{val." + n + "}}";
    const std::string to = "{{" + AngularValue(n) + "}}";
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
      line.replace(at, from.size(), to);
  }
}

// Duplicates are ignored. Reading entries 1..PeremCnt needs PeremIdx to hold them; with PeremCnt 3
// and size 6, 6 < 7 grows it to 3 + 4 + 3 = 10 before entry 4 is set.
void Record(TList_schemes& s, int32_t index) {
  for (int32_t k = 1; k <= s.PeremCnt; ++k)
    if (s.PeremIdx[static_cast<size_t>(k)] == index) return;
  // Entry 0 is unused; the list keeps a little room above its count.
  if (s.PeremIdx.size() < static_cast<size_t>(s.PeremCnt) + 4)
    s.PeremIdx.resize(static_cast<size_t>(s.PeremCnt) + 4 + s.PeremIdx.size() / 2);
  s.PeremIdx[static_cast<size_t>(++s.PeremCnt)] = index;
}

// Replaces everything from width=" up to viewBox, height included, with a full-width attribute,
// and only when width comes first.
void ReplaceWidth(std::string& line) {
  const size_t w = line.find(kWidth);
  const size_t v = line.find(kViewBox);
  if (w != std::string::npos && v != std::string::npos && w < v)
    line = line.substr(0, w) + std::string(kFullWidth) + line.substr(v);
}

// An indicator element: its opacity follows the variable, and a click
// commands it when the variable may be commanded.
std::string BindIndicator(const std::string& l, const Tx2& v, bool has_off) {
  // From "opacity:" on, the old value up to ;" gives way to the binding: opacity:0.5;" becomes
  // opacity:{{val.K1 | format_on}};". An _off element uses format_off, so it shows when the value
  // starts with 0.
  std::string w = l;
  if (const size_t o = l.find(kOpacity); o != std::string::npos) {
    std::string rest = o + kOpacity.size() + 1 <= l.size() ? l.substr(o + kOpacity.size() + 1) : "";
    if (const size_t p = rest.find(";\""); p != std::string::npos && p >= 1) rest = rest.substr(p);
    w = l.substr(0, o + kOpacity.size()) + "{{" + AngularValue(v.Name) +
        (has_off ? " | format_off}}" : " | format_on}}") + rest;
  }
  const size_t q = TagEnd(w);
  // Without a usable tag end the line keeps only its opacity binding.
  if (!Usable(q)) return w;
  if (Controllable(v.ControlMode)) {
    w.insert(q, ControlClick("tmcontrol", v));
    PointerIntoStyle(w);
  } else {
    w.insert(q, " title=\"" + HtmlEscape(DisplayName(v)) + "\"");
  }
  return w;
}

// An input element: a click asks for a number to write.
std::string BindInput(const std::string& l, const Tx2& v) {
  std::string w = l;
  const size_t q = TagEnd(w);
  if (!Usable(q)) return w;
  w.insert(q, ControlClick("tmcontrolti", v));
  if (!PointerIntoStyle(w)) w.insert(q, " style=\"cursor:pointer;\"");
  return w;
}

// Records each variable whose id, _on or _off id, or "<name>}}" the line holds. An _on or _off id
// returns the indicator at once, so later variables are neither checked nor recorded; an exact id
// of a commanded variable rebuilds from the untouched line, the last such variable winning.
std::string BindVariables(TList_schemes& s, const std::string& l) {
  std::string line = l;
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& v = Perem[static_cast<size_t>(i)];
    const std::string& n = v.Name;
    const bool on = Contains(l, "id=\"" + n + "_on\"");
    const bool off = Contains(l, "id=\"" + n + "_off\"");
    const bool exact = Contains(l, "id=\"" + n + "\"");
    if (on || off || exact || Contains(l, n + std::string(kBraces))) Record(s, i);
    if (on || off) return BindIndicator(l, v, off);
    if (exact && Controllable(v.ControlMode)) line = BindInput(l, v);
  }
  return line;
}

// line comes from BindVariables and is returned as it is when no scheme is named; each match
// rebuilds from the untouched l, so the last match wins, popup links after plain ones. Any POPUP_
// on the line turns plain links off.
std::string BindLinks(const std::string& l, std::string line) {
  const bool popup = Contains(l, kPopupPrefix);
  for (int32_t k = 1; k <= SchemeCount; ++k) {
    const TList_schemes& t = Schemes[static_cast<size_t>(k)];
    if (!popup && Contains(l, t.Name + ".html"))
      line = MakeSchemeLink(t.Name + ".html", t.Title, l);
  }
  for (int32_t k = 1; k <= UserSchemeCount; ++k) {
    const TList_users_schemes& p = UserSchemes[static_cast<size_t>(k)];
    if (!popup && Contains(l, p.Name)) line = MakeSchemeLink(p.Name, p.Title, l);
  }
  for (int32_t k = 1; k <= SchemeCount; ++k) {
    const TList_schemes& t = Schemes[static_cast<size_t>(k)];
    if (Contains(l, std::string(kPopupPrefix) + t.Name + ".html"))
      line = MakePopupLink(t.Name + ".html", t.Title, l);
  }
  for (int32_t k = 1; k <= UserSchemeCount; ++k) {
    const TList_users_schemes& p = UserSchemes[static_cast<size_t>(k)];
    if (Contains(l, std::string(kPopupPrefix) + p.Name)) line = MakePopupLink(p.Name, p.Title, l);
  }
  return line;
}

void PrepareDrawing(TList_schemes& s) {
  bool root_met = false;
  for (std::string& line : s.Svg) {
    if (!root_met && Contains(line, kSvgRoot)) {
      root_met = true;
      ReplaceWidth(line);
    }
    const std::string l = line;
    if (!Contains(l, kIdAttr) && !Contains(l, kBraces)) continue;
    line = BindLinks(l, BindVariables(s, l));
    if (Contains(line, kBraces)) QuoteDrawingBindings(line);
  }
}

// Rebuilds the rule lines from primitives 1..PrimCount. Element lamp, css, property fill, prefix
// #, colour format and expression val.K1 give $( "#lamp" ).css("fill",
// "#"+decimalToHex(val.K1,6));. Methods other than attr and css add no line, but variables named
// in the expression are still recorded.
void PrepareRules(TList_schemes& s) {
  s.Script.clear();
  for (int32_t r = 1; r <= s.PrimCount && static_cast<size_t>(r) < s.Prims.size(); ++r) {
    const Tchange_gr_prim& p = s.Prims[static_cast<size_t>(r)];
    const std::string& x = p.Expression;
    const std::string value =
        p.ValueFormat == kColourFormat
            ? "decimalToHex(" + x + "," + std::to_string(kDecimalsOfExpressionHex) + ")"
            : x;
    if (p.Method == "attr")
      s.Script.push_back("$( \"#" + p.ElementId + "\" ).attr({ " + p.Property + ": " + value +
                         "});");
    else if (p.Method == "css")
      s.Script.push_back("$( \"#" + p.ElementId + "\" ).css(\"" + p.Property + "\", \"" + p.Prefix +
                         "\"+" + value + ");");
    for (int32_t i = 1; i <= PeremCount; ++i)
      if (Contains(x, Perem[static_cast<size_t>(i)].Name)) Record(s, i);
  }
}

// The click text goes in before the end of the element's tag; a group
// element that opens on this line gets it right after its id.
std::string InsertClick(const std::string& click, const std::string& line) {
  std::string w = line;
  // A self-closing tag takes the click before its "/>" and nothing more.
  if (const size_t p = w.find("/>"); Usable(p)) {
    w.insert(p, click);
    PointerIntoStyle(w);
    return w;
  }
  if (const size_t g = w.find(kGroupId); g != std::string::npos) {
    // For <g id="grp1"> the click goes right after the closing quote of the id; the search for
    // that quote starts two characters into the id.
    const size_t from = g + kGroupId.size() + 2;
    if (from <= w.size()) {
      if (const size_t c = w.find('"', from); c != std::string::npos) w.insert(c + 1, click);
    }
  }
  // Without a style attribute, one goes in before the first ">".
  if (!PointerIntoStyle(w)) {
    if (const size_t gt = w.find('>'); gt != std::string::npos)
      w.insert(gt, " style=\"cursor:pointer;\" ");
  }
  return w;
}

}  // namespace

// An empty caption falls back to the target in the title.
std::string MakeSchemeLink(const std::string& target, const std::string& caption,
                           const std::string& line) {
  const std::string& c = caption.empty() ? target : caption;
  return InsertClick(" onclick=\"javascript:window.location='" + JsInAttribute(target) +
                         "'\" title=\"" + "Переход на схему "_w + HtmlEscape(c) + "\"",
                     line);
}

std::string MakePopupLink(const std::string& target, const std::string& caption,
                          const std::string& line) {
  const std::string& c = caption.empty() ? target : caption;
  // The two tails differ only in spacing, chosen by whether the tag closes itself.
  const bool self_closing = Usable(line.find("/>"));
  const std::string tail =
      self_closing
          ? "', showMax: true , onClose   : function (event) { console.log('close'); }})\" "
            "title=\"Открыть в новом окне "_w
          : "', showMax: true, onClose   : function (event) { console.log('close'); } "
            "})\" title=\"Открыть в новом окне  "_w;
  return InsertClick(" onclick=\"javascript:w2popup.load({ url: '" + JsInAttribute(target) + tail +
                         HtmlEscape(c) + "\"",
                     line);
}

// Counts are reset and every drawing prepared before any rule, so a rule's variables join those of
// its drawing; PeremIdx keeps its size and its entries are overwritten.
void PrepareSchemes() {
  for (int32_t s = 1; s <= SchemeCount && static_cast<size_t>(s) < Schemes.size(); ++s) {
    TList_schemes& scheme = Schemes[static_cast<size_t>(s)];
    scheme.PeremCnt = 0;
    PrepareDrawing(scheme);
  }
  for (int32_t s = 1; s <= SchemeCount && static_cast<size_t>(s) < Schemes.size(); ++s)
    PrepareRules(Schemes[static_cast<size_t>(s)]);
}

}  // namespace web
