/*
 * Builds the text lines of a project file from a ProjectDesc, and turns core's globals back into
 * one. BuildProject writes rows in ascending order through Writer, tagging each line with its row
 * so that ProjectLines can cut, replace or remove lines of one row; Text then joins them into file
 * text. CaptureLoadedProject copies core's one-based tables (with their counts) and the settings
 * list into a ProjectDesc. DescribeProject renders any ProjectDesc as name=value lines, so a built
 * description and a captured one can be compared as text.
 */
#include "tests/support/project_builder.h"

#include <sstream>
#include <stdexcept>

#include "platform/number_text.h"

using core::MBConnCoil;
using core::MBConnCoilCount;
using core::MBConnTIT;
using core::MBConnTITCount;
using core::MBConnTS;
using core::MBConnTSCount;
using core::OPCUA_clienst_drivers;
using core::OpcUaClientCount;
using core::Perem;
using core::PeremCount;
using core::RazrIP;
using core::RazrIPCount;
using core::rfInt16;
using core::SchemeCount;
using core::Schemes;
using core::Tchange_gr_prim;
using core::TList_schemes;
using core::TList_users_schemes;
using core::TMBConnections;
using core::TOPCUA_clienst_drivers;
using core::TRazr_IP;
using core::TUsers_prof;
using core::Tx2Config;
using core::UserSchemeCount;
using core::UserSchemes;
using core::WebUserCount;
using core::WebUsers;

namespace testing_support {

namespace {

std::string Num(int64_t v) {
  return std::to_string(v);
}
std::string RealText(double v) {
  return platform::FormatNumber(v);
}
std::string Bool(bool v) {
  return v ? "1" : "0";
}

// A string list in comma-text form: quoted when an item needs it.
std::string CommaText(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    // An item is quoted when it is empty or holds a control character, a space, a comma or a
    // double quote; inside the quotes, each double quote is doubled.
    bool quote = item.empty();
    for (const char c : item)
      if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') quote = true;
    if (!quote) {
      out += item;
      continue;
    }
    // For example, the items abc, x,y, an empty item and q"t give abc,"x,y","","q""t".
    out += '"';
    for (const char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Collects ProjectLine values. Row sets the row number given to every line written after it, until
// the next Row, and every call returns the writer so calls can be chained.
class Writer {
 public:
  Writer& Row(int row) {
    row_ = row;
    return *this;
  }
  Writer& Line(std::string text) {
    lines_.push_back({row_, std::move(text)});
    return *this;
  }
  Writer& Int(int64_t v) { return Line(Num(v)); }
  Writer& Real(double v) { return Line(RealText(v)); }
  Writer& Flag(bool v) { return Line(Bool(v)); }
  // Texts(3, "port") writes port-1, port-2 and port-3 as three lines.
  Writer& Texts(int n, const std::string& prefix) {
    for (int i = 1; i <= n; ++i) Line(prefix + "-" + Num(i));
    return *this;
  }
  std::vector<ProjectLine> Take() { return std::move(lines_); }

 private:
  int row_ = 0;
  std::vector<ProjectLine> lines_;
};

// Writes sixteen lines per variable, in file order. The first line holds ExtraInt 1 to 8,
// PublishMode, ExtraInt 9 to 13 and ExtraReal 1 to 3, separated by single spaces; the extras are
// indexed from 1.
void WriteVariable(Writer& w, const VarDesc& var) {
  const Tx2Config& v = var.cfg;
  std::string first;
  for (int k = 1; k <= 8; ++k) first += Num(v.ExtraInt[k]) + " ";
  first += Num(v.PublishMode) + " ";
  for (int k = 9; k <= 13; ++k) first += Num(v.ExtraInt[k]) + " ";
  first +=
      RealText(v.ExtraReal[1]) + " " + RealText(v.ExtraReal[2]) + " " + RealText(v.ExtraReal[3]);
  w.Line(first);
  w.Line(var.value);
  w.Flag(v.ExtraFlag1);
  w.Int(v.Fon.Color);
  w.Int(v.Fon.Size);
  w.Line(v.Fon.Name);
  w.Line(v.Source);
  w.Line(v.Item);
  w.Line(v.Key);
  w.Line(Num(v.Fon.Style) + " " + Num(v.ExtraInt[16]) + " " + Num(v.Kind));
  w.Line(v.Namespace);
  w.Line(v.Name);
  for (int k = 1; k <= 3; ++k) w.Line(v.ExtraStr[k]);
  w.Line(v.Script);
}

// Covers rows 1 to 19. Each list the description does not model gets unused_entries filler records
// of fixed text after its count. The variables' count and records are rows 10 and 11.
void WriteHeaderAndLists(Writer& w, const ProjectDesc& d) {
  const int n = d.unused_entries;
  w.Row(1).Int(n);
  w.Row(2).Texts(n, "head");
  w.Row(3).Int(n);
  w.Row(4);
  for (int i = 0; i < n; ++i) w.Line("rec").Int(i).Line("rec-text");
  w.Row(5).Texts(4, "title");
  w.Row(6).Int(n);
  w.Row(7);
  for (int i = 0; i < n; ++i) w.Texts(3, "port").Line("1 2 3 4 5 6 7 8 9 10 11 12 13").Int(14);
  w.Row(8).Int(n);
  w.Row(9);
  for (int i = 0; i < n; ++i) w.Texts(5, "ce");
  w.Row(10).Int(static_cast<int64_t>(d.vars.size()));
  w.Row(11);
  for (const auto& v : d.vars) WriteVariable(w, v);
  w.Row(12).Line("0 0 " + Num(n) + " 0");
  w.Row(13).Line("group");
  w.Row(14);
  for (int i = 0; i < n; ++i) w.Line("k").Int(i).Real(0.5);
  w.Row(15).Line("after-k");
  w.Row(16).Int(n);
  w.Row(17);
  for (int i = 0; i < n; ++i) w.Line("opc").Line("prog").Int(i).Line("host");
  w.Row(18).Int(n);
  w.Row(19);
  for (int i = 0; i < n; ++i) {
    w.Texts(3, "alarm");
    w.Int(1).Int(2);
    w.Line("colour");
    w.Int(3).Int(4).Int(5).Int(6);
  }
}

// Covers rows 20 to 59: the settings, the coil, ts and tit tables, and per-variable columns in
// separate rows (29, 35 and 42), each written in the order of d.vars.
void WriteSettings(Writer& w, const ProjectDesc& d) {
  const ProjectSettings& s = d.settings;
  const int n = d.unused_entries;
  w.Row(20).Line(s.RtuPort1Device).Line(s.RtuPort1Baud).Line("8").Line(s.RtuPort1Parity);
  w.Row(21).Int(s.StationAddress);
  w.Row(22).Flag(false);
  w.Row(23).Flag(s.RtuPort1On);
  w.Row(24).Int(static_cast<int64_t>(d.coils.size())).Int(static_cast<int64_t>(d.ts.size()));
  // The tit count stays tagged as row 24, so row 24 has three lines and no line carries row 25.
  w.Int(static_cast<int64_t>(d.tit.size()));
  w.Row(26);
  for (const auto& e : d.coils) w.Line(e.Name).Int(e.Address);
  w.Row(27);
  for (const auto& e : d.ts) w.Line(e.Name).Int(e.Address);
  w.Row(28);
  for (const auto& e : d.tit) w.Line(e.Name).Int(e.Address).Int(e.Format);
  w.Row(29);
  for (const auto& v : d.vars) w.Line(v.cfg.RusName);
  w.Row(30).Flag(s.MBTcpOn1).Int(s.MBTcpPort1);
  w.Row(31).Int(n);
  w.Row(32);
  for (int i = 0; i < n; ++i) w.Texts(2, "goto");
  w.Row(33).Int(0).Line("unused");
  w.Row(34).Flag(s.IecOn).Int(s.IecPort);
  w.Row(35);
  for (const auto& v : d.vars)
    w.Line(v.cfg.ObjectTitle).Line(v.cfg.ObjectCode).Line(v.cfg.ObjectExtra);
  w.Row(36).Int(n);
  w.Row(37);
  for (int i = 0; i < n; ++i) w.Texts(4, "user").Int(i);
  w.Row(38).Flag(false).Int(1).Int(2).Int(3).Int(4);
  w.Row(39).Flag(false).Flag(false).Int(5).Int(6);
  w.Row(40).Line("unused");
  w.Row(41).Int(7).Int(8).Int(9);
  w.Row(42);
  for (const auto& v : d.vars) {
    w.Flag(v.cfg.Discrete).Flag(v.cfg.LogEvents).Flag(v.cfg.WriteHistory);
    w.Flag(v.cfg.Archive).Int(v.cfg.ExtraInt[14]).Int(v.cfg.ExtraInt[15]);
  }
  w.Row(43).Flag(s.ObjectContextOn);
  w.Row(44);
  for (int i = 0; i < n; ++i) w.Line("alarm-type").Flag(true);
  w.Row(45).Flag(s.WebServOn).Int(s.WebServPort);
  w.Row(46).Int(s.ArchivePeriodUnit).Int(s.ArchivePeriod);
  w.Row(47).Int(s.IecW).Int(s.IecK);
  w.Row(48).Texts(2, "unused");
  w.Row(49);
  // Row 49 holds one TuAddress per ts, in the same order as row 27's names and addresses; rows 54
  // and 96 add further ts columns in that order.
  for (const auto& e : d.ts) w.Int(e.TuAddress);
  w.Row(50).Flag(false);
  w.Row(51).Flag(s.IpFilterOn);
  w.Row(52).Int(static_cast<int64_t>(d.clients.size()));
  w.Row(53);
  for (const auto& c : d.clients) w.Line(c.IP).Line(c.Note);
  w.Row(54);
  for (const auto& e : d.ts) w.Int(e.IecType).Line(e.Name2);
  w.Row(55).Flag(s.IecTsNoTime);
  w.Row(56).Int(n);
  w.Row(57);
  for (int i = 0; i < n; ++i) w.Texts(2, "array").Int(i);
  w.Row(58).Int(n);
  w.Row(59);
  for (int i = 0; i < n; ++i) w.Texts(2, "report").Int(2).Int(3).Line("x").Texts(6, "cell");
}

// Covers rows 61 to 98, written only after the marker line. They hold per-variable columns (61,
// 70, 71 and 82), the second serial port and Modbus TCP settings, the links, schemes and their
// rules, pages, users, the OPC UA server and clients, and the IEC timers.
void WriteMarkedBlock(Writer& w, const ProjectDesc& d) {
  const ProjectSettings& s = d.settings;
  const int n = d.unused_entries;
  w.Row(61);
  for (const auto& v : d.vars) {
    w.Int(v.cfg.SlaveAddress).Int(v.cfg.SlaveTable).Int(v.cfg.PairSecond);
    w.Int(v.cfg.RegFormat).Int(v.cfg.IecType);
  }
  w.Row(62).Flag(s.RtuPort2On).Line(s.RtuPort2Device).Int(s.RtuPort2Baud);
  w.Line(s.RtuPort2Parity);
  w.Row(63).Flag(s.MBTcpOn2).Flag(s.MBTcpRtu1).Flag(s.MBTcpRtu2).Int(s.MBTcpPort2);
  w.Row(64).Flag(s.Link1Enabled).Flag(s.Link2Enabled).Line(s.Link1Host);
  w.Line(s.Link2Host).Int(s.Link1Port).Int(s.Link2Port);
  w.Row(65).Flag(s.Link3Enabled).Line(s.Link3Host).Int(s.Link3Port);
  w.Row(66).Int(static_cast<int64_t>(d.schemes.size()));
  w.Row(67);
  for (const auto& sc : d.schemes) w.Line(sc.Name).Line(sc.Title).Line("unused").Int(0);
  w.Row(68).Flag(s.WebServMainOn).Int(s.WebServMainPort);
  w.Row(69);
  // The Svg list goes out as one line of comma text, quoted as CommaText requires.
  for (const auto& sc : d.schemes) w.Line(CommaText(sc.Svg)).Int(1).Int(2);
  w.Row(70);
  for (const auto& v : d.vars) w.Int(v.cfg.ControlMode);
  w.Row(71);
  for (const auto& v : d.vars) w.Flag(v.cfg.ExtraFlag2);
  w.Row(72).Int(static_cast<int64_t>(d.pages.size()));
  w.Row(73);
  for (const auto& p : d.pages)
    w.Line(p.Name).Line("replaced").Int(p.PageType).Line(p.Title).Int(0).Int(0);
  w.Row(74).Int(n);
  w.Row(75);
  for (int i = 0; i < n; ++i) w.Texts(2, "script").Line("a,b").Int(1).Int(2);
  w.Row(76).Int(n);
  w.Row(77);
  for (int i = 0; i < n; ++i) w.Texts(2, "db").Line("c,d").Int(1).Int(2).Line("dsn");
  w.Row(78);
  for (int i = 0; i < n; ++i) w.Line("script-tail");
  w.Row(79);
  for (const auto& p : d.pages) w.Flag(p.Hidden);
  w.Row(80).Int(static_cast<int64_t>(d.users.size()));
  w.Row(81);
  // Each user's pages go out as comma text; CanKvitir comes later, in row 83, as one flag per
  // user.
  for (const auto& u : d.users)
    w.Line(u.Name).Line(u.Password).Line(u.FullName).Line(CommaText(u.Pages)).Flag(u.CanControl);
  w.Row(82);
  for (const auto& v : d.vars) {
    w.Real(v.cfg.UpperAlarmLimit).Real(v.cfg.UpperWarningLimit);
    w.Real(v.cfg.LowerAlarmLimit).Real(v.cfg.LowerWarningLimit);
    w.Int(v.cfg.DiscreteImportance);
  }
  w.Row(83);
  for (const auto& u : d.users) w.Flag(u.CanKvitir);
  w.Row(84);
  for (const auto& sc : d.schemes) w.Flag(sc.Hidden);
  w.Row(85);
  for (const auto& sc : d.schemes) {
    // Each scheme's rules are preceded by their count, so the length of row 85 varies with the
    // schemes.
    w.Int(static_cast<int64_t>(sc.Prims.size()));
    for (const auto& p : sc.Prims) {
      w.Line(p.ElementId).Line(p.Property).Line(p.Method).Line(p.Prefix);
      w.Line(p.Expression).Int(p.ValueFormat);
    }
  }
  w.Row(86).Flag(s.OpcUaServerEnabled).Flag(s.OpcUaServerWritable);
  w.Flag(s.OpcUaNoAnonymous).Int(s.OpcUaServerPort).Line(s.OpcUaServerUser);
  w.Line(s.OpcUaServerPassword).Flag(false).Int(0);
  w.Row(87).Int(n);
  w.Row(88);
  for (int i = 0; i < n; ++i) w.Texts(2, "lua").Line("e,f").Int(1).Int(2).Line("g");
  w.Row(89).Int(static_cast<int64_t>(d.ua_clients.size()));
  w.Row(90);
  for (const auto& c : d.ua_clients)
    w.Line(c.Name).Line(c.ServerUrl).Line(c.User).Line(c.Password).Flag(c.AnonymousLogin).Int(0);
  w.Row(91);
  for (const auto& e : d.tit) w.Int(e.TuAddress);
  w.Row(92).Int(s.IecT0).Int(s.IecT1).Int(s.IecT2).Int(s.IecT3);
  w.Row(93).Flag(s.IecLogOn).Flag(s.IecHexLog).Flag(s.IecTitNoTime);
  w.Row(94);
  for (const auto& sc : d.schemes) w.Line(sc.Background);
  w.Row(95).Line(s.WebPassword);
  w.Row(96);
  for (const auto& e : d.ts) w.Flag(e.NoIec);
  w.Row(97);
  for (const auto& e : d.tit) w.Flag(e.NoIec);
  w.Row(98);
  for (size_t i = 0; i < d.ua_clients.size(); ++i) w.Int(0);
}

}  // namespace

// Every line, the last one included, is followed by eol: the lines a and b with "\r\n" give
// "a\r\nb\r\n".
std::string ProjectLines::Text(std::string_view eol) const {
  std::string out;
  for (const auto& line : lines_) {
    out += line.text;
    out += eol;
  }
  return out;
}

size_t ProjectLines::FirstLineOf(int row) const {
  // Relies on the lines being in ascending row order, as Writer emits them. A row with no lines
  // gives the index of the next row's first line, or size() when no later row exists.
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].row >= row) return i;
  return lines_.size();
}

ProjectLines ProjectLines::CutBefore(int row) const {
  // Keeps the lines of every row below row, as if the file ended there; CutBefore(61) keeps
  // everything up to and including the row 60 marker.
  const size_t end = FirstLineOf(row);
  return ProjectLines({lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(end)});
}

ProjectLines& ProjectLines::Replace(int row, size_t nth, std::string text) {
  const size_t at = FirstLineOf(row) + nth;
  // The row check catches an nth past the end of the row, and a row with no lines, because
  // FirstLineOf then points into a later row.
  if (at >= lines_.size() || lines_[at].row != row)
    throw std::out_of_range("row " + std::to_string(row) + " has no line " + std::to_string(nth));
  lines_[at].text = std::move(text);
  return *this;
}

ProjectLines& ProjectLines::Remove(int row, size_t nth, size_t count) {
  const size_t at = FirstLineOf(row) + nth;
  // Checking only the last of the count lines is enough because rows are ascending: if that line
  // is in row, so is every line between.
  if (at + count > lines_.size() || lines_[at + count - 1].row != row)
    throw std::out_of_range("row " + std::to_string(row) + " is shorter");
  const auto first = lines_.begin() + static_cast<std::ptrdiff_t>(at);
  lines_.erase(first, first + static_cast<std::ptrdiff_t>(count));
  return *this;
}

ProjectLines BuildProject(const ProjectDesc& desc) {
  Writer w;
  WriteHeaderAndLists(w, desc);
  WriteSettings(w, desc);
  w.Row(60);
  // The marker decides whether rows 61 to 98 follow; without it, the file ends at row 60 with a
  // different line.
  w.Line(desc.block_marker ? "RevUruri" : "no block");
  if (desc.block_marker) WriteMarkedBlock(w, desc);
  return ProjectLines(w.Take());
}

VarDesc NamedVar(std::string name) {
  VarDesc v;
  v.cfg.Name = std::move(name);
  // Every other field keeps the defaults of Tx2Config.
  v.cfg.RegFormat = rfInt16;  // a file's 0 reads as 1
  return v;
}

void SetIecStation(ProjectSettings& settings, int32_t port) {
  settings.IecOn = true;
  settings.IecPort = port;
  // Fills every IEC window and timer parameter; w of 8 stays below k of 12.
  settings.IecK = 12;
  settings.IecW = 8;
  settings.IecT0 = 30;
  settings.IecT1 = 15;
  settings.IecT2 = 10;
  settings.IecT3 = 20;
}

// ---- Capture and description ----------------------------------------------

namespace {

// The core tables are one-based, so element 0 is skipped and elements 1 to count are copied. at()
// throws std::out_of_range when count exceeds the table's last index, and a count of 0 or less
// gives an empty list.
template <typename T>
std::vector<T> FromOneBased(const std::vector<T>& table, int32_t count) {
  std::vector<T> out;
  for (int32_t i = 1; i <= count; ++i) out.push_back(table.at(static_cast<size_t>(i)));
  return out;
}

}  // namespace

ProjectDesc CaptureLoadedProject() {
  ProjectDesc d;
  for (int32_t i = 1; i <= PeremCount; ++i)
    d.vars.push_back({static_cast<const Tx2Config&>(Perem[i]), Perem[i].Value.Get()});
  d.coils = FromOneBased(MBConnCoil, MBConnCoilCount);
  d.ts = FromOneBased(MBConnTS, MBConnTSCount);
  d.tit = FromOneBased(MBConnTIT, MBConnTITCount);
  for (int32_t i = 1; i <= RazrIPCount; ++i) d.clients.push_back(RazrIP.at(static_cast<size_t>(i)));
  d.users = FromOneBased(WebUsers, WebUserCount);
  d.schemes = FromOneBased(Schemes, SchemeCount);
  // Rules are one-based inside each scheme too, so after the scheme copy they are trimmed to the
  // scheme's own PrimCount.
  for (auto& s : d.schemes) s.Prims = FromOneBased(s.Prims, s.PrimCount);
  d.pages = FromOneBased(UserSchemes, UserSchemeCount);
  d.ua_clients = FromOneBased(OPCUA_clienst_drivers, OpcUaClientCount);
// Expands once for each entry of the settings list macro, copying each setting from the core
// global of the same name; a setting added to that list is captured with no change here.
#define BROVANE_CAPTURE_SETTING(type, name) d.settings.name = core::name;
  BROVANE_PROJECT_SETTINGS(BROVANE_CAPTURE_SETTING)
#undef BROVANE_CAPTURE_SETTING
  return d;
}

namespace {

// Writes one line per field: the prefix, the name, '=' and the shown value. For example, prefix
// var1. and name Name with value x give var1.Name=[x].
class Describer {
 public:
  template <typename T>
  void Field(const std::string& name, const T& value) {
    out_ << prefix_ << name << '=' << Show(value) << '\n';
  }
  void Prefix(std::string p) { prefix_ = std::move(p); }
  std::string Take() const { return out_.str(); }

 private:
  // The brackets make empty strings, and leading or trailing spaces, visible when descriptions are
  // compared.
  static std::string Show(const std::string& s) { return '[' + s + ']'; }
  static std::string Show(bool b) { return b ? "true" : "false"; }
  static std::string Show(int32_t v) { return Num(v); }
  static std::string Show(uint8_t v) { return Num(v); }
  static std::string Show(double v) { return RealText(v); }
  // A string list prints as {[a][b]}, and an empty one as {}.
  static std::string Show(const std::vector<std::string>& list) {
    std::string out = "{";
    for (const auto& item : list) out += Show(item);
    return out + "}";
  }

  std::ostringstream out_;
  std::string prefix_;
};

void DescribeVar(Describer& d, const VarDesc& var) {
  const Tx2Config& v = var.cfg;
  d.Field("Value", var.value);
  d.Field("Name", v.Name);
  d.Field("Kind", v.Kind);
  d.Field("Namespace", v.Namespace);
  d.Field("Source", v.Source);
  d.Field("Item", v.Item);
  d.Field("Key", v.Key);
  d.Field("Formula", v.Formula);
  d.Field("Script", v.Script);
  d.Field("RusName", v.RusName);
  d.Field("ObjectTitle", v.ObjectTitle);
  d.Field("ObjectCode", v.ObjectCode);
  d.Field("ObjectExtra", v.ObjectExtra);
  d.Field("PublishMode", v.PublishMode);
  d.Field("IecType", v.IecType);
  d.Field("PairSecond", v.PairSecond);
  d.Field("SlaveTable", v.SlaveTable);
  d.Field("SlaveAddress", v.SlaveAddress);
  d.Field("RegFormat", v.RegFormat);
  d.Field("Discrete", v.Discrete);
  d.Field("LogEvents", v.LogEvents);
  d.Field("WriteHistory", v.WriteHistory);
  d.Field("Archive", v.Archive);
  d.Field("ControlMode", v.ControlMode);
  d.Field("UpperAlarmLimit", v.UpperAlarmLimit);
  d.Field("UpperWarningLimit", v.UpperWarningLimit);
  d.Field("LowerAlarmLimit", v.LowerAlarmLimit);
  d.Field("LowerWarningLimit", v.LowerWarningLimit);
  d.Field("DiscreteImportance", v.DiscreteImportance);
  // Extras are shown from index 1 up, matching their one-based use in WriteVariable.
  for (int k = 1; k <= 16; ++k) d.Field("ExtraInt" + Num(k), v.ExtraInt[k]);
  for (int k = 1; k <= 3; ++k) d.Field("ExtraReal" + Num(k), v.ExtraReal[k]);
  for (int k = 1; k <= 3; ++k) d.Field("ExtraStr" + Num(k), v.ExtraStr[k]);
  d.Field("ExtraFlag1", v.ExtraFlag1);
  d.Field("ExtraFlag2", v.ExtraFlag2);
  d.Field("Fon.Size", v.Fon.Size);
  d.Field("Fon.Style", v.Fon.Style);
  d.Field("Fon.Color", v.Fon.Color);
  d.Field("Fon.Name", v.Fon.Name);
}

void DescribeConn(Describer& d, const TMBConnections& e) {
  d.Field("Name", e.Name);
  d.Field("Name2", e.Name2);
  d.Field("Address", e.Address);
  d.Field("TuAddress", e.TuAddress);
  d.Field("Format", e.Format);
  d.Field("IecType", e.IecType);
  d.Field("NoIec", e.NoIec);
}

void DescribeScheme(Describer& d, const TList_schemes& s, const std::string& prefix) {
  d.Field("Name", s.Name);
  d.Field("Title", s.Title);
  d.Field("Svg", s.Svg);
  d.Field("Hidden", s.Hidden);
  d.Field("Background", s.Background);
  // This shows the number of rules in the vector, not the stored PrimCount field.
  d.Field("PrimCount", static_cast<int32_t>(s.Prims.size()));
  for (size_t r = 0; r < s.Prims.size(); ++r) {
    const Tchange_gr_prim& p = s.Prims[r];
    // Each rule gets a prefix below its scheme's, for example scheme2.rule1. The prefix stays set
    // after the loop until DescribeList sets the next one.
    d.Prefix(prefix + "rule" + Num(static_cast<int64_t>(r + 1)) + ".");
    d.Field("ElementId", p.ElementId);
    d.Field("Property", p.Property);
    d.Field("Method", p.Method);
    d.Field("Prefix", p.Prefix);
    d.Field("Expression", p.Expression);
    d.Field("ValueFormat", p.ValueFormat);
  }
}

template <typename T, typename Each>
void DescribeList(Describer& d, const std::string& name, const std::vector<T>& list, Each each) {
  // The count line has no prefix. For example, coil.count=2 is followed by the coil1. and coil2.
  // lines, with numbering starting at 1.
  d.Prefix("");
  d.Field(name + ".count", static_cast<int32_t>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string prefix = name + Num(static_cast<int64_t>(i + 1)) + ".";
    d.Prefix(prefix);
    // The prefix is also passed to each, for items that set their own nested prefixes, as schemes
    // do.
    each(list[i], prefix);
  }
}

}  // namespace

// Lists go out in a fixed order, followed by the settings with no prefix, so two descriptions line
// up and differ only in the lines of differing fields.
std::string DescribeProject(const ProjectDesc& desc) {
  Describer d;
  DescribeList(d, "var", desc.vars,
               [&](const VarDesc& v, const std::string&) { DescribeVar(d, v); });
  const auto conn = [&](const TMBConnections& e, const std::string&) { DescribeConn(d, e); };
  DescribeList(d, "coil", desc.coils, conn);
  DescribeList(d, "ts", desc.ts, conn);
  DescribeList(d, "tit", desc.tit, conn);
  DescribeList(d, "client", desc.clients, [&](const TRazr_IP& c, const std::string&) {
    d.Field("IP", c.IP);
    d.Field("Note", c.Note);
  });
  DescribeList(d, "user", desc.users, [&](const TUsers_prof& u, const std::string&) {
    d.Field("Name", u.Name);
    d.Field("Password", u.Password);
    d.Field("FullName", u.FullName);
    d.Field("Pages", u.Pages);
    d.Field("CanControl", u.CanControl);
    d.Field("CanKvitir", u.CanKvitir);
  });
  DescribeList(d, "scheme", desc.schemes, [&](const TList_schemes& s, const std::string& prefix) {
    DescribeScheme(d, s, prefix);
  });
  DescribeList(d, "page", desc.pages, [&](const TList_users_schemes& p, const std::string&) {
    d.Field("Name", p.Name);
    d.Field("Title", p.Title);
    d.Field("PageType", p.PageType);
    d.Field("Hidden", p.Hidden);
  });
  DescribeList(d, "uaclient", desc.ua_clients,
               [&](const TOPCUA_clienst_drivers& c, const std::string&) {
                 d.Field("Name", c.Name);
                 d.Field("ServerUrl", c.ServerUrl);
                 d.Field("User", c.User);
                 d.Field("Password", c.Password);
                 d.Field("AnonymousLogin", c.AnonymousLogin);
               });
  d.Prefix("");
// Uses the same settings list as CaptureLoadedProject; #name turns each setting's own name into
// the field name.
#define BROVANE_DESCRIBE_SETTING(type, name) d.Field(#name, desc.settings.name);
  BROVANE_PROJECT_SETTINGS(BROVANE_DESCRIBE_SETTING)
#undef BROVANE_DESCRIBE_SETTING
  return d.Take();
}

}  // namespace testing_support
