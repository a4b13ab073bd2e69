/*
 * Declares three connection page writers that share one signature: each takes a page kind and a
 * query and appends HTML lines to lines.
 */
#pragma once

#include <string_view>

#include "web/site_frame.h"

// Bodies of the connection pages.

namespace web {

void WriteIecClientsPage(std::string_view kind, std::string_view query, Lines& lines);
void WriteModbusClientsPage(std::string_view kind, std::string_view query, Lines& lines);
void DisconnectModbusClients(std::string_view kind, std::string_view query, Lines& lines);

}  // namespace web
