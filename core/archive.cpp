#include <mutex>

#include "core/history.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "platform/files.h"

namespace core {

namespace {

// The header goes only into a file that this call creates.
std::mutex g_archive_mutex;

// A value text stays one field of one line: readers split rows at line ends
// and fields at every ";", without quoting.
std::string ArchiveField(std::string value) {
  for (char& c : value) {
    if (c == ';') c = ',';
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

// A display name is quoted in the header: besides what keeps a value one
// field, a double quote inside it would end the quoting early.
std::string HeaderField(const std::string& name) {
  std::string field = ArchiveField(name);
  for (char& c : field)
    if (c == '"') c = '\'';
  return field;
}

}  // namespace

void WriteArchiveLine() {
  const platform::DateTime now = platform::LocalNow();
  const std::string path = PrepareDayFolder(now) + std::string(kArchiveFileName);
  std::string header = "\"" + "Время"_w + "\";";
  std::string line = TimeOfDayText(now) + ";";
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& v = Perem[i];
    if (!v.Archive) continue;
    header += "\"" + HeaderField(ShownName(v)) + "\";";
    line += ArchiveField(v.Value.Get()) + ";";
  }
  header += "\r\n";
  line += "\n";
  std::lock_guard lock(g_archive_mutex);
  platform::AppendToFile(path, platform::FileExists(path) ? line : header + line);
}

}  // namespace core
