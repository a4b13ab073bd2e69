#include "web/connection_pages.h"

#include <string>

#include "core/service_log.h"
#include "modbus_slave/modbus_slave.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "web/html_escape.h"

namespace web {

namespace {

// A slot is listed only once it has received after this date (31.12.1899).
constexpr double kFirstListedReceive = 1.0;

void OpenTableSection(Lines& lines) {
  lines.insert(lines.end(), {"</div>", "</section>", "<section class=\"row-2\">",
                             "<div class=\"container_12\">"});
}

void WriteSlotTable(int32_t server, const std::string& head, Lines& lines) {
  lines.emplace_back("<table>");
  lines.push_back(head);
  const auto slots = modbus_slave::ConnectionSlots(server);
  for (size_t n = 0; n < slots.size(); ++n) {
    const auto& s = slots[n];
    if (!(s.LastReceive > kFirstListedReceive)) continue;
    const int64_t index = static_cast<int64_t>(n) + 1;
    lines.push_back(TableRow(
        index, {std::to_string(index), HtmlEscape(s.RemoteAddress), std::to_string(s.RemotePort),
                LogTimeStamp(platform::FromOleDate(s.LastReceive)), HtmlEscape(s.Read_Packet),
                HtmlEscape(s.Write_Packet)}));
  }
  lines.emplace_back("</table>");
}

void WriteLiveTable(int32_t server, Lines& lines) {
  lines.emplace_back("<table>");
  lines.push_back("<tr><th>№</th><th>PeerIP</th><th>PeerPort</th><th>Соединение</th></tr>"_w);
  const auto peers = modbus_slave::LiveConnections(server);
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    lines.push_back(TableRow(static_cast<int64_t>(i),
                             {std::to_string(i), HtmlEscape(p.PeerIp), std::to_string(p.PeerPort),
                              p.Connected ? "Да"_w : "Нет"_w}));
  }
  lines.emplace_back("</table>");
}

}  // namespace

void WriteIecClientsPage(std::string_view /*kind*/, std::string_view /*query*/, Lines& lines) {
  OpenTableSection(lines);
  lines.emplace_back("<table>");
  lines.push_back(
      "<tr><th>№</th><th>RemoteAddress</th><th>RemotePort</th><th>Соединение</th><th>isConnect</th>"
      "<th>flag</th><th>Connected</th><th>прим.</th></tr>"_w);
  // The IEC-104 station joins this page when it is built into the service;
  // without it the links table has only its head row.
  lines.emplace_back("</table>");
}

void WriteModbusClientsPage(std::string_view /*kind*/, std::string_view /*query*/, Lines& lines) {
  OpenTableSection(lines);
  lines.push_back("<p>Порт 1</p>"_w);
  WriteSlotTable(1,
                 "<tr><th>№</th><th>RemoteAddress</th><th>RemotePort</th><th>Последний прием</th>"
                 "<th>Read Packet</th><th>Write Packet</th></tr>"_w,
                 lines);
  WriteLiveTable(1, lines);
  lines.push_back("<p>Порт 2</p>"_w);
  WriteSlotTable(2,
                 "<tr><th>№</th><th>RemoteAddress</th><th>RemotePort</th><th>Последний прием</th>"
                 "<th>Read_Packet</th><th>Write_Packet</th></tr>"_w,
                 lines);
  WriteLiveTable(2, lines);
}

void DisconnectModbusClients(std::string_view /*kind*/, std::string_view /*query*/, Lines& lines) {
  try {
    lines.emplace_back("    start  ");
    modbus_slave::DisconnectConnections(
        1,
        [&](int32_t, int32_t read_timeout_ms) {
          lines.push_back("    ReadTimeout =  " + std::to_string(read_timeout_ms));
        },
        [&](int32_t index) { lines.push_back("    deleted  " + std::to_string(index)); });
  } catch (...) {
    lines.emplace_back("    errr ");
  }
}

}  // namespace web
