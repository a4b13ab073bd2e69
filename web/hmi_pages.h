#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/site_frame.h"

// The HMI page of a mimic scheme: head with the page script, dialogs and
// menu, the prepared drawing, and the closing tags. Texts in Windows-1251.

namespace web {

// The scheme number of a page document (without its leading "/"): 1 for the
// start page, 0 for a document that names no scheme.
int32_t FindSchemePage(std::string_view document);
// The caption of the scheme a page names; empty when none.
std::string SchemeCaption(std::string_view page);

void WriteSchemePageHead(std::string_view page, int32_t user, int32_t scheme_number, Lines& lines);
void WriteSchemeSvg(std::string_view page, Lines& lines);
void WritePageTail(Lines& lines);

// Whether the user (1..WebUserCount; any other index is no user) may open
// the page.
bool UserMayOpenPage(std::string_view page, int32_t user);

}  // namespace web
