#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"

namespace testing_support {

// The project settings with their types, in one list so that the builder's
// description, the capture of the loaded globals and the description text
// cannot drift apart.
#define BROVANE_PROJECT_SETTINGS(X)   \
  X(int32_t, StationAddress)          \
  X(bool, RtuPort1On)                 \
  X(bool, RtuPort2On)                 \
  X(std::string, RtuPort1Device)      \
  X(std::string, RtuPort2Device)      \
  X(std::string, RtuPort1Baud)        \
  X(int32_t, RtuPort2Baud)            \
  X(std::string, RtuPort1Parity)      \
  X(std::string, RtuPort2Parity)      \
  X(bool, MBTcpOn1)                   \
  X(bool, MBTcpOn2)                   \
  X(int32_t, MBTcpPort1)              \
  X(int32_t, MBTcpPort2)              \
  X(bool, MBTcpRtu1)                  \
  X(bool, MBTcpRtu2)                  \
  X(bool, Link1Enabled)               \
  X(bool, Link2Enabled)               \
  X(bool, Link3Enabled)               \
  X(std::string, Link1Host)           \
  X(std::string, Link2Host)           \
  X(std::string, Link3Host)           \
  X(int32_t, Link1Port)               \
  X(int32_t, Link2Port)               \
  X(int32_t, Link3Port)               \
  X(bool, IpFilterOn)                 \
  X(bool, IecOn)                      \
  X(int32_t, IecPort)                 \
  X(int32_t, IecK)                    \
  X(int32_t, IecW)                    \
  X(int32_t, IecT0)                   \
  X(int32_t, IecT1)                   \
  X(int32_t, IecT2)                   \
  X(int32_t, IecT3)                   \
  X(bool, IecLogOn)                   \
  X(bool, IecHexLog)                  \
  X(bool, IecTsNoTime)                \
  X(bool, IecTitNoTime)               \
  X(bool, WebServOn)                  \
  X(int32_t, WebServPort)             \
  X(bool, WebServMainOn)              \
  X(int32_t, WebServMainPort)         \
  X(std::string, WebPassword)         \
  X(int32_t, ArchivePeriodUnit)       \
  X(int32_t, ArchivePeriod)           \
  X(bool, OpcUaServerEnabled)         \
  X(bool, OpcUaServerWritable)        \
  X(bool, OpcUaNoAnonymous)           \
  X(int32_t, OpcUaServerPort)         \
  X(std::string, OpcUaServerUser)     \
  X(std::string, OpcUaServerPassword) \
  X(bool, ObjectContextOn)

struct ProjectSettings {
#define BROVANE_SETTING_FIELD(type, name) type name{};
  BROVANE_PROJECT_SETTINGS(BROVANE_SETTING_FIELD)
#undef BROVANE_SETTING_FIELD
};

// One variable: its fields as the loader fills them, and its value at start.
struct VarDesc {
  core::Tx2Config cfg;
  std::string value;
};

// A whole project in short: the tables are 0-based here (no unused entry 0).
struct ProjectDesc {
  std::vector<VarDesc> vars;
  std::vector<core::TMBConnections> coils;
  std::vector<core::TMBConnections> ts;
  std::vector<core::TMBConnections> tit;
  std::vector<core::TRazr_IP> clients;
  std::vector<core::TUsers_prof> users;
  std::vector<core::TList_schemes> schemes;  // Prims 0-based as well
  std::vector<core::TList_users_schemes> pages;
  std::vector<core::TOPCUA_clienst_drivers> ua_clients;
  ProjectSettings settings;
  bool block_marker = true;  // write the marker line and the block after it
  int unused_entries = 0;    // entries written into every list nothing uses
};

// The rows of the project file that a test cuts at or replaces in. Rows of
// the variable block are all row 11.
struct ProjectLine {
  int row;
  std::string text;
};

class ProjectLines {
 public:
  explicit ProjectLines(std::vector<ProjectLine> lines) : lines_(std::move(lines)) {}

  // The file's bytes, each line followed by eol.
  std::string Text(std::string_view eol = "\n") const;
  // Index of the first line of the first row at or after `row` (the line
  // count when there is none).
  size_t FirstLineOf(int row) const;
  // The file up to, not including, the first line of `row`.
  ProjectLines CutBefore(int row) const;
  // Replaces the nth (0-based) line of `row`.
  ProjectLines& Replace(int row, size_t nth, std::string text);
  // Removes `count` lines of `row` from its nth (0-based) line on.
  ProjectLines& Remove(int row, size_t nth, size_t count);
  const std::vector<ProjectLine>& lines() const { return lines_; }

 private:
  std::vector<ProjectLine> lines_;
};

ProjectLines BuildProject(const ProjectDesc& desc);

// The loaded variable table, tables and settings as a description.
ProjectDesc CaptureLoadedProject();
// Every field of a description as "name=value" lines, for full comparisons.
std::string DescribeProject(const ProjectDesc& desc);

// A variable with a name and otherwise the values a file of zeros and empty
// lines gives (after the loader's own replacements).
VarDesc NamedVar(std::string name);

// The IEC-104 station on port (0: the kernel picks one), with the link
// parameters the service tests run with.
void SetIecStation(ProjectSettings& settings, int32_t port);

}  // namespace testing_support
