#pragma once

#include <string>
#include <string_view>
#include <vector>

// The head and footer shared by the configuration site's HTML pages.

namespace web {

using Lines = std::vector<std::string>;

void WriteSitePageHead(std::string_view document, Lines& lines);
void WriteSitePageFooter(std::string_view document, Lines& lines);

// A table row on one line: odd/even class by the row index, then the cells.
std::string TableRow(int64_t row_index, const std::vector<std::string>& cells);

// The lines joined, each ended by one line feed.
std::string JoinLines(const Lines& lines);

}  // namespace web
