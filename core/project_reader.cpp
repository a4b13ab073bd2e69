/*
 * Reads the project file's values in the order the file stores them. In load mode the values go
 * into the variable table and the global tables and settings; in check mode the read only finds
 * where reading would stop, and no overflow line is logged. ReadHeaderAndLists covers everything
 * up to the alarm types. ReadToTheEnd reads the settings, then the marked block when the marker
 * follows, and turns a failure or an early end of the file into a ProjectFileStop. Counts read
 * early are kept in members because later sections hold one entry per item of those lists.
 */
#include "core/project_reader.h"

#include "core/project_file.h"
#include "core/service_log.h"
#include "platform/errors.h"

namespace core::project_file {

namespace {

constexpr std::string_view kBlockMarker = "RevUruri";
constexpr std::string_view kDefaultBackground = "#FFFFFF";

// Per-variable numbers of the first line: 8 kept integers, the publish mode,
// 5 more kept integers and 3 kept reals.
constexpr int kLeadingExtraInts = 8;
constexpr int kTrailingExtraIntsFirst = 9;
constexpr int kTrailingExtraIntsLast = 13;
constexpr int kExtraReals = 3;
constexpr int kExtraStrs = 3;
constexpr int kExtraInt14 = 14;
constexpr int kExtraInt15 = 15;
constexpr int kExtraInt16 = 16;
constexpr int32_t kKindMax = 255;

// The numbers of one serial-port record line that nothing uses.
constexpr int kPortRecordNumbers = 13;

// IEC-104 parameters below this are taken as unset and replaced.
constexpr int32_t kIecParamMin = 2;
constexpr int32_t kDefaultIecW = 8;
constexpr int32_t kDefaultIecK = 12;
constexpr int32_t kDefaultIecT0 = 30;
constexpr int32_t kDefaultIecT1 = 15;
constexpr int32_t kDefaultIecT2 = 10;
constexpr int32_t kDefaultIecT3 = 20;

// 0 or 1 give the fallback, and 2 or more stay as read. The same rule serves the window sizes and
// the four timers.
int32_t OrDefault(int32_t value, int32_t fallback) {
  return value < kIecParamMin ? fallback : value;
}

}  // namespace

// Clamps a list's count to its room: 0 for a zero or negative count, the count itself up to room,
// else room. Only a load logs the overflow; 15005 variables against 15000 give 15000 and one
// service-log line.
int32_t ProjectReader::KeptCount(int32_t count, int32_t room, std::string_view what) {
  if (count <= 0) return 0;
  if (count <= room) return count;
  if (!load_) return room;
  WriteLog("main.gpr: " + std::to_string(count) + " " + std::string(what) + ", room for " +
               std::to_string(room) + "; the rest are skipped",
           kServiceLogName);
  return room;
}

std::vector<std::string> ProjectReader::ReadCommaList(size_t room, std::string_view what) {
  // Asking for one item more than the room lets an over-long line show itself. That extra item is
  // then dropped, so at most room items come back.
  std::vector<std::string> items = in_.ReadCommaTextLine(room + 1);
  if (items.size() > room) {
    items.pop_back();
    if (!load_) return items;
    // The reader has already moved past the list's line, hence the minus one.
    WriteLog("main.gpr line " + std::to_string(in_.LineNumber() - 1) + ": more than " +
                 std::to_string(room) + " " + std::string(what) + "; the rest are skipped",
             kServiceLogName);
  }
  return items;
}

void ProjectReader::SkipTexts(int n) {
  for (int i = 0; i < n; ++i) in_.ReadText();
}

void ProjectReader::SkipIntLines(int n) {
  for (int i = 0; i < n; ++i) in_.ReadIntLine();
}

// ---- Header and lists -------------------------------------------------------

void ProjectReader::ReadHeaderAndLists() {
  // The three steps follow the file's layout; changing their order shifts every value read after
  // them.
  SkipLeadingLists();
  ReadVariables();
  SkipOpcServersAndAlarmTypes();
}

void ProjectReader::SkipLeadingLists() {
  // In this list an entry whose first text is empty ends there, without its number line and second
  // text.
  SkipEntries(in_.ReadIntLine(), [&] { in_.ReadText(); });
  SkipEntries(in_.ReadIntLine(), [&] {
    if (in_.ReadText().empty()) return;
    in_.ReadIntLine();
    in_.ReadText();
  });
  SkipTexts(4);
  SkipEntries(in_.ReadIntLine(), [&] {  // serial-port records
    SkipTexts(3);
    // Thirteen numbers sit on one row closed by EndRow, and one more number line ends the record.
    for (int i = 0; i < kPortRecordNumbers; ++i) in_.ReadInt();
    in_.EndRow();
    in_.ReadIntLine();
  });
  SkipEntries(in_.ReadIntLine(), [&] { SkipTexts(5); });  // five-text records
}

void ProjectReader::ReadVariables() {
  variables_ = in_.ReadIntLine();
  // The total is kept beside the kept count because each later per-variable section still holds
  // one entry per variable in the file. Entries beyond the room are read and dropped, so the
  // values after them stay in place.
  variables_kept_ = KeptCount(variables_, kPeremCapacity, "variables");
  Put(PeremCount, variables_kept_);
  ForEntries(variables_, variables_kept_, [&](int32_t i) { ReadVariable(Variable(i)); });
}

void ProjectReader::ReadVariable(Tx2& v) {
  // The per-variable lock lives in the record itself.
  v.PublishMode = pmBoth;
  for (int k = 1; k <= kLeadingExtraInts; ++k) v.ExtraInt[k] = in_.ReadInt();
  const int32_t publish_mode = in_.ReadInt();
  for (int k = kTrailingExtraIntsFirst; k <= kTrailingExtraIntsLast; ++k)
    v.ExtraInt[k] = in_.ReadInt();
  for (int k = 1; k <= kExtraReals; ++k) v.ExtraReal[k] = in_.ReadReal();
  in_.EndRow();
  // Only 0..3 are modes; 7 or -1 become pmBoth.
  v.PublishMode = publish_mode >= pmBoth && publish_mode <= pmNone ? publish_mode : int32_t{pmBoth};

  v.Value.Set(in_.ReadText());
  const int32_t flag1 = in_.ReadIntLine();
  if (flag1 == 1 || flag1 == 0) v.ExtraFlag1 = flag1 == 1;  // other numbers leave it as it was
  v.Fon.Color = in_.ReadIntLine();
  v.Fon.Size = in_.ReadIntLine();
  v.Fon.Name = in_.ReadText();
  v.Source = in_.ReadText();
  v.Item = in_.ReadText();
  v.Key = in_.ReadText();
  v.Formula = v.Key;  // key and formula are one file value
  v.Fon.Style = in_.ReadInt();
  v.ExtraInt[kExtraInt16] = in_.ReadInt();
  // Style, ExtraInt16 and the kind share one row.
  const int32_t kind = in_.ReadInt();
  in_.EndRow();
  // A kind is one byte; a number beyond it is no kind at all and acts as plain.
  v.Kind = kind >= 0 && kind <= kKindMax ? static_cast<uint8_t>(kind) : uint8_t{pkPlain};
  v.Namespace = in_.ReadText();
  v.Name = in_.ReadText();
  for (int k = 1; k <= kExtraStrs; ++k) v.ExtraStr[k] = in_.ReadText();
  v.Script = in_.ReadText();
}

void ProjectReader::SkipOpcServersAndAlarmTypes() {
  in_.ReadInt();
  in_.ReadInt();
  // The third number of this four-number row counts the records after the next text, each a text,
  // an integer line and a real line.
  const int32_t k = in_.ReadInt();
  in_.ReadInt();
  in_.EndRow();
  in_.ReadText();
  SkipEntries(k, [&] {
    in_.ReadText();
    in_.ReadIntLine();
    in_.ReadRealLine();
  });
  in_.ReadText();
  SkipEntries(in_.ReadIntLine(), [&] {  // OPC server records
    SkipTexts(2);
    in_.ReadIntLine();
    in_.ReadText();
  });
  // Kept because ReadVariableFlags later skips one name and flag per alarm type.
  alarm_types_ = in_.ReadIntLine();
  SkipEntries(alarm_types_, [&] {
    SkipTexts(3);
    SkipIntLines(2);
    in_.ReadText();
    SkipIntLines(4);
  });
}

// ---- Settings ---------------------------------------------------------------

std::optional<ProjectFileStop> ProjectReader::ReadToTheEnd() {
  std::optional<ProjectFileStop> stop;
  try {
    // A wrong marker is not thrown. The settings stay read, the marked block is left out, and the
    // stop names the marker's line.
    if (ReadSettings())
      ReadMarkedBlock();
    else
      stop = ProjectFileStop{marker_line_, std::string(kStopNoMarker)};
  } catch (const platform::ConvertError&) {
    // Both a non-number and any other failure name the line the reader had reached.
    stop = ProjectFileStop{in_.LineNumber(), std::string(kStopNotANumber)};
  } catch (...) {
    stop = ProjectFileStop{in_.LineNumber(), std::string(kStopUnreadable)};
  }
  // The end of the file came first: everything after it read as 0 or empty.
  if (in_.RanOut()) return ProjectFileStop{in_.RanOutLine(), std::string(kStopFileEnds)};
  return stop;
}

bool ProjectReader::ReadSettings() {
  ReadRtuPort1AndStation();
  ReadMappingTables();
  ReadServersAndObjects();
  SkipUnusedSettings();
  ReadVariableFlags();
  ReadWebArchiveAndIecWindow();
  ReadTsCommandsAndClients();
  SkipArraysAndReports();
  // Noted before the read, so a wrong marker is reported at its own line.
  marker_line_ = in_.LineNumber();
  return in_.ReadText() == kBlockMarker;
}

void ProjectReader::ReadRtuPort1AndStation() {
  Put(RtuPort1Device, in_.ReadText());
  Put(RtuPort1Baud, in_.ReadText());
  // Read and dropped, as is the bool line after the station address.
  in_.ReadText();
  Put(RtuPort1Parity, in_.ReadText());
  Put(StationAddress, in_.ReadIntLine());
  in_.ReadBoolLine();
  Put(RtuPort1On, in_.ReadBoolLine());
}

void ProjectReader::ReadMappingTables() {
  coils_ = in_.ReadIntLine();
  coils_kept_ = SizeList(MBConnCoil, coils_, kProjectListRoom, "coil mapping entries");
  Put(MBConnCoilCount, coils_kept_);
  ts_ = in_.ReadIntLine();
  ts_kept_ = SizeList(MBConnTS, ts_, kProjectListRoom, "TS mapping entries");
  Put(MBConnTSCount, ts_kept_);
  tit_ = in_.ReadIntLine();
  tit_kept_ = SizeList(MBConnTIT, tit_, kProjectListRoom, "TIT mapping entries");
  Put(MBConnTITCount, tit_kept_);

  // Cleared here because only the marked block sets them. When the marker is missing, each kept
  // variable stays unbound rather than keeping an older binding.
  for (int32_t i = 1; i <= variables_kept_; ++i) {
    Variable(i).SlaveAddress = -1;
    Variable(i).SlaveTable = stNone;
  }

  TMBConnections spare;
  ForEntries(coils_, coils_kept_, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnCoil, coils_kept_, i, spare);
    e.Name = in_.ReadText();
    e.Address = in_.ReadIntLine();
  });
  ForEntries(ts_, ts_kept_, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnTS, ts_kept_, i, spare);
    e.Name = in_.ReadText();
    e.Address = in_.ReadIntLine();
  });
  ForEntries(tit_, tit_kept_, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnTIT, tit_kept_, i, spare);
    e.Name = in_.ReadText();
    e.Address = in_.ReadIntLine();
    e.Format = in_.ReadIntLine();
  });
  // Display names come here, one per variable in file order, after the three mapping tables.
  ForEntries(variables_, variables_kept_, [&](int32_t i) { Variable(i).RusName = in_.ReadText(); });
}

void ProjectReader::ReadServersAndObjects() {
  Put(MBTcpOn1, in_.ReadBoolLine());
  Put(MBTcpPort1, in_.ReadIntLine());
  SkipEntries(in_.ReadIntLine(), [&] { SkipTexts(2); });  // jump names
  // A number line and a text between the jump names and the IEC-104 switch are dropped.
  in_.ReadIntLine();
  in_.ReadText();
  Put(IecOn, in_.ReadBoolLine());
  Put(IecPort, in_.ReadIntLine());
  // The object title read here starts each variable's journal line.
  ForEntries(variables_, variables_kept_, [&](int32_t i) {
    Tx2& v = Variable(i);
    v.ObjectTitle = in_.ReadText();
    v.ObjectCode = in_.ReadText();
    v.ObjectExtra = in_.ReadText();
  });
}

void ProjectReader::SkipUnusedSettings() {
  SkipEntries(in_.ReadIntLine(), [&] {  // the second user list
    SkipTexts(4);
    in_.ReadIntLine();
  });
  // Nine number lines, a text and three more number lines, none of them used.
  SkipIntLines(5);
  SkipIntLines(4);
  in_.ReadText();
  SkipIntLines(3);
}

void ProjectReader::ReadVariableFlags() {
  ForEntries(variables_, variables_kept_, [&](int32_t i) {
    Tx2& v = Variable(i);
    v.Discrete = in_.ReadBoolLine();
    v.LogEvents = in_.ReadBoolLine();
    v.WriteHistory = in_.ReadBoolLine();
    v.Archive = in_.ReadBoolLine();
    // Four flags and two kept integers make six lines per variable.
    v.ExtraInt[kExtraInt14] = in_.ReadIntLine();
    v.ExtraInt[kExtraInt15] = in_.ReadIntLine();
  });
  Put(ObjectContextOn, in_.ReadBoolLine());
  // One name and one flag per alarm type counted in the header, all dropped.
  SkipEntries(alarm_types_, [&] {
    in_.ReadText();
    in_.ReadBoolLine();
  });
}

void ProjectReader::ReadWebArchiveAndIecWindow() {
  Put(WebServOn, in_.ReadBoolLine());
  Put(WebServPort, in_.ReadIntLine());
  Put(ArchivePeriodUnit, in_.ReadIntLine());
  Put(ArchivePeriod, in_.ReadIntLine());
  // Each is stored as read, and replaced only once both are in.
  const int32_t w = in_.ReadIntLine();
  Put(IecW, w);
  const int32_t k = in_.ReadIntLine();
  Put(IecK, k);
  // A file with w = 0 and k = 12 ends with IecW 8 and IecK 12.
  Put(IecW, OrDefault(w, kDefaultIecW));
  Put(IecK, OrDefault(k, kDefaultIecK));
  SkipTexts(2);
}

void ProjectReader::ReadTsCommandsAndClients() {
  TMBConnections spare;
  // Command addresses of the TS entries, one line each, in mapping-table order.
  ForEntries(ts_, ts_kept_,
             [&](int32_t i) { Slot(MBConnTS, ts_kept_, i, spare).TuAddress = in_.ReadIntLine(); });
  in_.ReadBoolLine();
  Put(IpFilterOn, in_.ReadBoolLine());
  const int32_t clients = in_.ReadIntLine();
  // Allowed clients have their own capacity, kRazrIPCapacity, rather than the common list room.
  clients_kept_ = KeptCount(clients, kRazrIPCapacity, "allowed clients");
  Put(RazrIPCount, clients_kept_);
  TRazr_IP spare_client;
  ForEntries(clients, clients_kept_, [&](int32_t i) {
    TRazr_IP& c = Slot(RazrIP, clients_kept_, i, spare_client);
    c.IP = in_.ReadText();
    c.Note = in_.ReadText();
  });
  // A second pass over the TS entries adds each one's IEC-104 type and second name.
  ForEntries(ts_, ts_kept_, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnTS, ts_kept_, i, spare);
    e.IecType = in_.ReadIntLine();
    e.Name2 = in_.ReadText();
  });
  Put(IecTsNoTime, in_.ReadBoolLine());
}

void ProjectReader::SkipArraysAndReports() {
  SkipEntries(in_.ReadIntLine(), [&] {  // data arrays
    SkipTexts(2);
    in_.ReadIntLine();
  });
  SkipEntries(in_.ReadIntLine(), [&] {  // reports with their grids
    SkipTexts(2);
    // A report's grid is rows times cols texts, so 3 by 4 is 12. With no columns nothing follows,
    // whatever the row count.
    const int32_t rows = in_.ReadIntLine();
    const int32_t cols = in_.ReadIntLine();
    in_.ReadText();
    if (cols <= 0) return;
    SkipEntries(rows, [&] { SkipEntries(cols, [&] { in_.ReadText(); }); });
  });
}

// ---- The marked block -------------------------------------------------------

void ProjectReader::ReadMarkedBlock() {
  // These steps read per-item sections of lists counted earlier, so they rely on the counts kept
  // by the header and settings steps.
  ReadSlaveBindings();
  ReadPortsAndLinks();
  ReadSchemes();
  ReadUserPages();
  SkipScriptsAndConnections();
  ReadUsersAndLimits();
  ReadSchemeRules();
  ReadOpcUa();
  ReadIecTimersAndTail();
}

void ProjectReader::ReadSlaveBindings() {
  ForEntries(variables_, variables_kept_, [&](int32_t i) {
    Tx2& v = Variable(i);
    v.SlaveAddress = in_.ReadIntLine();
    v.SlaveTable = in_.ReadIntLine();
    v.PairSecond = in_.ReadIntLine();
    v.RegFormat = in_.ReadIntLine();
    // A format of 0 is taken as signed 16-bit, so rfUInt16 never comes from the file.
    if (v.RegFormat == rfUInt16) v.RegFormat = rfInt16;
    v.IecType = in_.ReadIntLine();
  });
}

void ProjectReader::ReadPortsAndLinks() {
  Put(RtuPort2On, in_.ReadBoolLine());
  Put(RtuPort2Device, in_.ReadText());
  Put(RtuPort2Baud, in_.ReadIntLine());
  Put(RtuPort2Parity, in_.ReadText());
  Put(MBTcpOn2, in_.ReadBoolLine());
  Put(MBTcpRtu1, in_.ReadBoolLine());
  Put(MBTcpRtu2, in_.ReadBoolLine());
  Put(MBTcpPort2, in_.ReadIntLine());
  Put(Link1Enabled, in_.ReadBoolLine());
  Put(Link2Enabled, in_.ReadBoolLine());
  Put(Link1Host, in_.ReadText());
  Put(Link2Host, in_.ReadText());
  Put(Link1Port, in_.ReadIntLine());
  Put(Link2Port, in_.ReadIntLine());
  Put(Link3Enabled, in_.ReadBoolLine());
  Put(Link3Host, in_.ReadText());
  Put(Link3Port, in_.ReadIntLine());
}

void ProjectReader::ReadSchemes() {
  schemes_ = in_.ReadIntLine();
  schemes_kept_ = SizeList(Schemes, schemes_, kProjectListRoom, "scheme pages");
  Put(SchemeCount, schemes_kept_);
  TList_schemes spare;
  ForEntries(schemes_, schemes_kept_, [&](int32_t i) {
    TList_schemes& s = Slot(Schemes, schemes_kept_, i, spare);
    s.Name = in_.ReadText();
    s.Title = in_.ReadText();
    // The third text and a number line of each scheme are dropped.
    in_.ReadText();
    in_.ReadIntLine();
  });
  Put(WebServMainOn, in_.ReadBoolLine());
  Put(WebServMainPort, in_.ReadIntLine());
  ForEntries(schemes_, schemes_kept_, [&](int32_t i) {
    // In the second pass, each scheme's drawing comes as one comma list capped at
    // kSchemeLinesRoom, followed by two unused number lines.
    Slot(Schemes, schemes_kept_, i, spare).Svg = ReadCommaList(kSchemeLinesRoom, "scheme lines");
    SkipIntLines(2);
  });
  // Control mode and ExtraFlag2 come as two separate passes over all variables, not as one pass
  // with two lines each.
  ForEntries(variables_, variables_kept_,
             [&](int32_t i) { Variable(i).ControlMode = in_.ReadIntLine(); });
  ForEntries(variables_, variables_kept_,
             [&](int32_t i) { Variable(i).ExtraFlag2 = in_.ReadBoolLine(); });
}

void ProjectReader::ReadUserPages() {
  pages_ = in_.ReadIntLine();
  pages_kept_ = SizeList(UserSchemes, pages_, kProjectListRoom, "extra menu pages");
  Put(UserSchemeCount, pages_kept_);
  TList_users_schemes spare;
  ForEntries(pages_, pages_kept_, [&](int32_t i) {
    TList_users_schemes& p = Slot(UserSchemes, pages_kept_, i, spare);
    p.Name = in_.ReadText();
    p.Title = in_.ReadText();  // replaced by the fourth value
    p.PageType = in_.ReadIntLine();
    p.Title = in_.ReadText();
    SkipIntLines(2);
  });
}

void ProjectReader::SkipScriptsAndConnections() {
  scripts_ = in_.ReadIntLine();
  // The script count is kept because one more text per script follows the database connections.
  SkipEntries(scripts_, [&] {
    SkipTexts(2);
    in_.ReadText();  // a string list
    SkipIntLines(2);
  });
  SkipEntries(in_.ReadIntLine(), [&] {  // database connections
    SkipTexts(2);
    in_.ReadText();  // a string list
    SkipIntLines(2);
    in_.ReadText();
  });
  SkipEntries(scripts_, [&] { in_.ReadText(); });
  TList_users_schemes spare;
  // Hidden flags of the extra menu pages counted in ReadUserPages.
  ForEntries(pages_, pages_kept_, [&](int32_t i) {
    Slot(UserSchemes, pages_kept_, i, spare).Hidden = in_.ReadBoolLine();
  });
}

void ProjectReader::ReadUsersAndLimits() {
  users_ = in_.ReadIntLine();
  users_kept_ = SizeList(WebUsers, users_, kProjectListRoom, "HMI users");
  Put(WebUserCount, users_kept_);
  TUsers_prof spare;
  ForEntries(users_, users_kept_, [&](int32_t i) {
    TUsers_prof& u = Slot(WebUsers, users_kept_, i, spare);
    u.Name = in_.ReadText();
    u.Password = in_.ReadText();
    u.FullName = in_.ReadText();
    // The pages the user may not open, capped at kUserPagesRoom.
    u.Pages = ReadCommaList(kUserPagesRoom, "pages of a user");
    u.CanControl = in_.ReadBoolLine();
  });
  // Four limits and the discrete importance, five lines per variable, sit between the user records
  // and one more flag per user.
  ForEntries(variables_, variables_kept_, [&](int32_t i) {
    Tx2& v = Variable(i);
    v.UpperAlarmLimit = in_.ReadRealLine();
    v.UpperWarningLimit = in_.ReadRealLine();
    v.LowerAlarmLimit = in_.ReadRealLine();
    v.LowerWarningLimit = in_.ReadRealLine();
    v.DiscreteImportance = in_.ReadIntLine();
  });
  ForEntries(users_, users_kept_, [&](int32_t i) {
    Slot(WebUsers, users_kept_, i, spare).CanKvitir = in_.ReadBoolLine();
  });
}

void ProjectReader::ReadSchemeRules() {
  TList_schemes spare;
  ForEntries(schemes_, schemes_kept_, [&](int32_t i) {
    Slot(Schemes, schemes_kept_, i, spare).Hidden = in_.ReadBoolLine();
  });
  ForEntries(schemes_, schemes_kept_, [&](int32_t i) {
    TList_schemes& s = Slot(Schemes, schemes_kept_, i, spare);
    // Each scheme carries its own rule count, capped separately at kProjectListRoom; s.PrimCount
    // is the kept number.
    const int32_t rules = in_.ReadIntLine();
    s.PrimCount = SizeList(s.Prims, rules, kProjectListRoom, "rules of one scheme page");
    Tchange_gr_prim spare_rule;
    ForEntries(rules, s.PrimCount, [&](int32_t r) {
      Tchange_gr_prim& p = Slot(s.Prims, s.PrimCount, r, spare_rule);
      p.ElementId = in_.ReadText();
      p.Property = in_.ReadText();
      p.Method = in_.ReadText();
      p.Prefix = in_.ReadText();
      p.Expression = in_.ReadText();
      p.ValueFormat = in_.ReadIntLine();
    });
  });
}

void ProjectReader::ReadOpcUa() {
  Put(OpcUaServerEnabled, in_.ReadBoolLine());
  Put(OpcUaServerWritable, in_.ReadBoolLine());
  Put(OpcUaNoAnonymous, in_.ReadBoolLine());
  Put(OpcUaServerPort, in_.ReadIntLine());
  Put(OpcUaServerUser, in_.ReadText());
  Put(OpcUaServerPassword, in_.ReadText());
  // An unused flag and an unused number follow the server settings.
  in_.ReadBoolLine();
  in_.ReadIntLine();
  SkipEntries(in_.ReadIntLine(), [&] {  // scripts of the second kind
    SkipTexts(2);
    in_.ReadText();  // a string list
    SkipIntLines(2);
    in_.ReadText();
  });
  ua_clients_ = in_.ReadIntLine();
  ua_clients_kept_ =
      SizeList(OPCUA_clienst_drivers, ua_clients_, kProjectListRoom, "OPC UA client connections");
  Put(OpcUaClientCount, ua_clients_kept_);
  TOPCUA_clienst_drivers spare;
  ForEntries(ua_clients_, ua_clients_kept_, [&](int32_t i) {
    TOPCUA_clienst_drivers& c = Slot(OPCUA_clienst_drivers, ua_clients_kept_, i, spare);
    c.Name = in_.ReadText();
    c.ServerUrl = in_.ReadText();
    c.User = in_.ReadText();
    c.Password = in_.ReadText();
    c.AnonymousLogin = in_.ReadBoolLine();
    // A number line closes each connection record unread.
    in_.ReadIntLine();
  });
}

void ProjectReader::ReadIecTimersAndTail() {
  TMBConnections spare;
  ForEntries(tit_, tit_kept_, [&](int32_t i) {
    Slot(MBConnTIT, tit_kept_, i, spare).TuAddress = in_.ReadIntLine();
  });
  // Each is stored as read, and replaced only once all four are in.
  const int32_t t0 = in_.ReadIntLine();
  Put(IecT0, t0);
  const int32_t t1 = in_.ReadIntLine();
  Put(IecT1, t1);
  const int32_t t2 = in_.ReadIntLine();
  Put(IecT2, t2);
  const int32_t t3 = in_.ReadIntLine();
  Put(IecT3, t3);
  // Timers read as 0, 15, 1, 25 end as 30, 15, 10, 25.
  Put(IecT0, OrDefault(t0, kDefaultIecT0));
  Put(IecT1, OrDefault(t1, kDefaultIecT1));
  Put(IecT2, OrDefault(t2, kDefaultIecT2));
  Put(IecT3, OrDefault(t3, kDefaultIecT3));
  Put(IecLogOn, in_.ReadBoolLine());
  Put(IecHexLog, in_.ReadBoolLine());
  Put(IecTitNoTime, in_.ReadBoolLine());
  TList_schemes spare_scheme;
  ForEntries(schemes_, schemes_kept_, [&](int32_t i) {
    std::string background = in_.ReadText();
    // An empty background or "0" becomes kDefaultBackground.
    if (background.empty() || background == "0") background = kDefaultBackground;
    Slot(Schemes, schemes_kept_, i, spare_scheme).Background = std::move(background);
  });
  Put(WebPassword, in_.ReadText());
  ForEntries(ts_, ts_kept_,
             [&](int32_t i) { Slot(MBConnTS, ts_kept_, i, spare).NoIec = in_.ReadBoolLine(); });
  ForEntries(tit_, tit_kept_,
             [&](int32_t i) { Slot(MBConnTIT, tit_kept_, i, spare).NoIec = in_.ReadBoolLine(); });
  // One number per OPC UA client connection, counted by the file's total including any past the
  // room, ends the values this reader reads.
  SkipEntries(ua_clients_, [&] { in_.ReadIntLine(); });
}

}  // namespace core::project_file
