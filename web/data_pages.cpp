/*
 * Writes the bodies of the current-values, journal, archive and alarm pages as HTML lines appended
 * to lines. The values page walks the Perem table and keeps entries by object code and by whether
 * they are discrete. The journal and archive pages first write the date form through
 * WriteDateSelection, which also returns the checked date, and then read that day's file from its
 * folder. A missing file gives a message in the page, and a file that cannot be read throws. The
 * alarm page writes only a table header.
 */
#include "web/data_pages.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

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
#include "web/html_escape.h"
#include "web/site_files.h"

using core::DayFolderPath;
using core::kArchiveFileName;
using core::kJournalFileName;
using core::Perem;
using core::PeremCount;
using core::Tx2;

namespace web {

namespace {

// The year list runs from this year up to the current year, so a clock set before it lists no year
// at all.
constexpr int kFirstListedYear = 2014;
// The day list always offers 1 to 31 whatever the month; an impossible day is caught only after
// the form is written.
constexpr int kDaysListed = 31;

// Indexed by month number 1 to kMonths; entry 0 is empty, so a month number needs no shift.
const std::array<std::string, kMonths + 1>& MonthNames() {
  // Never destroyed, like every text the site's threads read.
  static const auto& names = *new std::array<std::string, kMonths + 1>{
      "",       "январь"_w, "февраль"_w,  "март"_w,    "апрель"_w, "май"_w,    "июнь"_w,
      "июль"_w, "август"_w, "сентябрь"_w, "октябрь"_w, "ноябрь"_w, "декабрь"_w};
  return names;
}

// Closes the container div and section that are open and opens a new row section; the form is
// written before this and the table after it.
void OpenRowSection(Lines& lines) {
  lines.insert(lines.end(), {"</div>", "</section>", "<section class=\"row-2\">",
                             "<div class=\"container_12\">"});
}

std::string DiscreteText(const std::string& value) {
  if (value == "True" || value == "1" || value == "-1") return "Включен"_w;
  if (value == "False" || value == "0") return "Отключен"_w;
  return "???";
}

struct SelectedDate {
  int year;
  int month;
  int day;
};

// The value is written unquoted and the text unescaped, so callers pass only numbers and the fixed
// month names.
std::string Option(int value, bool selected, const std::string& text) {
  return (selected ? "<OPTION selected value = " : "<OPTION value = ") + std::to_string(value) +
         ">" + text;
}

// The date form of the journal and archive pages; the selected date, which
// must exist.
SelectedDate WriteDateSelection(std::string_view form, std::string_view query, Lines& lines) {
  const platform::DateTime now = platform::LocalNow();
  SelectedDate d{now.year, now.month, now.day};
  // With no query, today is selected; otherwise each part is read separately, with today's value
  // passed as its default.
  if (!query.empty()) {
    d.year = QueryNumber(query, "p_year=", now.year);
    // The field name must match the NAME of the month select written below.
    d.month = QueryNumber(query, "p_mounth=", now.month);
    d.day = QueryNumber(query, "p_day=", now.day);
  }
  lines.emplace_back(form);
  lines.emplace_back("<SELECT NAME=p_year>");
  for (int y = kFirstListedYear; y <= now.year; ++y)
    lines.push_back(Option(y, y == d.year, std::to_string(y)));
  lines.emplace_back("</SELECT>");
  lines.emplace_back("<SELECT NAME=p_mounth size=1 VALUE=2>");
  for (int m = 1; m <= kMonths; ++m)
    lines.push_back(Option(m, m == d.month, MonthNames()[static_cast<size_t>(m)]));
  lines.emplace_back("</SELECT>");
  lines.emplace_back("<SELECT NAME=p_day>");
  for (int day = 1; day <= kDaysListed; ++day)
    lines.push_back(Option(day, day == d.day, std::to_string(day)));
  lines.insert(lines.end(), {"</SELECT>", "</SELECT>",
                             "<INPUT TYPE=submit VALUE=\"Отобразить данные!\">"_w, "</FORM>"});
  OpenRowSection(lines);
  // Checked after the form is written. For example, day 29 of month 2 in a non-leap year fails
  // because DaysInMonth gives 28. The year limit also keeps DateText within four digits.
  if (d.month < 1 || d.month > kMonths || d.day < 1 || d.year < 1 || d.year > 9999 ||
      d.day > platform::DaysInMonth(d.year, d.month))
    throw BadRequest("The query names no day of the calendar");
  return d;
}

std::string DateText(const SelectedDate& d) {
  char text[16];
  // Day, month and year in that order, zero-padded: day 5 of month 3 begins "05-03-", followed by
  // the four-digit year.
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", d.day, d.month, d.year);
  return text;
}

// The day file's lines, or nullopt when it is missing. A file that exists
// and cannot be read fails the page.
std::optional<std::vector<std::string>> ReadDayFile(const std::string& path) {
  // A missing file is an ordinary case, so the page can report it instead of failing.
  if (!platform::FileExists(path)) return std::nullopt;
  const auto bytes = platform::ReadWholeFile(path);
  if (!bytes) throw std::runtime_error("Cannot open file \"" + path + "\"");
  return platform::SplitLines(*bytes);
}

std::vector<std::string> ArchiveTitles(const std::string& line) {
  // Double quotes are used when the line has any; otherwise single quotes. The titles are the
  // texts between successive pairs, so a last unmatched quote is dropped: "A";"B" gives A and B.
  const char quote = line.find('"') != std::string::npos ? '"' : '\'';
  std::vector<std::string> titles;
  size_t pos = 0;
  for (;;) {
    const size_t open = line.find(quote, pos);
    if (open == std::string::npos) break;
    const size_t close = line.find(quote, open + 1);
    if (close == std::string::npos) break;
    titles.push_back(line.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return titles;
}

}  // namespace

std::string NumberDisplay(const std::string& text) {
  const auto n = platform::ParseNumber(text);
  // Text is returned as it is when it does not parse, is infinite or NaN, or equals kNoNumberMark;
  // "3.14159" becomes "3.14".
  if (!n || !std::isfinite(*n) || *n == kNoNumberMark) return text;
  char out[64];
  const int len = std::snprintf(out, sizeof out, "%.2f", *n);
  // A value too long for the buffer (or a formatting error) keeps its own text instead of being
  // cut short.
  if (len < 0 || static_cast<size_t>(len) >= sizeof out) return text;
  return out;
}

void WriteCurrentValuesPage(std::string_view kind, std::string_view query, Lines& lines) {
  const bool ts = kind == "ts";
  const bool all = query.empty() || query == "p_ti=all";
  lines.emplace_back(ts ? "<FORM ACTION=tstek.php METHOD=GET>"
                        : "<FORM ACTION=titek.php METHOD=GET>");
  lines.push_back("<h7>Выберите объект</h7>"_w);
  lines.emplace_back("<SELECT NAME=p_ti>");
  lines.push_back(all ? "<OPTION selected value = all>Все"_w : "<OPTION value = all>Все"_w);
  lines.insert(lines.end(),
               {"</SELECT>", "<INPUT TYPE=submit VALUE=\"Отобразить данные!\">"_w, "</FORM>"});
  OpenRowSection(lines);
  lines.emplace_back("<table>");
  lines.push_back(
      ts ? "<th>№</th><th>Объект</th><th>Имя Сигнала</th><th>Значение</th><th>Адр.</th>"_w
         : "<th>№</th><th>Объект</th><th>Имя измерения</th><th>Значение</th><th>Адр.</th>"_w);
  const std::string_view filter_prefix = "p_ti=";
  // A query that is neither empty, nor p_ti=all, nor p_ti=code matches no entry, so only the table
  // header is written.
  const bool filtered = !all && query.starts_with(filter_prefix);
  // An object code may be Cyrillic: a browser sends it percent-encoded.
  const std::string code = filtered ? QueryValue(query.substr(filter_prefix.size())) : "";
  int64_t listed = 0;
  // Perem is read from index 1 through PeremCount inclusive.
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& p = Perem[static_cast<size_t>(i)];
    if (!all && !(filtered && code == p.ObjectCode)) continue;
    // Kind "ts" lists only discrete entries; any other kind lists only non-discrete ones.
    if (p.Discrete != ts) continue;
    ++listed;
    const std::string value = p.Value.Get();
    // TableRow gets the Perem index, while the first cell shows the running count of listed rows.
    // An address below 1 shows as " - ".
    lines.push_back(TableRow(i, {std::to_string(listed),
                                 HtmlEscape(p.ObjectTitle.empty() ? p.ObjectCode : p.ObjectTitle),
                                 HtmlEscape(p.RusName.empty() ? p.Name : p.RusName),
                                 HtmlEscape(ts ? DiscreteText(value) : NumberDisplay(value)),
                                 p.SlaveAddress >= 1 ? std::to_string(p.SlaveAddress) : " - "}));
  }
  lines.emplace_back("</table>");
}

void WriteJournalPage(std::string_view /*kind*/, std::string_view query, Lines& lines) {
  const SelectedDate d = WriteDateSelection("<FORM ACTION=reg.php METHOD=GET>", query, lines);
  const std::string path = DayFolderPath(d.year, d.month, d.day) + std::string(kJournalFileName);
  const auto file = ReadDayFile(path);
  if (!file) {
    // The path is escaped because it is echoed into the page.
    lines.push_back("</h2>Нет файла "_w + HtmlEscape(path) + "</h2>");
    return;
  }
  lines.push_back("<h9>Журнал за "_w + DateText(d) + "</h9>");
  lines.emplace_back("<table>");
  lines.push_back("<tr><th>№</th><th>Время         Событие      </th></tr>"_w);
  // Row numbers shown start at 1, while TableRow is given the zero-based line index.
  for (size_t n = 0; n < file->size(); ++n)
    lines.push_back(
        TableRow(static_cast<int64_t>(n), {std::to_string(n + 1), HtmlEscape((*file)[n])}));
  lines.emplace_back("</table>");
}

void WriteArchivePage(std::string_view /*kind*/, std::string_view query, Lines& lines) {
  const SelectedDate d = WriteDateSelection("<FORM ACTION=arch.php METHOD=GET>", query, lines);
  const std::string path = DayFolderPath(d.year, d.month, d.day) + std::string(kArchiveFileName);
  const auto file = ReadDayFile(path);
  if (!file) {
    lines.push_back("</h2>Нет файла "_w + HtmlEscape(path) + "</h2>");
    return;
  }
  lines.push_back("<h9>Отчет за "_w + DateText(d) + "</h9>");
  lines.emplace_back("<table>");
  // The first line holds the column titles. A file with only that line gives an empty table.
  if (file->size() > 1) {
    std::string head = "<tr><th>№</th>"_w;
    for (const auto& t : ArchiveTitles((*file)[0])) head += "<th>" + HtmlEscape(t) + "</th>";
    head += "</tr>";
    lines.push_back(std::move(head));
    for (size_t n = 1; n < file->size(); ++n) {
      const std::string& line = (*file)[n];
      std::vector<std::string> cells{std::to_string(n)};
      size_t start = 0;
      // Each cell is the text before a ';', so text after the last ';' gets no cell: "1.5;x;"
      // gives cells 1.50 and x.
      for (size_t semi = line.find(';'); semi != std::string::npos; semi = line.find(';', start)) {
        cells.push_back(HtmlEscape(NumberDisplay(line.substr(start, semi - start))));
        start = semi + 1;
      }
      lines.push_back(TableRow(static_cast<int64_t>(n), cells));
    }
  }
  lines.emplace_back("</table>");
}

// Writes only the header row of the alarm table; no rows follow.
void WriteAlarmTablePage(std::string_view /*kind*/, std::string_view /*query*/, Lines& lines) {
  OpenRowSection(lines);
  lines.emplace_back("<table>");
  lines.push_back("<tr><th>№</th><th>Время</th><th>Приоритет</th><th>Сообщение</th></tr>"_w);
  lines.emplace_back("</table>");
}

}  // namespace web
