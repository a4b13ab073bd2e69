/*
 * Builds the HTML frame that both sites' pages share, as a list of lines. WriteSitePageHead opens
 * the document, adds a title chosen by the exact document path and the header menu, and leaves the
 * content sections open. The page then appends its own lines, and WriteSitePageFooter closes the
 * frame and adds the footer menu. JoinLines turns the list into one text. For the HMI, both menus
 * keep only the links that the HMI serves.
 */
#include "web/site_frame.h"

#include <array>
#include <utility>

#include "platform/cp1251.h"

namespace web {

namespace {

struct TitleEntry {
  std::string_view document;
  std::string title;
};

// Built once, on the first call. It is shared by the empty document, "/" and "/titek.php".
const std::string& ValuesTitle() {
  static const std::string t =
      "<title>Текущие измерения. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w;
  return t;
}

// Documents are matched exactly, with their leading slash. An unknown document gets no title line,
// because the caller skips an empty result.
std::string TitleLine(std::string_view document) {
  static const std::array<TitleEntry, 6> titles = {{
      {"/tstek.php", "<title>Текущие сигналы. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w},
      {"/reg.php", "<title>Журнал событий. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w},
      {"/alarm.php", "<title>Текущие аварии. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w},
      {"/arch.php", "<title>Архив измерений. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w},
      {"/mb.php", "<title>Клиенты Modbus.</title>"_w},
      {"/cli.php", "<title>Клиенты МЭК-104.</title>"_w},
  }};
  if (document.empty() || document == "/" || document == "/titek.php") return ValuesTitle();
  for (const auto& t : titles)
    if (t.document == document) return t.title;
  return {};
}

struct MenuItem {
  std::string_view href;
  std::string caption;
  // An empty value never makes an item current: an empty document is excluded before the
  // comparison, and a non-empty one cannot equal "".
  std::string_view current_a;  // documents for which the item is current
  std::string_view current_b;
};

// Pages that the HMI serves as well (the .html pages from its own folder).
bool HmiServes(std::string_view href) {
  // Of the ".php" pages, only arch.php and cli.php are kept; every ".html" link passes.
  return href == "arch.php" || href == "cli.php" || href.ends_with(".html");
}

}  // namespace

// The elements opened here are left open for the page's content; WriteSitePageFooter must follow
// to close them.
void WriteSitePageHead(std::string_view document, Lines& lines, FrameSite site) {
  const bool hmi = site == FrameSite::kHmi;
  lines.insert(lines.end(), {"<!DOCTYPE html>", "<html lang=\"ru\">", "<head>"});
  if (std::string title = TitleLine(document); !title.empty()) lines.push_back(std::move(title));
  lines.insert(
      lines.end(),
      {"<meta charset=\"Windows-1251\">",
       "<link rel=\"stylesheet\" href=\"css/reset.css\" type=\"text/css\" media=\"all\">",
       "<link rel=\"stylesheet\" href=\"css/grid.css\" type=\"text/css\" media=\"all\">",
       "<link rel=\"stylesheet\" href=\"css/style.css\" type=\"text/css\" media=\"all\">",
       "<!--[if lt IE 7]>",
       "<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" media=\"screen\">",
       "<![endif]-->",
       "<!--[if lt IE 9]>",
       "<script type=\"text/javascript\" src=\"js/html5.js\"></script>",
       "<![endif]-->",
       "</head>",
       "",
       "<body id=\"page2\">",
       "<!-- header -->",
       "<header>",
       "<div class=\"container_12\">",
       "<!-- .logo -->",
       "<div class=\"logo\">",
       hmi ? "<h1><a href=\"index.html\">ZuvuDIVEV</a></h1>"
           : "<h1><a href=\"titek.php\">ZuvuDIVEV</a></h1>",
       "<span>Архивные и текущие значения SCADA</span>"_w,
       "</div>",
       "<!-- /.logo -->",
       "<a href=\"#\" class=\"rss\"> </a>",
       "<nav>",
       "<ul>"});
  static const std::array<MenuItem, 8> menu = {{
      {"titek.php", "Измерения"_w, "/", "/titek.php"},
      {"tstek.php", "Текущие сигналы"_w, "/tstek.php", ""},
      {"reg.php", "Журнал"_w, "/reg.php", ""},
      {"arch.php", "Архив измерений"_w, "/arch.php", ""},
      {"mb.php", "ModBus", "/mb.php", ""},
      {"cli.php", "МЭК-104"_w, "/cli.php", ""},
      {"help.html", "Помощь"_w, "", ""},
      {"index-7.html", "О программе"_w, "", ""},
  }};
  for (const auto& item : menu) {
    // On the HMI, four of the eight items remain: arch.php, cli.php, help.html and index-7.html.
    if (hmi && !HmiServes(item.href)) continue;
    // The titek.php item is current for both "/" and "/titek.php". A document "/reg.php" marks
    // only the reg.php item.
    const bool current =
        !document.empty() && (document == item.current_a || document == item.current_b);
    lines.push_back("<li><a href=\"" + std::string(item.href) + "\"" +
                    (current ? " class=\"current\"" : "") + ">" + item.caption + "</a></li>");
  }
  lines.insert(lines.end(),
               {"</ul>", "</nav>", "</div>", "</header>", "<section id=\"main-banner\">",
                "<div class=\"container_12\">", "<!-- .banner -->", "<section id=\"content\">"});
}

// The document does not change the footer; only the site does.
void WriteSitePageFooter(std::string_view /*document*/, Lines& lines, FrameSite site) {
  lines.insert(lines.end(),
               {"</div>", "</section>", "</section>", "<!-- footer -->", "<footer>",
                "<div class=\"container_12\">", "<div class=\"indent\">", "<nav>", "<ul>"});
  static const std::array<std::pair<std::string_view, std::string>, 6> menu = {{
      {"titek.php", "Текущие измерения"_w},
      {"tstek.php", "Текущие сигналы"_w},
      {"reg.php", "Журнал"_w},
      {"arch.php", "Архив измерений"_w},
      {"help.html", "Помощь"_w},
      {"index-7.html", "О программе"_w},
  }};
  // The configuration site lists all six links; the HMI keeps arch.php, help.html and
  // index-7.html.
  for (const auto& [href, caption] : menu)
    if (site == FrameSite::kConfiguration || HmiServes(href))
      lines.push_back("<li><a href=\"" + std::string(href) + "\">" + caption + "</a></li>");
  lines.insert(lines.end(),
               {"</ul>", "</nav>", "<div>", "<div class=\"vlinks\">brovane gateway</div>",
                "<div class=\"v\">configuration and diagnostics</div></div>", "</div>", "</div>",
                "</footer>", "</body>", "</html>"});
}

std::string TableRow(int64_t row_index, const std::vector<std::string>& cells) {
  // An even index gets "odd", so row 0 is the first odd row counting from one. Index 3 gives
  // "even".
  std::string row = row_index % 2 == 0 ? "<tr class=\"odd\" >" : "<tr class=\"even\" >";
  for (const auto& c : cells) row += "<td>" + c + "</td>";
  row += "</tr>";
  return row;
}

// Sizes the output first, so that appending never regrows it. Every line, the last one included,
// ends with a line feed: {"a","b"} gives "a\nb\n".
std::string JoinLines(const Lines& lines) {
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace web
