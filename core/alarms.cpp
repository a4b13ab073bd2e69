/*
 * Keeps one alarm entry per variable with analog limits or a discrete importance, evaluates every
 * variable against it on each ScanAlarms and turns the table into the JSON lines of the alarm
 * list. The table lives behind one mutex and the finished list behind another. A scan or rebuild
 * holds the table lock while it builds the lines, then releases it and swaps the new list in, so
 * AlarmsJson readers never wait on a scan and keep their snapshot alive through later swaps.
 * BuildAlarmTable has to run first; until then only the placeholder entry 0 exists and ScanAlarms
 * does nothing.
 */
#include "core/alarms.h"

#include <array>
#include <mutex>
#include <utility>

#include "core/json_text.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "platform/cp1251.h"
#include "platform/number_text.h"

namespace core {

namespace {

// What a value text that is not a number reads as; analog limits then keep
// their state instead of returning.
constexpr double kNoValue = -1234567891;
// Codes from here on are the analog bands; below it the discrete importances.
constexpr int32_t kFirstBandCode = alUpperAlarm;
// The order of codes in the alarm list; other codes are not listed.
constexpr std::array<int32_t, 7> kAlarmOrder = {
    alAlarm, alUpperAlarm, alLowerAlarm, alWarning, alUpperWarning, alLowerWarning, alEvent};

using Lines = std::vector<std::string>;

// The table is written by the tick and acknowledged from HMI threads; the
// start builds it while the HMI already listens. Never held while calling out.
struct AlarmTable {
  std::mutex mutex;
  // Entry 0 is never used: IsEntry rejects it, so an AlarmIndex of 0 means a variable without an
  // entry.
  std::vector<TAlarms_tek> entries = std::vector<TAlarms_tek>(1);  // entry 0 names nothing
};

// Never destroyed, like the list below: the tick and the HMI's threads
// reach them.
AlarmTable& Table() {
  static AlarmTable& table = *new AlarmTable;
  return table;
}

struct PublishedList {
  std::mutex mutex;
  std::shared_ptr<const Lines> lines;
};

PublishedList& Published() {
  static PublishedList& list = *new PublishedList;
  return list;
}

// The old list leaves under the lock inside the parameter and is freed once no reader holds it,
// after the lock is released.
void Publish(std::shared_ptr<const Lines> lines) {
  PublishedList& list = Published();
  std::lock_guard lock(list.mutex);
  list.lines.swap(lines);
}

bool IsEntry(const std::vector<TAlarms_tek>& entries, int32_t entry) {
  return entry > 0 && static_cast<size_t>(entry) < entries.size();
}

// Text and row colour of a code; codes without a text of their own keep the
// entry's text and show blue.
void ApplyLookOfCode(TAlarms_tek& e, int32_t code) {
  switch (code) {
    case alNorm:
      e.Text = "Норма"_w;
      e.Color = "green";
      break;
    case alWarning:
      e.Text = "Предупреждение"_w;
      e.Color = "yellow";
      break;
    case alAlarm:
      e.Text = "Авария"_w;
      e.Color = "red";
      break;
    case alUpperAlarm:
      e.Text = "Верхний аварийный диапазон"_w;
      e.Color = "red";
      break;
    case alUpperWarning:
      e.Text = "Верхний предупредительный диапазон"_w;
      e.Color = "yellow";
      break;
    case alLowerAlarm:
      e.Text = "Нижний аварийный диапазон"_w;
      e.Color = "red";
      break;
    case alLowerWarning:
      e.Text = "Нижний предупредительный диапазон"_w;
      e.Color = "yellow";
      break;
    default:
      e.Color = "blue";
  }
}

// Does nothing while the entry is already active with the same code; otherwise stamps the raise
// time and title and marks the entry unacknowledged, leaving Time_e as it was.
void RaiseEntry(std::vector<TAlarms_tek>& entries, int32_t entry, int32_t code,
                const std::string& title) {
  if (!IsEntry(entries, entry)) return;
  TAlarms_tek& e = entries[static_cast<size_t>(entry)];
  if (e.Active && e.LastImportance == code) return;
  e.Normal = false;
  e.Importance = code;
  e.Time_b = platform::LocalNow();
  e.Zagolovok = title;
  e.LastImportance = code;
  ApplyLookOfCode(e, code);
  e.Active = true;
  e.NotKvitir = true;
}

// Keeps Zagolovok and LastImportance and marks the entry unacknowledged, so a returned alarm stays
// listed until KvitirAlarms.
void ReturnEntry(std::vector<TAlarms_tek>& entries, int32_t entry) {
  if (!IsEntry(entries, entry)) return;
  TAlarms_tek& e = entries[static_cast<size_t>(entry)];
  e.Time_e = platform::LocalNow();
  e.Normal = true;
  e.Importance = alNorm;
  ApplyLookOfCode(e, alNorm);
  e.Active = false;
  e.NotKvitir = true;
}

struct Evaluation {
  int32_t code = alNorm;
  bool no_value = false;  // an analog value that is not a number
};

// Lower limits are checked before upper ones and alarm before warning: with 10/20 below and 80/90
// above, 5 gives alLowerAlarm, 15 alLowerWarning, 85 alUpperWarning, 95 alUpperAlarm, and 50 or
// exactly 20 alNorm. A discrete 1 gives its importance; 0 gives alEvent only while active.
Evaluation Evaluate(const Tx2& v, bool active) {
  Evaluation result;
  const double number = platform::NumberOr(v.Value.Get(), kNoValue);
  if (v.AnalogAlarm) {
    if (number == kNoValue) {
      result.no_value = true;
    } else if (number < v.LowerAlarmLimit) {
      result.code = alLowerAlarm;
    } else if (number < v.LowerWarningLimit) {
      result.code = alLowerWarning;
    } else if (number > v.UpperAlarmLimit) {
      result.code = alUpperAlarm;
    } else if (number > v.UpperWarningLimit) {
      result.code = alUpperWarning;
    }
  } else if (v.DiscreteImportance > 0) {
    if (number == 1) {
      result.code = v.DiscreteImportance;
    } else if (number == 0 && active) {
      result.code = alEvent;
    }
  }
  return result;
}

// e refers into entries, so the return check reads Active as RaiseEntry just left it. A band code
// never returns an entry, alNorm and alEvent return an active one, and a non-number analog value
// does neither. Example: 95 then 85 re-raises upper alarm as upper warning, then 50 returns it.
void ScanVariable(std::vector<TAlarms_tek>& entries, const Tx2& v) {
  if (!IsEntry(entries, v.AlarmIndex)) return;
  const TAlarms_tek& e = entries[static_cast<size_t>(v.AlarmIndex)];
  const Evaluation eval = Evaluate(v, e.Active);
  // A band is raised again whenever the value enters it anew, also after the
  // entry returned from the same band.
  const bool raise = eval.code >= kFirstBandCode ? !e.Active || e.LastImportance != eval.code
                                                 : eval.code > alNorm && !e.Active;
  if (raise) RaiseEntry(entries, v.AlarmIndex, eval.code, v.RusName);
  if (!eval.no_value && eval.code <= alEvent && e.Active) ReturnEntry(entries, v.AlarmIndex);
}

std::string ShownValue(const TAlarms_tek& e) {
  const bool variable_known = e.Nomer_tx > 0 && e.Nomer_tx <= kPeremCapacity;
  const std::string value = variable_known ? Perem[e.Nomer_tx].Value.Get() : std::string();
  if (!e.Active || e.Importance >= kFirstBandCode) return value;
  if (value == "1") return "Включен"_w;
  if (value == "0") return "Отключен !"_w;
  return "??";
}

std::string Quoted(std::string_view text) {
  return "\"" + JsonEscaped(text) + "\"";
}

// Each record ends with "  }," so BuildList can strip the last comma; returned entries list
// nomer_tx before time_b, active ones the other way round, and unacknowledged rows are bold.
void AppendRecord(Lines& out, const TAlarms_tek& e, bool returned) {
  const std::string time = "   \"time_b\": " + Quoted(LogTimeStamp(e.Time_b)) + ",";
  const std::string variable = "   \"nomer_tx\": " + Quoted(std::to_string(e.Nomer_tx)) + ",";
  out.push_back("  {");
  out.push_back("   \"importance\": " + std::to_string(e.Importance) + ",");
  out.push_back("   \"Zagolovok\": " + Quoted(e.Zagolovok) + ",");
  out.push_back("   \"Text\": " + Quoted(e.Text) + ",");
  out.push_back("   \"Val\": " + Quoted(ShownValue(e)) + ",");
  out.push_back(returned ? variable : time);
  out.push_back(returned ? time : variable);
  const std::string weight = e.NotKvitir ? "; font-weight: bold; " : "; font-weight: normal; ";
  out.push_back("    \"w2ui\": { \"style\": " + Quoted("background-color: " + e.Color + weight) +
                " }");
  out.push_back("  },");
}

// Walks the entries once per code in kAlarmOrder, so an active entry whose code is not listed,
// such as a discrete importance of 5, never appears.
void AppendActiveGroup(Lines& out, int& count, const std::vector<TAlarms_tek>& entries,
                       bool acknowledged) {
  for (const int32_t code : kAlarmOrder)
    for (size_t i = 1; i < entries.size(); ++i) {
      const TAlarms_tek& e = entries[i];
      if (e.Active && e.NotKvitir != acknowledged && e.Importance == code) {
        AppendRecord(out, e, false);
        ++count;
      }
    }
}

// Order: active unacknowledged by code, active acknowledged by code, then returned but
// unacknowledged entries; returned acknowledged ones drop out, so after KvitirAlarms a returned
// entry is gone and total falls by one.
Lines BuildList(const std::vector<TAlarms_tek>& entries) {
  Lines out{"{", "\"records\": ["};
  int count = 0;
  AppendActiveGroup(out, count, entries, false);
  AppendActiveGroup(out, count, entries, true);
  for (size_t i = 1; i < entries.size(); ++i) {
    const TAlarms_tek& e = entries[i];
    if (e.Normal && !e.Active && e.NotKvitir) {
      AppendRecord(out, e, true);
      ++count;
    }
  }
  if (count > 0) out.back().pop_back();  // the last record closes without a comma
  out.push_back("],");
  out.push_back("\"total\": " + std::to_string(count));
  out.push_back("}");
  return out;
}

// AlarmIndex names the newest entry, so a second call for the same variable redirects it.
void AddEntry(std::vector<TAlarms_tek>& entries, Tx2& v, int32_t index) {
  TAlarms_tek e;
  e.Nomer_tx = index;
  entries.push_back(std::move(e));
  v.AlarmIndex = static_cast<int32_t>(entries.size() - 1);
}

}  // namespace

// Sets up the variables outside the lock, fills a local vector and swaps it in under the lock, so
// HMI threads see the old table or the whole new one.
void BuildAlarmTable() {
  std::vector<TAlarms_tek> entries(1);
  for (int32_t i = 1; i <= PeremCount; ++i) {
    Tx2& v = Perem[i];
    v.AlarmIndex = 0;
    // Equal alarm and warning limits on either side switch the limits off.
    v.AnalogAlarm =
        !(v.UpperAlarmLimit == v.UpperWarningLimit || v.LowerAlarmLimit == v.LowerWarningLimit);
    // A variable with both settings gets two entries and uses the second.
    if (v.AnalogAlarm) AddEntry(entries, v, i);
    if (v.DiscreteImportance > 0) AddEntry(entries, v, i);
    if (v.RusName.empty()) v.RusName = v.Name;
  }
  {
    AlarmTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.entries.swap(entries);
  }
  Publish(nullptr);
}

void ResetAlarmTable() {
  {
    AlarmTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.entries.assign(1, TAlarms_tek{});
  }
  Publish(nullptr);
}

void ScanAlarms() {
  std::shared_ptr<const Lines> list;
  {
    AlarmTable& table = Table();
    std::lock_guard lock(table.mutex);
    // Only the placeholder is present, and the published list stays as it is.
    if (table.entries.size() <= 1) return;
    for (int32_t i = 1; i <= PeremCount; ++i) ScanVariable(table.entries, Perem[i]);
    list = std::make_shared<const Lines>(BuildList(table.entries));
  }
  Publish(std::move(list));
}

void RaiseAlarm(int32_t entry, int32_t code, const std::string& title) {
  AlarmTable& table = Table();
  std::lock_guard lock(table.mutex);
  RaiseEntry(table.entries, entry, code, title);
}

void ReturnAlarm(int32_t entry) {
  AlarmTable& table = Table();
  std::lock_guard lock(table.mutex);
  ReturnEntry(table.entries, entry);
}

void BuildAlarmsJson() {
  std::shared_ptr<const Lines> list;
  {
    AlarmTable& table = Table();
    std::lock_guard lock(table.mutex);
    list = std::make_shared<const Lines>(BuildList(table.entries));
  }
  Publish(std::move(list));
}

void KvitirAlarms() {
  AlarmTable& table = Table();
  std::lock_guard lock(table.mutex);
  for (TAlarms_tek& e : table.entries) e.NotKvitir = false;
}

std::shared_ptr<const std::vector<std::string>> AlarmsJson() {
  PublishedList& list = Published();
  std::lock_guard lock(list.mutex);
  return list.lines;
}

int32_t AlarmCount() {
  AlarmTable& table = Table();
  std::lock_guard lock(table.mutex);
  return static_cast<int32_t>(table.entries.size() - 1);
}

TAlarms_tek AlarmsTekEntry(int32_t entry) {
  AlarmTable& table = Table();
  std::lock_guard lock(table.mutex);
  return IsEntry(table.entries, entry) ? table.entries[static_cast<size_t>(entry)] : TAlarms_tek{};
}

}  // namespace core
