#include "core/project_reader.h"

#include "core/project_file.h"
#include "core/service_log.h"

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

int32_t OrDefault(int32_t value, int32_t fallback) {
  return value < kIecParamMin ? fallback : value;
}

}  // namespace

int32_t ProjectReader::KeptCount(int32_t count, int32_t room, std::string_view what) {
  if (count <= 0) return 0;
  if (count <= room) return count;
  WriteLog("main.gpr: " + std::to_string(count) + " " + std::string(what) + ", room for " +
               std::to_string(room) + "; the rest are skipped",
           kServiceLogName);
  return room;
}

std::vector<std::string> ProjectReader::ReadCommaList(size_t room, std::string_view what) {
  std::vector<std::string> items = in_.ReadCommaTextLine(room + 1);
  if (items.size() > room) {
    items.pop_back();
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
  SkipLeadingLists();
  ReadVariables();
  SkipOpcServersAndAlarmTypes();
}

void ProjectReader::SkipLeadingLists() {
  SkipEntries(in_.ReadIntLine(), [&] { in_.ReadText(); });
  SkipEntries(in_.ReadIntLine(), [&] {
    if (in_.ReadText().empty()) return;
    in_.ReadIntLine();
    in_.ReadText();
  });
  SkipTexts(4);
  SkipEntries(in_.ReadIntLine(), [&] {  // serial-port records
    SkipTexts(3);
    for (int i = 0; i < kPortRecordNumbers; ++i) in_.ReadInt();
    in_.EndRow();
    in_.ReadIntLine();
  });
  SkipEntries(in_.ReadIntLine(), [&] { SkipTexts(5); });  // five-text records
}

void ProjectReader::ReadVariables() {
  variables_ = in_.ReadIntLine();
  PeremCount = KeptCount(variables_, kPeremCapacity, "variables");
  ForEntries(variables_, PeremCount, [&](int32_t i) { ReadVariable(Variable(i)); });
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
  alarm_types_ = in_.ReadIntLine();
  SkipEntries(alarm_types_, [&] {
    SkipTexts(3);
    SkipIntLines(2);
    in_.ReadText();
    SkipIntLines(4);
  });
}

// ---- Settings ---------------------------------------------------------------

bool ProjectReader::ReadSettings() {
  ReadRtuPort1AndStation();
  ReadMappingTables();
  ReadServersAndObjects();
  SkipUnusedSettings();
  ReadVariableFlags();
  ReadWebArchiveAndIecWindow();
  ReadTsCommandsAndClients();
  SkipArraysAndReports();
  return in_.ReadText() == kBlockMarker;
}

void ProjectReader::ReadRtuPort1AndStation() {
  RtuPort1Device = in_.ReadText();
  RtuPort1Baud = in_.ReadText();
  in_.ReadText();
  RtuPort1Parity = in_.ReadText();
  StationAddress = in_.ReadIntLine();
  in_.ReadBoolLine();
  RtuPort1On = in_.ReadBoolLine();
}

void ProjectReader::ReadMappingTables() {
  coils_ = in_.ReadIntLine();
  MBConnCoilCount = SizeList(MBConnCoil, coils_, kProjectListRoom, "coil mapping entries");
  ts_ = in_.ReadIntLine();
  MBConnTSCount = SizeList(MBConnTS, ts_, kProjectListRoom, "TS mapping entries");
  tit_ = in_.ReadIntLine();
  MBConnTITCount = SizeList(MBConnTIT, tit_, kProjectListRoom, "TIT mapping entries");

  for (int32_t i = 1; i <= PeremCount; ++i) {
    Perem[i].SlaveAddress = -1;
    Perem[i].SlaveTable = stNone;
  }

  TMBConnections spare;
  ForEntries(coils_, MBConnCoilCount, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnCoil, MBConnCoilCount, i, spare);
    e.Name = in_.ReadText();
    e.Address = in_.ReadIntLine();
  });
  ForEntries(ts_, MBConnTSCount, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnTS, MBConnTSCount, i, spare);
    e.Name = in_.ReadText();
    e.Address = in_.ReadIntLine();
  });
  ForEntries(tit_, MBConnTITCount, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnTIT, MBConnTITCount, i, spare);
    e.Name = in_.ReadText();
    e.Address = in_.ReadIntLine();
    e.Format = in_.ReadIntLine();
  });
  ForEntries(variables_, PeremCount, [&](int32_t i) { Variable(i).RusName = in_.ReadText(); });
}

void ProjectReader::ReadServersAndObjects() {
  MBTcpOn1 = in_.ReadBoolLine();
  MBTcpPort1 = in_.ReadIntLine();
  SkipEntries(in_.ReadIntLine(), [&] { SkipTexts(2); });  // jump names
  in_.ReadIntLine();
  in_.ReadText();
  IecOn = in_.ReadBoolLine();
  IecPort = in_.ReadIntLine();
  ForEntries(variables_, PeremCount, [&](int32_t i) {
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
  SkipIntLines(5);
  SkipIntLines(4);
  in_.ReadText();
  SkipIntLines(3);
}

void ProjectReader::ReadVariableFlags() {
  ForEntries(variables_, PeremCount, [&](int32_t i) {
    Tx2& v = Variable(i);
    v.Discrete = in_.ReadBoolLine();
    v.LogEvents = in_.ReadBoolLine();
    v.WriteHistory = in_.ReadBoolLine();
    v.Archive = in_.ReadBoolLine();
    v.ExtraInt[kExtraInt14] = in_.ReadIntLine();
    v.ExtraInt[kExtraInt15] = in_.ReadIntLine();
  });
  ObjectContextOn = in_.ReadBoolLine();
  SkipEntries(alarm_types_, [&] {
    in_.ReadText();
    in_.ReadBoolLine();
  });
}

void ProjectReader::ReadWebArchiveAndIecWindow() {
  WebServOn = in_.ReadBoolLine();
  WebServPort = in_.ReadIntLine();
  ArchivePeriodUnit = in_.ReadIntLine();
  ArchivePeriod = in_.ReadIntLine();
  IecW = in_.ReadIntLine();
  IecK = in_.ReadIntLine();
  IecW = OrDefault(IecW, kDefaultIecW);
  IecK = OrDefault(IecK, kDefaultIecK);
  SkipTexts(2);
}

void ProjectReader::ReadTsCommandsAndClients() {
  TMBConnections spare;
  ForEntries(ts_, MBConnTSCount, [&](int32_t i) {
    Slot(MBConnTS, MBConnTSCount, i, spare).TuAddress = in_.ReadIntLine();
  });
  in_.ReadBoolLine();
  IpFilterOn = in_.ReadBoolLine();
  const int32_t clients = in_.ReadIntLine();
  RazrIPCount = KeptCount(clients, kRazrIPCapacity, "allowed clients");
  TRazr_IP spare_client;
  ForEntries(clients, RazrIPCount, [&](int32_t i) {
    TRazr_IP& c = i <= RazrIPCount ? RazrIP[static_cast<size_t>(i)] : spare_client;
    c.IP = in_.ReadText();
    c.Note = in_.ReadText();
  });
  ForEntries(ts_, MBConnTSCount, [&](int32_t i) {
    TMBConnections& e = Slot(MBConnTS, MBConnTSCount, i, spare);
    e.IecType = in_.ReadIntLine();
    e.Name2 = in_.ReadText();
  });
  IecTsNoTime = in_.ReadBoolLine();
}

void ProjectReader::SkipArraysAndReports() {
  SkipEntries(in_.ReadIntLine(), [&] {  // data arrays
    SkipTexts(2);
    in_.ReadIntLine();
  });
  SkipEntries(in_.ReadIntLine(), [&] {  // reports with their grids
    SkipTexts(2);
    const int32_t rows = in_.ReadIntLine();
    const int32_t cols = in_.ReadIntLine();
    in_.ReadText();
    if (cols <= 0) return;
    SkipEntries(rows, [&] { SkipEntries(cols, [&] { in_.ReadText(); }); });
  });
}

// ---- The marked block -------------------------------------------------------

void ProjectReader::ReadMarkedBlock() {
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
  ForEntries(variables_, PeremCount, [&](int32_t i) {
    Tx2& v = Variable(i);
    v.SlaveAddress = in_.ReadIntLine();
    v.SlaveTable = in_.ReadIntLine();
    v.PairSecond = in_.ReadIntLine();
    v.RegFormat = in_.ReadIntLine();
    if (v.RegFormat == rfUInt16) v.RegFormat = rfInt16;
    v.IecType = in_.ReadIntLine();
  });
}

void ProjectReader::ReadPortsAndLinks() {
  RtuPort2On = in_.ReadBoolLine();
  RtuPort2Device = in_.ReadText();
  RtuPort2Baud = in_.ReadIntLine();
  RtuPort2Parity = in_.ReadText();
  MBTcpOn2 = in_.ReadBoolLine();
  MBTcpRtu1 = in_.ReadBoolLine();
  MBTcpRtu2 = in_.ReadBoolLine();
  MBTcpPort2 = in_.ReadIntLine();
  Link1Enabled = in_.ReadBoolLine();
  Link2Enabled = in_.ReadBoolLine();
  Link1Host = in_.ReadText();
  Link2Host = in_.ReadText();
  Link1Port = in_.ReadIntLine();
  Link2Port = in_.ReadIntLine();
  Link3Enabled = in_.ReadBoolLine();
  Link3Host = in_.ReadText();
  Link3Port = in_.ReadIntLine();
}

void ProjectReader::ReadSchemes() {
  schemes_ = in_.ReadIntLine();
  SchemeCount = SizeList(Schemes, schemes_, kProjectListRoom, "scheme pages");
  TList_schemes spare;
  ForEntries(schemes_, SchemeCount, [&](int32_t i) {
    TList_schemes& s = Slot(Schemes, SchemeCount, i, spare);
    s.Name = in_.ReadText();
    s.Title = in_.ReadText();
    in_.ReadText();
    in_.ReadIntLine();
  });
  WebServMainOn = in_.ReadBoolLine();
  WebServMainPort = in_.ReadIntLine();
  ForEntries(schemes_, SchemeCount, [&](int32_t i) {
    Slot(Schemes, SchemeCount, i, spare).Svg = ReadCommaList(kSchemeLinesRoom, "scheme lines");
    SkipIntLines(2);
  });
  ForEntries(variables_, PeremCount,
             [&](int32_t i) { Variable(i).ControlMode = in_.ReadIntLine(); });
  ForEntries(variables_, PeremCount,
             [&](int32_t i) { Variable(i).ExtraFlag2 = in_.ReadBoolLine(); });
}

void ProjectReader::ReadUserPages() {
  pages_ = in_.ReadIntLine();
  UserSchemeCount = SizeList(UserSchemes, pages_, kProjectListRoom, "extra menu pages");
  TList_users_schemes spare;
  ForEntries(pages_, UserSchemeCount, [&](int32_t i) {
    TList_users_schemes& p = Slot(UserSchemes, UserSchemeCount, i, spare);
    p.Name = in_.ReadText();
    p.Title = in_.ReadText();  // replaced by the fourth value
    p.PageType = in_.ReadIntLine();
    p.Title = in_.ReadText();
    SkipIntLines(2);
  });
}

void ProjectReader::SkipScriptsAndConnections() {
  scripts_ = in_.ReadIntLine();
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
  ForEntries(pages_, UserSchemeCount, [&](int32_t i) {
    Slot(UserSchemes, UserSchemeCount, i, spare).Hidden = in_.ReadBoolLine();
  });
}

void ProjectReader::ReadUsersAndLimits() {
  users_ = in_.ReadIntLine();
  WebUserCount = SizeList(WebUsers, users_, kProjectListRoom, "HMI users");
  TUsers_prof spare;
  ForEntries(users_, WebUserCount, [&](int32_t i) {
    TUsers_prof& u = Slot(WebUsers, WebUserCount, i, spare);
    u.Name = in_.ReadText();
    u.Password = in_.ReadText();
    u.FullName = in_.ReadText();
    u.Pages = ReadCommaList(kUserPagesRoom, "pages of a user");
    u.CanControl = in_.ReadBoolLine();
  });
  ForEntries(variables_, PeremCount, [&](int32_t i) {
    Tx2& v = Variable(i);
    v.UpperAlarmLimit = in_.ReadRealLine();
    v.UpperWarningLimit = in_.ReadRealLine();
    v.LowerAlarmLimit = in_.ReadRealLine();
    v.LowerWarningLimit = in_.ReadRealLine();
    v.DiscreteImportance = in_.ReadIntLine();
  });
  ForEntries(users_, WebUserCount, [&](int32_t i) {
    Slot(WebUsers, WebUserCount, i, spare).CanKvitir = in_.ReadBoolLine();
  });
}

void ProjectReader::ReadSchemeRules() {
  TList_schemes spare;
  ForEntries(schemes_, SchemeCount,
             [&](int32_t i) { Slot(Schemes, SchemeCount, i, spare).Hidden = in_.ReadBoolLine(); });
  ForEntries(schemes_, SchemeCount, [&](int32_t i) {
    TList_schemes& s = Slot(Schemes, SchemeCount, i, spare);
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
  OpcUaServerEnabled = in_.ReadBoolLine();
  OpcUaServerWritable = in_.ReadBoolLine();
  OpcUaNoAnonymous = in_.ReadBoolLine();
  OpcUaServerPort = in_.ReadIntLine();
  OpcUaServerUser = in_.ReadText();
  OpcUaServerPassword = in_.ReadText();
  in_.ReadBoolLine();
  in_.ReadIntLine();
  SkipEntries(in_.ReadIntLine(), [&] {  // scripts of the second kind
    SkipTexts(2);
    in_.ReadText();  // a string list
    SkipIntLines(2);
    in_.ReadText();
  });
  ua_clients_ = in_.ReadIntLine();
  OpcUaClientCount =
      SizeList(OPCUA_clienst_drivers, ua_clients_, kProjectListRoom, "OPC UA client connections");
  TOPCUA_clienst_drivers spare;
  ForEntries(ua_clients_, OpcUaClientCount, [&](int32_t i) {
    TOPCUA_clienst_drivers& c = Slot(OPCUA_clienst_drivers, OpcUaClientCount, i, spare);
    c.Name = in_.ReadText();
    c.ServerUrl = in_.ReadText();
    c.User = in_.ReadText();
    c.Password = in_.ReadText();
    c.AnonymousLogin = in_.ReadBoolLine();
    in_.ReadIntLine();
  });
}

void ProjectReader::ReadIecTimersAndTail() {
  TMBConnections spare;
  ForEntries(tit_, MBConnTITCount, [&](int32_t i) {
    Slot(MBConnTIT, MBConnTITCount, i, spare).TuAddress = in_.ReadIntLine();
  });
  IecT0 = in_.ReadIntLine();
  IecT1 = in_.ReadIntLine();
  IecT2 = in_.ReadIntLine();
  IecT3 = in_.ReadIntLine();
  IecT0 = OrDefault(IecT0, kDefaultIecT0);
  IecT1 = OrDefault(IecT1, kDefaultIecT1);
  IecT2 = OrDefault(IecT2, kDefaultIecT2);
  IecT3 = OrDefault(IecT3, kDefaultIecT3);
  IecLogOn = in_.ReadBoolLine();
  IecHexLog = in_.ReadBoolLine();
  IecTitNoTime = in_.ReadBoolLine();
  TList_schemes spare_scheme;
  ForEntries(schemes_, SchemeCount, [&](int32_t i) {
    std::string background = in_.ReadText();
    if (background.empty() || background == "0") background = kDefaultBackground;
    Slot(Schemes, SchemeCount, i, spare_scheme).Background = std::move(background);
  });
  WebPassword = in_.ReadText();
  ForEntries(ts_, MBConnTSCount, [&](int32_t i) {
    Slot(MBConnTS, MBConnTSCount, i, spare).NoIec = in_.ReadBoolLine();
  });
  ForEntries(tit_, MBConnTITCount, [&](int32_t i) {
    Slot(MBConnTIT, MBConnTITCount, i, spare).NoIec = in_.ReadBoolLine();
  });
  SkipEntries(ua_clients_, [&] { in_.ReadIntLine(); });
}

}  // namespace core::project_file
