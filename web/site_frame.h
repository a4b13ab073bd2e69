#pragma once

#include <string>
#include <string_view>
#include <vector>

// The head and footer shared by the configuration site's HTML pages.

namespace web {

using Lines = std::vector<std::string>;

// The site that serves the page. The HMI serves only a few of the pages of
// the configuration site's menu; its frame links to those only.
enum class FrameSite { kConfiguration, kHmi };

void WriteSitePageHead(std::string_view document, Lines& lines,
                       FrameSite site = FrameSite::kConfiguration);
void WriteSitePageFooter(std::string_view document, Lines& lines,
                         FrameSite site = FrameSite::kConfiguration);

// A table row on one line: odd/even class by the row index, then the cells.
std::string TableRow(int64_t row_index, const std::vector<std::string>& cells);

// The lines joined, each ended by one line feed.
std::string JoinLines(const Lines& lines);

}  // namespace web
