#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/site_frame.h"

// The JSON feeds of the HMI. Each appends Windows-1251 lines; every text
// from a variable, a file or a peer is escaped, so a feed is valid JSON
// whatever the values hold.

namespace web {

bool FeedScheme(std::string_view name, Lines& out);
void FeedAll(std::string_view name, Lines& out);
void FeedGetval(std::string_view name, std::string_view query, Lines& out);
void FeedPerem(std::string_view name, std::string_view query, Lines& out);
void FeedChart(std::string_view name, std::string_view query, Lines& out);
void FeedAnalog(std::string_view name, std::string_view query, Lines& out);
void FeedReg(std::string_view name, std::string_view query, Lines& out);
void FeedAlarms(std::string_view name, std::string_view query, Lines& out);

// Values of one key repeated in a query ("val[]=", "rh[]="), each decoded
// by QueryValue once the "&" are left out; at most 101.
std::vector<std::string> ParseRepeatedKey(std::string_view query, std::string_view key);
// Column titles of an archive header line.
std::vector<std::string> ArchiveHeaderTitles(std::string_view line);
// A title as an object key: a leading digit becomes "n", punctuation "_".
std::string MakeJsonKey(std::string_view title);

}  // namespace web
