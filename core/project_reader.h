#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "platform/value_reader.h"

namespace core::project_file {

// Why a reading ends before the file's last value.
inline constexpr std::string_view kStopNotANumber = "a number was expected";
inline constexpr std::string_view kStopNoMarker = "the line \"RevUruri\" was expected";
inline constexpr std::string_view kStopFileEnds = "the file ends before its last value";
inline constexpr std::string_view kStopUnreadable = "the value cannot be read";

// Reads the project file's values in their fixed order into the global
// tables. Lists are counted as the file gives them, so that every later
// per-entry row reads as many values as the file holds; entries beyond a
// table's room are read into a spare record and dropped.
//
// A check reads the same values in the same order and keeps none of them:
// every table entry is a spare record, no setting or count of the service is
// written and no line is logged, so that a file from outside can be tried
// while the service runs on the tables it loaded.
enum class ReadMode { kLoad, kCheck };

class ProjectReader {
 public:
  explicit ProjectReader(std::string content, ReadMode mode = ReadMode::kLoad)
      : in_(std::move(content)), load_(mode == ReadMode::kLoad) {}

  // Header, record lists, variables, OPC server and alarm-type lists.
  void ReadHeaderAndLists();
  // The settings after the lists and the marked block to the last value:
  // where and why the reading ended before it (nullopt when it did not). A
  // failure here ends the reading where it stands and is returned, not
  // thrown; the loader logs it.
  std::optional<ProjectFileStop> ReadToTheEnd();

  int LineNumber() const { return in_.LineNumber(); }

 private:
  // Slave, IEC-104 and other settings up to the block marker. False when the
  // marker is missing, which ends the loading.
  bool ReadSettings();
  // The block after the marker: slave bindings, ports, links, HMI pages and
  // users, alarm limits, OPC UA and the IEC-104 timers.
  void ReadMarkedBlock();

  // Runs read(i) for the file's entries 1..count. Entries above `kept` only
  // read and drop; once the file has ended they would read nothing but
  // empties, so the loop stops there.
  template <typename Read>
  void ForEntries(int32_t count, int32_t kept, Read&& read) {
    for (int32_t i = 1; i <= count; ++i) {
      if (i > kept && in_.AtEnd()) {
        in_.NoteMissingValue();
        return;
      }
      read(i);
    }
  }
  template <typename Read>
  void SkipEntries(int32_t count, Read&& read) {
    ForEntries(count, 0, [&](int32_t) { read(); });
  }

  // A setting of the service; a check keeps it to itself.
  template <typename T, typename V>
  void Put(T& setting, V&& value) {
    if (load_) setting = std::forward<V>(value);
  }

  // The entry to fill: table[i] while i is within kept, else the spare one.
  template <typename Table, typename T>
  T& Slot(Table& table, int32_t kept, int32_t i, T& spare) const {
    return load_ && i <= kept ? table[static_cast<size_t>(i)] : spare;
  }
  Tx2& Variable(int32_t i) { return Slot(Perem, variables_kept_, i, spare_var_); }

  // Sizes a 1-based table for a count read from the file and returns the
  // number of entries kept (0 for a count of 0 or less, at most the room).
  template <typename T>
  int32_t SizeList(std::vector<T>& table, int32_t count, int32_t room, std::string_view what) {
    const int32_t kept = KeptCount(count, room, what);
    if (load_) table.resize(static_cast<size_t>(kept) + 1);
    return kept;
  }
  int32_t KeptCount(int32_t count, int32_t room, std::string_view what);

  // A comma-list line of at most room items (a longer one is cut, with a log line).
  std::vector<std::string> ReadCommaList(size_t room, std::string_view what);
  void SkipTexts(int n);
  void SkipIntLines(int n);
  void ReadVariable(Tx2& v);

  // Rows of the header and lists.
  void SkipLeadingLists();
  void ReadVariables();
  void SkipOpcServersAndAlarmTypes();

  // Rows of the settings.
  void ReadRtuPort1AndStation();
  void ReadMappingTables();
  void ReadServersAndObjects();
  void SkipUnusedSettings();
  void ReadVariableFlags();
  void ReadWebArchiveAndIecWindow();
  void ReadTsCommandsAndClients();
  void SkipArraysAndReports();

  // Rows of the marked block.
  void ReadSlaveBindings();
  void ReadPortsAndLinks();
  void ReadSchemes();
  void ReadUserPages();
  void SkipScriptsAndConnections();
  void ReadUsersAndLimits();
  void ReadSchemeRules();
  void ReadOpcUa();
  void ReadIecTimersAndTail();

  platform::ValueReader in_;
  const bool load_;
  Tx2 spare_var_;
  int marker_line_ = 0;

  // Counts as the file gives them; per-entry rows later in the file run over these.
  int32_t variables_ = 0;
  int32_t alarm_types_ = 0;
  int32_t coils_ = 0;
  int32_t ts_ = 0;
  int32_t tit_ = 0;
  int32_t schemes_ = 0;
  int32_t pages_ = 0;
  int32_t scripts_ = 0;
  int32_t users_ = 0;
  int32_t ua_clients_ = 0;
  // The entries of each list that the tables keep (a load stores them in the
  // service's counts as well).
  int32_t variables_kept_ = 0;
  int32_t coils_kept_ = 0;
  int32_t ts_kept_ = 0;
  int32_t tit_kept_ = 0;
  int32_t clients_kept_ = 0;
  int32_t schemes_kept_ = 0;
  int32_t pages_kept_ = 0;
  int32_t users_kept_ = 0;
  int32_t ua_clients_kept_ = 0;
};

}  // namespace core::project_file
