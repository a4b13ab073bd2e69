#include "core/project_file.h"

#include <exception>
#include <optional>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_reader.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ini_file.h"

namespace {

constexpr const char* kSettingsFileName = "cnf.ini";
constexpr const char* kPollLogKey = "Save_Obmen_v_File";

void ReadHeaderAndLists(project_file::ProjectReader& reader) {
  try {
    reader.ReadHeaderAndLists();
  } catch (const platform::ConvertError&) {
    // The reader's own message quotes the bad text; a shifted file can put a
    // password there, so the failure that leaves names the line only.
    throw platform::ConvertError("main.gpr line " + std::to_string(reader.LineNumber()) +
                                 ": a number was expected");
  }
}

}  // namespace

void LoadProjectText(std::string content) {
  PeremCount = 0;
  project_file::ProjectReader reader(std::move(content));
  try {
    ReadHeaderAndLists(reader);
  } catch (...) {
    RebuildPeremNameIndex();
    throw;
  }
  RebuildPeremNameIndex();
  try {
    if (reader.ReadSettings()) reader.ReadMarkedBlock();
  } catch (...) {
    // From the slave settings on, a failure ends the loading where it stands;
    // the values read so far stay and the rest keep what they had.
  }
  // A variable without a display name shows its name. Filled here, before
  // any thread of the service reads the names, rather than later in the start.
  for (int32_t i = 1; i <= PeremCount; ++i)
    if (Perem[i].RusName.empty()) Perem[i].RusName = Perem[i].Name;
}

void LoadProjectFile() {
  PeremCount = 0;
  RebuildPeremNameIndex();
  if (!platform::FileExists(ProjectFileName)) return;
  std::optional<std::string> content = platform::ReadWholeFile(ProjectFileName);
  if (!content) throw platform::Error("Cannot read the project file " + ProjectFileName);
  LoadProjectText(std::move(*content));
}

void ReadSettingsIni() {
  const platform::IniFile ini(platform::DirectoryOf(ProjectFileName) + "/" + kSettingsFileName);
  const std::string value = ini.ReadString(kPollLogKey, kPollLogKey, "");
  PollLogEnabled = !value.empty() && value.front() == '1';
}
