#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

// Current alarms of the variables with alarm settings, evaluated once a second
// by the service tick and served to the HMI as the alarm list ("alarms.json").
// Alarms live in memory only; the table starts empty at every start.

namespace core {

// The code of an alarm is its importance. A discrete importance above 3 that
// is not listed here is raised with its own number as the code.
enum AlarmCode : int32_t {
  alNorm = 0,
  alEvent = 1,
  alWarning = 2,
  alAlarm = 3,
  alUpperAlarm = 10,
  alUpperWarning = 11,
  alLowerAlarm = 12,
  alLowerWarning = 13,
};

// The current alarm of one variable.
struct TAlarms_tek {
  int32_t Importance = 0;  // current code; 0 after a return
  int32_t Nomer_tx = 0;    // index of the variable in Perem
  std::string Zagolovok;   // the variable's display name at the last raise
  std::string Text;
  platform::DateTime Time_b;  // last raise
  platform::DateTime Time_e;  // last return
  bool Active = false;
  int32_t LastImportance = 0;
  bool Normal = false;
  bool NotKvitir = false;
  std::string Color;
};

// Builds the table: one entry per variable with analog limits or a discrete
// importance (Tx2.AlarmIndex names it, Tx2.AnalogAlarm says whether the limits
// count), and gives every variable without a display name its name as one.
// The table and the alarm list start empty. Called once by the start.
void BuildAlarmTable();

// Empties the table and withdraws the alarm list, as at process start. For
// tests and ResetGlobalTables: no thread may use the alarms meanwhile.
void ResetAlarmTable();

// One evaluation of every variable against its settings, then BuildAlarmsJson.
// Does nothing while the table has no entry.
void ScanAlarms();

// Raises entry (1..AlarmCount) with code unless it is already active with that
// code. Entry 0 names nothing.
void RaiseAlarm(int32_t entry, int32_t code, const std::string& title);
// Returns entry to normal; it stays listed until acknowledged.
void ReturnAlarm(int32_t entry);
// Rebuilds the alarm list from the table.
void BuildAlarmsJson();
// Acknowledges every entry; the list shows it at the next evaluation.
void KvitirAlarms();

// The alarm list as lines, replaced as a whole by each rebuild; nullptr until
// the first evaluation of a table with at least one entry.
std::shared_ptr<const std::vector<std::string>> AlarmsJson();

// Number of entries and a copy of one entry (1..AlarmCount()).
int32_t AlarmCount();
TAlarms_tek AlarmsTekEntry(int32_t entry);

}  // namespace core
