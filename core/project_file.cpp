#include "core/project_file.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_reader.h"
#include "core/service_log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ini_file.h"

namespace core {

namespace {

constexpr const char* kSettingsFileName = "cnf.ini";
constexpr const char* kPollLogKey = "Save_Obmen_v_File";
// The last failure that stopped the start, so that the standby copy's restarts
// every few seconds add a line only when the failure changes.
constexpr const char* kStartFailureFileName = "start_failure.txt";

void ReadHeaderAndLists(project_file::ProjectReader& reader) {
  try {
    reader.ReadHeaderAndLists();
  } catch (const platform::ConvertError&) {
    // The reader's own message quotes the bad text; a shifted file can put a
    // password there, so the failure that leaves names the line only.
    throw platform::ConvertError(
        DescribeStop({reader.LineNumber(), std::string(project_file::kStopNotANumber), true}));
  }
}

std::string StartFailurePath() {
  return ProgramDir() + kStartFailureFileName;
}

// One service-log line for a project file that stops the start, unless the
// previous start stopped on the same words.
void LogStartFailure(const std::string& words) {
  const std::string line = words + "; the service does not start";
  try {
    if (platform::ReadWholeFile(StartFailurePath()) == line) return;
    platform::WriteWholeFile(StartFailurePath(), line);
  } catch (...) {
    // Without the memory the line is written every time, which is still better
    // than none.
  }
  WriteLog(line, kServiceLogName);
}

void ForgetStartFailure() {
  std::remove(StartFailurePath().c_str());
}

}  // namespace

std::string DescribeStop(const ProjectFileStop& stop) {
  return "main.gpr line " + std::to_string(stop.line) + ": " + stop.reason;
}

std::optional<ProjectFileStop> CheckProjectText(std::string content) {
  project_file::ProjectReader reader(std::move(content), project_file::ReadMode::kCheck);
  try {
    reader.ReadHeaderAndLists();
  } catch (const platform::ConvertError&) {
    return ProjectFileStop{reader.LineNumber(), std::string(project_file::kStopNotANumber), true};
  } catch (const std::exception&) {
    return ProjectFileStop{reader.LineNumber(), std::string(project_file::kStopUnreadable), true};
  }
  return reader.ReadToTheEnd();
}

std::optional<ProjectFileStop> LoadProjectText(std::string content) {
  PeremCount = 0;
  project_file::ProjectReader reader(std::move(content));
  try {
    ReadHeaderAndLists(reader);
  } catch (...) {
    RebuildPeremNameIndex();
    throw;
  }
  RebuildPeremNameIndex();
  // From the slave settings on, a failure ends the loading where it stands;
  // the values read so far stay and the rest keep what they had. The one line
  // tells why a project runs without, say, its HMI users or site password.
  std::optional<ProjectFileStop> stop = reader.ReadToTheEnd();
  if (stop) WriteLog(DescribeStop(*stop) + "; the loading stopped there", kServiceLogName);
  // A variable without a display name shows its name. Filled here, before
  // any thread of the service reads the names, rather than later in the start.
  for (int32_t i = 1; i <= PeremCount; ++i)
    if (Perem[i].RusName.empty()) Perem[i].RusName = Perem[i].Name;
  return stop;
}

void LoadProjectFile() {
  PeremCount = 0;
  RebuildPeremNameIndex();
  if (!platform::FileExists(ProjectFileName)) return;
  try {
    std::optional<std::string> content = platform::ReadWholeFile(ProjectFileName);
    if (!content) throw platform::Error("Cannot read the project file " + ProjectFileName);
    LoadProjectText(std::move(*content));
  } catch (...) {
    // The failure ends the process, whose standard streams lead nowhere: the
    // service log is the only place that can tell why the service is missing.
    LogStartFailure(FailureMessage(std::current_exception()));
    throw;
  }
  ForgetStartFailure();
}

void ReadSettingsIni() {
  const platform::IniFile ini(platform::DirectoryOf(ProjectFileName) + "/" + kSettingsFileName);
  const std::string value = ini.ReadString(kPollLogKey, kPollLogKey, "");
  PollLogEnabled = !value.empty() && value.front() == '1';
}

}  // namespace core
