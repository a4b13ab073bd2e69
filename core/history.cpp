#include "core/history.h"

#include <bit>
#include <cstdio>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "platform/files.h"

namespace core {

namespace {

constexpr size_t kValueOffset = 8;
constexpr size_t kValidOffset = 16;

void PutLittleEndian(std::array<char, kHistoryRecordSize>& out, size_t offset, double value) {
  auto bits = std::bit_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof bits; ++i, bits >>= 8)
    out[offset + i] = static_cast<char>(bits & 0xFF);
}

}  // namespace

std::string DayFolderPath(int year, int month, int day) {
  std::string dir = platform::DirectoryOf(ProjectFileName);
  if (dir.back() != '/') dir += '/';
  char date[32];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d/", year, month, day);
  return dir + std::string(kHistoryFolderName) + "/" + date;
}

std::string PrepareDayFolder(const platform::DateTime& t) {
  const std::string folder = DayFolderPath(t.year, t.month, t.day);
  try {
    platform::ForceDirectories(folder.substr(0, folder.size() - 1));
  } catch (...) {
    // The open of the file that follows fails or succeeds on its own.
  }
  return folder;
}

const std::string& ShownName(const Tx2& v) {
  return v.RusName.empty() ? v.Name : v.RusName;
}

std::string TimeOfDayText(const platform::DateTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

std::array<char, kHistoryRecordSize> EncodeHistoryRecord(double ole_time, double value,
                                                         bool valid) {
  std::array<char, kHistoryRecordSize> record{};
  PutLittleEndian(record, 0, ole_time);
  PutLittleEndian(record, kValueOffset, value);
  record[kValidOffset] = valid ? 1 : 0;
  return record;
}

void WriteHistoryRecord(const std::string& name, int32_t /*index*/, bool valid, double value) {
  try {
    // The name becomes a file name: it must not reach outside the day folder.
    if (!platform::IsBareFileName(name)) return;
    const platform::DateTime now = platform::LocalNow();
    const auto record = EncodeHistoryRecord(platform::ToOleDate(now), value, valid);
    const std::string path = PrepareDayFolder(now) + name + std::string(kHistoryFileSuffix);
    platform::AppendToFile(path, std::string_view(record.data(), record.size()));
  } catch (...) {
    // A lost history record never stops the value on its way to other outputs.
  }
}

namespace {

class HistoryFileSink final : public value_bus::HistorySink {
 public:
  void WriteHistoryRecord(const std::string& name, int32_t index, bool valid,
                          double value) override {
    core::WriteHistoryRecord(name, index, valid, value);
  }
};

class JournalFileSink final : public value_bus::JournalSink {
 public:
  void WriteRegEvent(const std::string& name, int32_t index, const std::string& value,
                     const std::string& text, bool text_only) override {
    core::WriteRegEvent(name, index, value, text, text_only);
  }
};

}  // namespace

void RegisterHistorySinks() {
  // Never destroyed: every thread that spreads values reaches them.
  static HistoryFileSink& history = *new HistoryFileSink;
  static JournalFileSink& journal = *new JournalFileSink;
  value_bus::RegisterHistory(history);
  value_bus::RegisterJournal(journal);
  // The writers need nothing started: the files are opened per record.
  history.SetReady(true);
  journal.SetReady(true);
}

}  // namespace core
