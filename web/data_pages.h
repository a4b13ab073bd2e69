#pragma once

#include <string>
#include <string_view>

#include "web/site_frame.h"

// Bodies of the values, journal, archive and alarm pages.

namespace web {

void WriteCurrentValuesPage(std::string_view kind, std::string_view query, Lines& lines);
void WriteJournalPage(std::string_view kind, std::string_view query, Lines& lines);
void WriteArchivePage(std::string_view kind, std::string_view query, Lines& lines);
void WriteAlarmTablePage(std::string_view kind, std::string_view query, Lines& lines);

// A number text in fixed point with two decimals; any other text unchanged.
std::string NumberDisplay(const std::string& text);

}  // namespace web
