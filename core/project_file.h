#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The project file "main.gpr" and the settings file "cnf.ini", read once at
// start into the variable table and the global tables and settings.

namespace core {

// Room of each list that has no fixed size (mapping tables, HMI users, scheme
// pages and their rules, extra menu pages, OPC UA client connections). No real
// project comes near it; entries beyond it are read and skipped so that the
// values after the list stay in place.
inline constexpr int32_t kProjectListRoom = 15000;

// A comma list of the file keeps at most this many items; the rest of its line
// is read and dropped, so the rows after it stay in place. A user's list names
// pages the user may not open, and a project has at most one room of scheme
// pages and one of extra menu pages; a scheme's drawing of more lines than
// this is no drawing anyone makes.
inline constexpr size_t kUserPagesRoom = 2 * static_cast<size_t>(kProjectListRoom);
inline constexpr size_t kSchemeLinesRoom = 100000;

// Where and why a reading of the project file ended before its last value:
// a value that is no number, a missing block marker, or the end of the file
// while values were still to come (they read as 0 or empty).
struct ProjectFileStop {
  int line = 0;
  std::string reason;
  bool ends_start = false;  // up to the alarm types: a start with it ends
};
// "main.gpr line N: " + the reason.
std::string DescribeStop(const ProjectFileStop& stop);

// Reads a project file's bytes with the loader's own reader, keeping none of
// it and logging nothing: nullopt when the reader would reach its last value,
// else where it would stop.
std::optional<ProjectFileStop> CheckProjectText(std::string content);

// Reads ProjectFileName. A missing file reads nothing: 0 variables, every
// table and setting as it was. A failure up to and including the alarm-type
// list leaves by exception (the start ends); a failure after it ends the
// loading with one log line that names the line and the reason, and the
// settings not yet read keep their values.
void LoadProjectFile();

// The same from the file's bytes. A loading that ends before the last value
// logs one line that names the line and the reason, and returns them.
std::optional<ProjectFileStop> LoadProjectText(std::string content);

// Sets PollLogEnabled from "cnf.ini" next to the project file: on when the
// value of [Save_Obmen_v_File] Save_Obmen_v_File begins with "1".
void ReadSettingsIni();

}  // namespace core
