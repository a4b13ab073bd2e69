/*
 * Writes the HTML table lines for the site's connection pages. These cover Modbus TCP slots and
 * live peers on two ports, IEC-104 station links, clients and peers, and a Modbus disconnect
 * action. All data comes through the Queries() table of callbacks. Any callback may be empty, in
 * which case its table is written with headers only, or, for the IEC page, left out. Peer-supplied
 * text goes through HtmlEscape before it enters a row; numbers and timestamps are formatted
 * directly.
 */
#include "web/connection_pages.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/connection_queries.h"
#include "core/service_log.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "web/html_escape.h"

namespace connection_queries = core::connection_queries;
using core::LogTimeStamp;

namespace web {

namespace {

using connection_queries::Queries;

// A slot is listed only once it has received after this date (31.12.1899).
constexpr double kFirstListedReceive = 1.0;

void OpenTableSection(Lines& lines) {
  // Closes a div and a section, then opens a "row-2" section with its container. Each page's
  // tables follow inside that container.
  lines.insert(lines.end(), {"</div>", "</section>", "<section class=\"row-2\">",
                             "<div class=\"container_12\">"});
}

// The caller passes in the header row because the two ports' headers differ in their column
// spelling.
void WriteSlotTable(int32_t server, const std::string& head, Lines& lines) {
  lines.emplace_back("<table>");
  lines.push_back(head);
  const auto& query = Queries().ModbusSlots;
  const auto slots = query ? query(server) : std::vector<connection_queries::TcpSlotInfo>{};
  for (size_t n = 0; n < slots.size(); ++n) {
    const auto& s = slots[n];
    // Written as a negated comparison, so a NaN receive time is skipped along with times at or
    // before the cutoff.
    if (!(s.LastReceive > kFirstListedReceive)) continue;
    // Rows keep the slot's position, counted from 1, so skipped slots leave gaps. With only slots
    // 0 and 2 received, the rows are numbered 1 and 3.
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
  const auto& query = Queries().ModbusPeers;
  const auto peers = query ? query(server) : std::vector<connection_queries::TcpPeerInfo>{};
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    // Unlike the slot table, live peers are numbered from 0 and none are skipped.
    lines.push_back(TableRow(static_cast<int64_t>(i),
                             {std::to_string(i), HtmlEscape(p.PeerIp), std::to_string(p.PeerPort),
                              p.Connected ? "Да"_w : "Нет"_w}));
  }
  lines.emplace_back("</table>");
}

// The station always has this many links, whether or not a connection is
// attached to them.
constexpr int32_t kIecLinkCount = 14;
// "name: address" of a record with neither name nor address is ": ".
constexpr size_t kShortestListedClient = 5;

std::string YesNo(bool yes) {
  return yes ? "Есть"_w : "Нет"_w;
}

void WriteIecLinkRows(const std::vector<connection_queries::IecLinkInfo>& links,
                      const std::vector<std::string>& flags, Lines& lines) {
  // Exactly 14 rows are always written. Link i is found by its Link field, not by its position. If
  // only Link 3 is reported, row 3 shows that link's address and the other rows show "nil" in the
  // address, port and socket columns.
  for (int32_t i = 0; i < kIecLinkCount; ++i) {
    const auto link =
        std::find_if(links.begin(), links.end(),
                     [i](const connection_queries::IecLinkInfo& l) { return l.Link == i; });
    const bool attached = link != links.end();
    // A link that is not attached is reported as not connected, and this value fills two columns.
    const bool connected = attached && link->Connected;
    const std::string flag =
        static_cast<size_t>(i) < flags.size() ? flags[static_cast<size_t>(i)] : "";
    lines.push_back(TableRow(i, {std::to_string(i), attached ? HtmlEscape(link->PeerIp) : "nil",
                                 attached ? std::to_string(link->PeerPort) : "nil",
                                 attached ? YesNo(link->SocketConnected) : "nil", YesNo(connected),
                                 HtmlEscape(flag), YesNo(connected), "-"}));
  }
}

void WriteIecClientTable(const std::vector<connection_queries::IecClientInfo>& clients,
                         Lines& lines) {
  lines.emplace_back("<table>");
  lines.push_back("<tr><th>№</th><th>Имя</th></tr>"_w);
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string text = clients[i].Name + ": " + clients[i].Ip;
    // A name and address shorter than three characters together are skipped. For example, Name ""
    // with Ip "1.2" gives ": 1.2", which is five characters and is listed. Numbering follows the
    // client's position plus 1, so skipped clients leave gaps.
    if (text.size() < kShortestListedClient) continue;
    const auto index = static_cast<int64_t>(i);
    lines.push_back(TableRow(index, {std::to_string(index + 1), HtmlEscape(text)}));
  }
  lines.emplace_back("</table>");
}

void WriteIecPeerTable(const std::vector<connection_queries::TcpPeerInfo>& peers, Lines& lines) {
  lines.emplace_back("<table>");
  lines.push_back("<tr><th>№</th><th>PeerIP</th><th>PeerPort</th><th>Connected</th></tr>"_w);
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    lines.push_back(TableRow(static_cast<int64_t>(i),
                             {std::to_string(i), HtmlEscape(p.PeerIp), std::to_string(p.PeerPort),
                              p.Connected ? "Yes" : "No"}));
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
  const auto& q = Queries();
  // The link table's header row is written even when there is no station. The table is then closed
  // empty, and the client and peer tables are omitted.
  if (!q.IecStationExists || !q.IecStationExists()) {
    lines.emplace_back("</table>");
    return;
  }
  WriteIecLinkRows(q.IecLinks ? q.IecLinks() : std::vector<connection_queries::IecLinkInfo>{},
                   q.IecLinkFlags ? q.IecLinkFlags() : std::vector<std::string>{}, lines);
  lines.emplace_back("</table>");
  WriteIecClientTable(
      q.IecClients ? q.IecClients() : std::vector<connection_queries::IecClientInfo>{}, lines);
  WriteIecPeerTable(q.IecPeers ? q.IecPeers() : std::vector<connection_queries::TcpPeerInfo>{},
                    lines);
}

void WriteModbusClientsPage(std::string_view /*kind*/, std::string_view /*query*/, Lines& lines) {
  OpenTableSection(lines);
  // Each port gets its slot table first, then its live-peer table.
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
    // "start" is written before anything else, so it appears even when the disconnect callback is
    // absent. If the callback throws, "errr" is appended after the lines already written.
    lines.emplace_back("    start  ");
    const auto& disconnect = Queries().DisconnectModbus;
    if (!disconnect) return;
    // Only server 1 is disconnected. The first callback ignores its first argument and lists each
    // read time-out. The second lists each deleted index.
    disconnect(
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
