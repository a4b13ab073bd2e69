#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

// The records the service keeps on disk, all in one folder per day under
// "history" next to the project file (history/yyyy/mm/dd/): a binary history
// file per variable ("<name>.dtx"), the CSV archive "archiv.csv" and the event
// journal "reg.txt". Every call appends with one write and keeps no file open,
// so writers on different threads never mix their lines or records.

namespace core {

struct Tx2;

inline constexpr std::string_view kHistoryFolderName = "history";
inline constexpr std::string_view kHistoryFileSuffix = ".dtx";
inline constexpr std::string_view kArchiveFileName = "archiv.csv";
inline constexpr std::string_view kJournalFileName = "reg.txt";

// The folder of a day, with a trailing "/": the directory of ProjectFileName,
// "history", the year (4 digits), month and day (2 digits each).
std::string DayFolderPath(int year, int month, int day);

// Creates the missing levels of the day folder of t; a level that cannot be
// created is left to the open that follows. Returns the folder's path.
std::string PrepareDayFolder(const platform::DateTime& t);

// The name the archive's header and the journal show for a variable: its
// Russian name, or its own name when it has none.
const std::string& ShownName(const Tx2& v);

// The time of day as hh:nn:ss (24-hour), as archive and journal lines begin.
std::string TimeOfDayText(const platform::DateTime& t);

// One record of a history file: the OLE date of writing, the value, the
// validity byte and seven zero bytes, all little-endian.
inline constexpr size_t kHistoryRecordSize = 24;
std::array<char, kHistoryRecordSize> EncodeHistoryRecord(double ole_time, double value, bool valid);

// Appends one record to today's "<name>.dtx". The index is not used. Every
// failure is dropped; a name that is not a bare file name writes nothing.
void WriteHistoryRecord(const std::string& name, int32_t index, bool valid, double value);

// Appends one line of the archived variables' values to today's archive,
// creating it with its header line first. Throws platform::Error when the file
// cannot be opened or written.
void WriteArchiveLine();

// Appends one line to today's journal: the time, then the text alone
// (text_only), or the variable's object title and display name followed by the
// text, or by the switching word of the value when the text is empty. The
// variable is the one at index (none when out of range); the name is not used.
// Throws platform::Error when the file cannot be opened or written.
void WriteRegEvent(const std::string& name, int32_t index, const std::string& value,
                   const std::string& text, bool text_only);

// Registers the two writers above as the history and journal sinks of the
// value bus, ready at once.
void RegisterHistorySinks();

}  // namespace core
