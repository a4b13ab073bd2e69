/*
 * Builds the JSON feeds the HMI pages poll: current values of a scheme's variables, of all of them
 * or of names asked for in the query, the archived non-discrete variables, one day's archive as a
 * line-chart configuration or as row objects, one day's journal, and the alarms. Every feed only
 * appends to out. The day feeds take the day through DayOfQuery and the file through DayFile, then
 * split the header with ArchiveHeaderTitles and the data lines with Fields.
 */
#include "web/hmi_feeds.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/alarms.h"
#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/number_text.h"
#include "platform/process.h"
#include "web/engine/http_types.h"
#include "web/engine/request_parse.h"
#include "web/hmi_text.h"
#include "web/site_files.h"

using core::AlarmsJson;
using core::DayFolderPath;
using core::kArchiveFileName;
using core::kJournalFileName;
using core::Perem;
using core::PeremCount;
using core::SchemeCount;
using core::Schemes;
using core::TList_schemes;
using core::Tx2;

namespace web {

namespace {

// Values go out cut to this many decimals by CutDecimals.
constexpr size_t kShownDecimals = 2;
// Caps the passes of ParseRepeatedKey, so a query yields at most this many values.
constexpr size_t kMaxRepeatedValues = 101;
constexpr size_t kShortestQueryRest = 3;
// Dataset colours repeat every this many columns.
constexpr size_t kChartColourCycle = 10;
constexpr int kLastYear = 9999;

// Column c of FeedChart takes entry c % kChartColourCycle, so columns 2 and 12 share a colour.
const std::array<std::string_view, 11>& ChartColors() {
  static constexpr std::array<std::string_view, 11> colours = {
      "rgb(255, 99, 132)", "rgb(54, 162, 235)",  "rgb(255, 99, 132)", "rgb(0, 255, 235)",
      "rgb(54, 0, 235)",   "rgb(200, 0, 0)",     "rgb(54, 162, 20)",  "rgb(253, 162, 20)",
      "rgb(100, 4, 200)",  "rgb(100, 200, 200)", "rgb(154, 12, 35)"};
  return colours;
}

// Precondition: i indexes Perem; callers pass 1..PeremCount or a scheme's PeremIdx entry, which
// holds such indices.
const Tx2& Variable(int32_t i) {
  return Perem[static_cast<size_t>(i)];
}

// Every value goes out as a JSON string, with a comma after each entry but the last; an empty list
// gives an empty val object.
void ValueObject(const std::vector<int32_t>& indices, Lines& out) {
  out.emplace_back("{");
  out.emplace_back("    \"val\":{");
  for (size_t k = 0; k < indices.size(); ++k) {
    const Tx2& v = Variable(indices[k]);
    std::string line = "        " + JsonString(v.Name) + ": " +
                       JsonString(CutDecimals(v.Value.Get(), kShownDecimals));
    if (k + 1 < indices.size()) line += ',';
    out.push_back(std::move(line));
  }
  out.emplace_back("        }");
  out.emplace_back("}");
}

struct Day {
  int year;
  int month;
  int day;
};

// Each part is read with the matching part of the local date passed to QueryNumber; the day is
// then checked against the calendar, so day 31 of a 30-day month throws BadRequest before any path
// is built.
Day DayOfQuery(std::string_view query) {
  const platform::DateTime now = platform::LocalNow();
  const Day d{QueryNumber(query, "p_year=", now.year), QueryNumber(query, "p_mounth=", now.month),
              QueryNumber(query, "p_day=", now.day)};
  if (d.year < 1 || d.year > kLastYear || d.month < 1 || d.month > kMonths || d.day < 1 ||
      d.day > platform::DaysInMonth(d.year, d.month))
    throw BadRequest("The query names no day of the calendar");
  return d;
}

// nullopt when the file does not exist, which the feeds treat as no data; an existing file that
// cannot be read throws instead.
std::optional<std::vector<std::string>> DayFile(const Day& d, std::string_view file) {
  const std::string path = DayFolderPath(d.year, d.month, d.day) + std::string(file);
  if (!platform::FileExists(path)) return std::nullopt;
  const auto bytes = platform::ReadWholeFile(path);
  if (!bytes) throw std::runtime_error("Cannot open file \"" + path + "\"");
  return platform::SplitLines(*bytes);
}

// The parts of a data line that are each followed by ";".
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  // For "12:00;5;7" this gives 12:00 and 5: text after the last ";" is dropped, and a line with no
  // ";" has no fields.
  for (size_t semi = line.find(';'); semi != std::string_view::npos; semi = line.find(';', start)) {
    fields.emplace_back(line.substr(start, semi - start));
    start = semi + 1;
  }
  return fields;
}

// A number with two decimals, or nullopt for a text that is no number or
// the no-value mark.
std::optional<std::string> TwoDecimals(std::string_view field) {
  const auto n = platform::ParseNumber(field);
  if (!n || !std::isfinite(*n) || *n == kNoNumberMark) return std::nullopt;
  char text[64];
  const int len = std::snprintf(text, sizeof text, "%.2f", *n);
  // A finite number near 1e300 prints over 300 characters with %.2f; that truncated text, like an
  // encoding error (negative len), gives nullopt.
  if (len < 0 || static_cast<size_t>(len) >= sizeof text) return std::nullopt;
  return std::string(text);
}

std::string DayText(const Day& d) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d", d.day, d.month, d.year);
  return text;
}

// A title becomes the Name of the variable whose RusName equals it; a title matching none stays,
// so rh[]= may also name a column by its title.
std::vector<std::string> TitlesToNames(const std::vector<std::string>& titles) {
  std::vector<std::string> names = titles;
  for (auto& name : names)
    for (int32_t i = 1; i <= PeremCount; ++i)
      if (Variable(i).RusName == name) name = Variable(i).Name;
  return names;
}

bool ListContains(const std::string& text, const std::vector<std::string>& list) {
  for (const auto& item : list)
    if (item == text) return true;
  return false;
}

}  // namespace

// The key is found anywhere in the rest, and a value runs to the next occurrence of the key with
// every "&" dropped. For "val[]=a&val[]=b" the first pass takes "a&", giving a, the second b; then
// no key is left and the loop ends.
std::vector<std::string> ParseRepeatedKey(std::string_view query, std::string_view key) {
  std::vector<std::string> values;
  std::string_view s = query;
  for (size_t pass = 0; pass < kMaxRepeatedValues; ++pass) {
    const size_t at = s.find(key);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + key.size());
    std::string value;
    for (const char c : s.substr(0, s.find(key)))
      if (c != '&') value.push_back(c);
    // A browser sends a name of the project in UTF-8, percent-encoded.
    values.push_back(QueryValue(value));
    // Also stops once fewer than kShortestQueryRest characters remain after the key.
    if (s.size() < kShortestQueryRest || s.find(key) == std::string_view::npos) break;
  }
  return values;
}

// Takes each quoted text in turn, in double quotes when the rest holds any, else single; an
// unclosed quote takes the rest of the line. After a title it skips past the next ";", or the next
// "'" when there is none, so "Time";"T1"; gives Time and T1.
std::vector<std::string> ArchiveHeaderTitles(std::string_view line) {
  std::vector<std::string> titles;
  std::string_view rest = line;
  while (!rest.empty()) {
    char quote = '"';
    size_t open = rest.find('"');
    if (open == std::string_view::npos) {
      quote = '\'';
      open = rest.find('\'');
    }
    if (open == std::string_view::npos) break;
    const size_t close = rest.find(quote, open + 1);
    if (close == std::string_view::npos) {
      titles.emplace_back(rest.substr(open + 1));
      break;
    }
    titles.emplace_back(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
    size_t next = rest.find(';');
    if (next == std::string_view::npos) next = rest.find('\'');
    if (next != std::string_view::npos) rest.remove_prefix(next + 1);
  }
  return titles;
}

// For 1 T-a the key is n T_a; blanks and non-ASCII bytes stay, and FeedAnalog still escapes the
// key with JsonString.
std::string MakeJsonKey(std::string_view title) {
  static constexpr std::string_view kReplaced = "!@#$%^&*()-=+\\|/,.<>?:;'`\"";
  std::string key(title);
  if (!key.empty() && key.front() >= '0' && key.front() <= '9') key.front() = 'n';
  for (char& c : key)
    if (kReplaced.find(c) != std::string_view::npos) c = '_';
  return key;
}

// False, appending nothing, when name is no integer or names no scheme. Sends PeremIdx entries
// 1..PeremCnt, the variables PrepareSchemes recorded for the scheme.
bool FeedScheme(std::string_view name, Lines& out) {
  const auto n = platform::ParseInteger(name);
  if (!n || *n < 1 || *n > SchemeCount || static_cast<size_t>(*n) >= Schemes.size()) return false;
  const TList_schemes& s = Schemes[static_cast<size_t>(*n)];
  std::vector<int32_t> indices;
  for (int32_t k = 1; k <= s.PeremCnt && static_cast<size_t>(k) < s.PeremIdx.size(); ++k)
    indices.push_back(s.PeremIdx[static_cast<size_t>(k)]);
  ValueObject(indices, out);
  return true;
}

// Any name other than these three appends nothing.
void FeedAll(std::string_view name, Lines& out) {
  if (name != "all" && name != "\\" && name != "/") return;
  std::vector<int32_t> indices;
  indices.reserve(static_cast<size_t>(PeremCount));
  for (int32_t i = 1; i <= PeremCount; ++i) indices.push_back(i);
  ValueObject(indices, out);
}

// Entries follow Perem order, not query order, and a name asked for twice appears twice; each
// comma goes on the previous entry line once another follows.
void FeedGetval(std::string_view /*name*/, std::string_view query, Lines& out) {
  const std::vector<std::string> names = ParseRepeatedKey(query, "val[]=");
  out.emplace_back("{");
  out.emplace_back("    \"val\":{");
  bool first = true;
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& v = Variable(i);
    for (const auto& name : names) {
      if (name != v.Name) continue;
      if (!first) out.back() += ',';
      first = false;
      // Bare when the value is a number, as the pages expect; any other text
      // as a string, so "??" or a master's text keep the feed valid.
      out.push_back("        " + JsonString(name) + ": " +
                    JsonNumberOrString(CutDecimals(v.Value.Get(), kShownDecimals)));
    }
  }
  out.emplace_back("        }");
  out.emplace_back("}");
}

// Lists archived variables that are not discrete; the last entry's " }," is rewritten to " }", and
// with none the array is empty.
void FeedPerem(std::string_view /*name*/, std::string_view /*query*/, Lines& out) {
  out.emplace_back("[");
  bool any = false;
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& v = Variable(i);
    if (v.Discrete || !v.Archive) continue;
    any = true;
    out.insert(out.end(), {" {", "  \"name\": " + JsonString(v.Name) + ",",
                           "  \"rusname\": " + JsonString(v.RusName), " },"});
  }
  if (any) out.back() = " }";
  out.emplace_back("]");
}

// Appends nothing unless the day's archive has a header and a data line. Labels are the first
// field of each line; one dataset is written per later column whose name was asked for with rh[]=,
// its comma set on the previous dataset's line.
void FeedChart(std::string_view /*name*/, std::string_view query, Lines& out) {
  const Day d = DayOfQuery(query);
  const auto file = DayFile(d, kArchiveFileName);
  if (!file || file->size() < 2) return;
  const std::vector<std::string> requested = ParseRepeatedKey(query, "rh[]=");
  const std::vector<std::string> titles = ArchiveHeaderTitles((*file)[0]);
  const std::vector<std::string> names = TitlesToNames(titles);
  std::vector<std::vector<std::string>> rows;
  for (size_t r = 1; r < file->size(); ++r) rows.push_back(Fields((*file)[r]));

  out.insert(out.end(), {"{", "  \"type\":\"line\",", "  \"data\":{\"labels\":["});
  for (size_t r = 0; r < rows.size(); ++r)
    out.push_back("  " + JsonString(rows[r].empty() ? "" : rows[r][0]) +
                  (r + 1 < rows.size() ? "," : ""));
  out.insert(out.end(), {"   ],", "    \"datasets\":["});
  bool any = false;
  for (size_t c = 1; c < titles.size(); ++c) {
    if (!ListContains(names[c], requested)) continue;
    std::string data;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (r > 0) data += ',';
      // A line shorter than the header has no value for this column.
      if (c >= rows[r].size()) {
        data += "null";
        continue;
      }
      // A field that is no number or the no-value mark is charted as 0, while a missing field
      // gives null.
      data += TwoDecimals(rows[r][c]).value_or("0");
    }
    const std::string colour(ChartColors()[c % kChartColourCycle]);
    if (any) out.back() += ',';
    any = true;
    out.push_back("{\"data\":[" + data + "],\"label\": " + JsonString(titles[c]) +
                  ",\"fill\":false,\"backgroundColor\": \"" + colour + "\", \"borderColor\": \"" +
                  colour + "\"}");
  }
  out.insert(out.end(),
             {"\t\t ]", "  },", "   \"options\":{",
              "   \"title\":{\"text\":\"" + "График за "_w + DayText(d) + "\",\"display\":true},",
              "\t\t\"responsive\":true,",
              "\t\t\"tooltips\":{\"backgroundColor\":\"rgba(0,0,0,0.8)\",\"mode\":\"index\","
              "\"intersect\":false},",
              "\t\t\"hover\":{\"mode\":\"nearest\",\"intersect\":true},", "\t\t\"scales\":{",
              "\t\t  \"xAxes\":[{\"type\":\"category\",\"display\":true,\"scaleLabel\":{"
              "\"display\":true,\"labelString\":\"Время\"}}],"_w,
              "\t\t\"yAxes\":[{\"type\":\"linear\",\"display\":true,\"scaleLabel\":{\"display\":"
              "true,\"labelString\":\"Значения\"}}]"_w,
              "\t\t\t    }", "\t}", "}"});
}

// One object per data line; keys from MakeJsonKey and fields pair up to the shorter list, so three
// titles and "12:00;5;" give two pairs. Numeric fields take two decimals, others stay as they are,
// all as JSON strings.
void FeedAnalog(std::string_view /*name*/, std::string_view query, Lines& out) {
  const Day d = DayOfQuery(query);
  const auto file = DayFile(d, kArchiveFileName);
  if (!file || file->size() < 2) return;
  std::vector<std::string> keys;
  for (const auto& title : ArchiveHeaderTitles((*file)[0])) keys.push_back(MakeJsonKey(title));
  out.emplace_back("[");
  for (size_t r = 1; r < file->size(); ++r) {
    out.emplace_back("  {");
    const std::vector<std::string> fields = Fields((*file)[r]);
    const size_t n = std::min(fields.size(), keys.size());
    for (size_t i = 0; i < n; ++i)
      out.push_back("  " + JsonString(keys[i]) + ": " +
                    JsonString(TwoDecimals(fields[i]).value_or(fields[i])) +
                    (i + 1 < n ? "," : ""));
    out.emplace_back(r + 1 < file->size() ? "  }," : "  }");
  }
  out.emplace_back("]");
}

// Each line splits at its first blank into time and event, numbered from 1; a missing file gives
// one placeholder entry with N "0", an empty file an empty array.
void FeedReg(std::string_view /*name*/, std::string_view query, Lines& out) {
  const Day d = DayOfQuery(query);
  const auto file = DayFile(d, kJournalFileName);
  if (!file) {
    out.insert(out.end(), {"[", "  {", "    \"N\": \"0\",", "    \"Время\": \"Нет данных\","_w,
                           "    \"Событие\": \"Нет файла \""_w, "  }", "]"});
    return;
  }
  out.emplace_back("[");
  for (size_t i = 0; i < file->size(); ++i) {
    const std::string& line = (*file)[i];
    const size_t blank = line.find(' ');
    const std::string time = blank == std::string::npos ? line : line.substr(0, blank);
    const std::string event = blank == std::string::npos ? "" : line.substr(blank + 1);
    out.insert(out.end(),
               {"  {", "    \"N\": \"" + std::to_string(i + 1) + "\",",
                "    \"Время\": "_w + JsonString(time) + ",",
                "    \"Событие\": "_w + JsonString(event), i + 1 < file->size() ? "  }," : "  }"});
  }
  out.emplace_back("]");
}

// Appends nothing when AlarmsJson yields no list.
void FeedAlarms(std::string_view /*name*/, std::string_view /*query*/, Lines& out) {
  if (const auto list = AlarmsJson()) out.insert(out.end(), list->begin(), list->end());
}

}  // namespace web
