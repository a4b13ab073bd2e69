#include "core/values.h"

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "core/formula.h"
#include "core/globals.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "core/ua_time.h"
#include "core/value_bus.h"
#include "core/value_text.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/number_text.h"

namespace core {

namespace {

// The context is replaced as a whole: a reader copies the pointer under the
// lock and reads the texts outside it. Never destroyed: every thread that
// spreads values reads it.
std::mutex g_context_mutex;
std::shared_ptr<const TFormulaContext>& g_context =
    *new std::shared_ptr<const TFormulaContext>(std::make_shared<const TFormulaContext>());

constexpr std::string_view kTrueDigit = "1";
constexpr std::string_view kFalseDigit = "0";
// An invalid value read by a formula: a word that names no variable.
constexpr std::string_view kNoValueOperand = "NULL";
// What a source's text too long to be a value is stored as, and a value
// that failed.
constexpr std::string_view kNoValueText = "??";
// What a formula that gave no value spreads.
constexpr std::string_view kFailedFormulaText = "???";
// Value_Old after a spreading that did not reach every output: equal to no
// value a source sends, so the next value reaches them all, a return to the
// earlier one included.
constexpr std::string_view kNotSpread = "";
// Two writes of one INI file must not interleave their read, change and save.
std::mutex g_ini_mutex;

bool AppliesFormula(uint8_t kind) {
  return kind != pkNoFormula && kind != pkNoFormula2;
}

// A source's text as stored: "True"/"False" as "1"/"0", and a text holding
// "E-" after its first character (a tiny number in exponent form) as "0".
std::string_view SourceValueAsStored(std::string_view value) {
  std::string_view stored = value == "True" ? kTrueDigit : value == "False" ? kFalseDigit : value;
  const size_t exponent = stored.find("E-");
  if (exponent != std::string_view::npos && exponent > 0) stored = "0";
  return stored;
}

int32_t Int32Or0(std::string_view text) {
  const auto n = platform::ParseInteger(text);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(*n);
}

int64_t UaNow() {
  return DateTimeToUATime(platform::LocalNow());
}

// The value to spread with the tests every output applies to it, made once.
// A discrete value's states read alike everywhere: "True" is 1 to the OPC UA
// server as it is to the coil and the IEC-104 point.
struct Spread {
  Spread(std::string value, bool discrete)
      : text(std::move(value)),
        invalid(IsInvalidValue(text)),
        number(invalid ? 0 : NumberOfState(text)),
        int_value(invalid    ? 0
                  : discrete ? (number == 1 || number == -1 ? 1 : 0)
                             : Int32Or0(text)) {}
  std::string text;
  bool invalid;
  double number;
  int32_t int_value;
};

// Spreading failures of a variable are logged at most once a minute each.
void LogSpreadFailure(const std::string& name, const std::string& what) {
  static const std::string& kWords = *new std::string("Ошибка Izmen_perem_m "_w);
  const std::string key = kWords + name + " ";
  WriteLogLimited(key, key + what);
}

void LogSpreadFailure(const std::string& name, const std::exception_ptr& failure) {
  LogSpreadFailure(name, FailureMessage(failure));
}

void PushToOpcUaServer(const Tx2& p, int32_t index, const Spread& spread) {
  if (!OpcUaServerEnabled.load(std::memory_order_relaxed)) return;
  value_bus::OpcUaServerSink* server = value_bus::ReadyOpcUaServer();
  if (server == nullptr) return;
  const int64_t source_time = UaNow();
  const int64_t server_time = UaNow();
  if (spread.invalid) {
    server->SetQuality(index, kUaQualityBad, source_time, server_time);
    return;
  }
  const int32_t type = p.Discrete ? kUaTypeBoolean : kUaTypeDouble;
  server->SetValue(type, index, spread.int_value, spread.number, 0, source_time, server_time);
}

// The OPC UA push; its failure stays with it. False when it failed.
bool PushToOpcUa(const Tx2& p, int32_t index, const Spread& spread) {
  try {
    PushToOpcUaServer(p, index, spread);
    return true;
  } catch (...) {
    LogSpreadFailure(p.Name, std::current_exception());
    return false;
  }
}

// Runs the variable's formula on its stored value. Stores the result (cut to
// two decimals) and returns the value to spread (all digits, or "???").
std::string ApplyFormula(Tx2& p) {
  FormulaError = 0;
  const auto tree = evalobj::Init(p.Formula);
  const std::string current = p.Value.Get();
  const double x = platform::NumberOr(current, kFormulaNoValue);
  const double result = x == kFormulaNoValue ? kFormulaNoValue : tree->EvalX(x);
  const std::string text = result == kFormulaNoValue ? current : platform::FormatNumber(result);
  const bool failed = result == kFormulaNoValue || FormulaError != 0;
  std::string spread = failed && p.Kind != pkIniParam ? "???" : text;
  const std::string stored = CutStoredFraction(text);
  if (stored != current) p.Value.Set(stored);
  return spread;
}

// The formula's value to spread. A formula that fails (a division by zero, an
// overflow) leaves no value: the variable shows "??" and spreads "???", as a
// formula does whose operand has no value, and the failure is logged once a
// minute.
std::string FormulaSpread(Tx2& p) {
  try {
    return ApplyFormula(p);
  } catch (...) {
    LogSpreadFailure(p.Name, std::current_exception());
    p.Value.Set(std::string(kNoValueText));
    return std::string(kFailedFormulaText);
  }
}

// The value to spread, formula applied. A value an output cannot hold (beyond
// a register's range) leaves none either: given to the others, it would stand
// beside a stale one that still looks good.
Spread ValueToSpread(Tx2& p, int32_t index, const std::string& value, bool formula, bool own) {
  Spread spread(formula ? FormulaSpread(p) : value, p.Discrete);
  if (!own || spread.invalid || SlaveAndIecCarry(index, spread.number)) return spread;
  LogSpreadFailure(p.Name,
                   "значение "_w + spread.text + " не помещается в регистры Modbus Slave"_w);
  p.Value.Set(std::string(kNoValueText));
  return Spread(std::string(kNoValueText), p.Discrete);
}

// History and journal of a changed value; a failure of either stays with it.
bool RecordChange(const Tx2& p, const std::string& name, int32_t index, const Spread& spread,
                  const std::string& old_value) {
  try {
    if (p.WriteHistory && !spread.invalid)
      value_bus::WriteHistoryRecord(name, index, true, spread.number);
    if (p.LogEvents && !spread.invalid && !IsInvalidValue(old_value))
      value_bus::WriteRegEvent(name, index, spread.text, "", false);
    return true;
  } catch (...) {
    LogSpreadFailure(p.Name, std::current_exception());
    return false;
  }
}

void SetContext(const std::string& name, int32_t index, const std::string& old_value,
                const std::string& spread) {
  SetFormulaContext(TFormulaContext{name, index, old_value, spread});
}

constexpr size_t kScriptSetsContextAbove = 5;

// A written text that is no value of the variable's kind; at most one line a
// minute per variable.
void LogRefusedValue(const std::string& name, std::string_view value) {
  static const std::string& kWords = *new std::string("Значение отвергнуто: "_w);
  const std::string key = kWords + name + " ";
  WriteLogLimited(key, key + "\"" + std::string(value) + "\"");
}

}  // namespace

TFormulaContext FormulaContext() {
  std::shared_ptr<const TFormulaContext> context;
  {
    std::lock_guard lock(g_context_mutex);
    context = g_context;
  }
  return *context;
}

void SetFormulaContext(TFormulaContext context) {
  auto replacement = std::make_shared<const TFormulaContext>(std::move(context));
  std::lock_guard lock(g_context_mutex);
  g_context.swap(replacement);
}

std::string CutStoredFraction(std::string text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return text;
  const size_t keep_end = dot + 1 + kStoredFractionDigits;
  const size_t exponent = text.find_first_of("eE", dot + 1);
  if (exponent != std::string::npos && platform::ParseNumber(text)) {
    if (exponent > keep_end) text.erase(keep_end, exponent - keep_end);
    return text;
  }
  if (text.size() > keep_end) text.resize(keep_end);
  return text;
}

void UpdatePeremByIndex(std::string_view name, int32_t index, std::string_view value) {
  if (index <= 0 || index > PeremCount || index > kPeremCapacity) return;
  Tx2& p = Perem[index];
  if (p.Name != name) return;
  std::unique_lock<std::recursive_mutex> lock(p.Lock, std::defer_lock);
  if (IsLockedKind(p.Kind)) lock.lock();

  const std::string_view stored =
      value.size() > kMaxValueTextLength ? kNoValueText : SourceValueAsStored(value);
  if (!p.Value.Equals(stored)) p.Value.Set(stored);
  if (Value_Old[index].Equals(stored)) return;
  const bool whole =
      Izmen_perem_m(p.Name, index, std::string(stored), Value_Old[index].Get(), p.Script);
  Value_Old[index].Set(whole ? p.Value.Get() : std::string(kNotSpread));
}

namespace {

// A written value of a variable by its kind, once it is known to be a value.
WriteResult ApplyWrite(Tx2& p, int32_t index, std::string_view name, std::string_view value) {
  // A polled variable's write and a poll of it are one step each: a poll
  // between the store and Value_Old would leave the outputs on the written
  // value while the table holds the polled one.
  std::unique_lock<std::recursive_mutex> lock(p.Lock, std::defer_lock);
  if (p.Kind == pkPolled) lock.lock();
  if (StoresWrites(p.Kind)) p.Value.Set(value);
  switch (p.Kind) {
    case pkPolled: {
      const bool whole =
          Izmen_perem_m(p.Name, index, p.Value.Get(), Value_Old[index].Get(), p.Script);
      // The written value is now what the outputs show; the next polled
      // value that differs from it must be spread to put them right.
      Value_Old[index].Set(whole ? p.Value.Get() : std::string(kNotSpread));
      // A value its outputs could not hold (or whose formula failed) left
      // the variable without one: the writer's value was not applied.
      return IsInvalidValue(p.Value.Get()) ? WriteResult::kRefused : WriteResult::kTaken;
    }
    case pkIniParam:
      WriteIniParam(name, p.Value.Get());
      break;
    case pkModbusWrite:
      if (!value_bus::QueueModbusWrite(index, std::string(value))) return WriteResult::kRefused;
      break;
    case pkOpcUaClient:
      value_bus::WriteUAClientTag(index, std::string(value));
      break;
    default:
      break;
  }
  return WriteResult::kTaken;
}

// A written text no variable takes, whatever its kind; logged.
bool RefusedText(const Tx2& p, std::string_view value) {
  if (value.size() > kMaxValueTextLength) {
    WriteLog("Ошибка SetNewValueToPerem значение длиннее "_w + std::to_string(kMaxValueTextLength) +
                 " байт: "_w + p.Name,
             kServiceLogName);
    return true;
  }
  if (!IsValueOfKind(value, p.Discrete)) {
    LogRefusedValue(p.Name, value);
    return true;
  }
  return false;
}

// What a polled variable would spread for a written value: its formula's
// result, evaluated without storing anything; nullopt when the formula fails.
std::optional<double> WrittenSpreadNumber(const Tx2& p, std::string_view value) {
  const double x = NumberOfState(value);
  if (!AppliesFormula(p.Kind) || p.Formula.empty()) return x;
  try {
    FormulaError = 0;
    const double result = evalobj::Init(p.Formula)->EvalX(x);
    if (result == kFormulaNoValue || FormulaError != 0) return std::nullopt;
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether a polled variable's outputs would be left without the written
// value (the variable "??").
bool SpreadWouldFail(const Tx2& p, int32_t index, std::string_view value) {
  const std::optional<double> number = WrittenSpreadNumber(p, value);
  return !number || !SlaveAndIecCarry(index, *number);
}

WriteResult CheckedWrite(Tx2& p, int32_t index, std::string_view name, std::string_view value) {
  if (RefusedText(p, value)) return WriteResult::kRefused;
  return ApplyWrite(p, index, name, value);
}

}  // namespace

bool WriteWouldBeRefused(std::string_view name, std::string_view value) {
  try {
    const int32_t index = FindPeremIndex(name);
    if (index <= 0) return true;
    const Tx2& p = Perem[index];
    if (RefusedText(p, value)) return true;
    if (p.Kind == pkModbusWrite) return value_bus::ModbusWriteRefused(index, std::string(value));
    if (p.Kind != pkPolled || !SpreadWouldFail(p, index, value)) return false;
    LogRefusedValue(p.Name, value);
    return true;
  } catch (...) {
    return true;  // a check that fails says nothing good of the value
  }
}

WriteResult SetNewValueToPerem(std::string_view name, std::string_view value) {
  try {
    const int32_t index = FindPeremIndex(name);
    if (index <= 0) return WriteResult::kRefused;  // no such variable: nothing applied
    return CheckedWrite(Perem[index], index, name, value);
  } catch (const std::exception& e) {
    WriteLog("Ошибка SetNewValueToPerem "_w + e.what(), kServiceLogName);
  } catch (...) {
    WriteLog("Ошибка SetNewValueToPerem "_w + "unknown failure", kServiceLogName);
  }
  return WriteResult::kFailed;
}

bool Izmen_perem_m(const std::string& name, int32_t index, const std::string& value,
                   const std::string& old_value, const std::string& script) {
  if (index <= 0 || index > kPeremCapacity) return true;
  Tx2& p = Perem[index];
  const bool own = !p.Name.empty() && p.Name == name;

  const bool formula = AppliesFormula(p.Kind) && !p.Formula.empty() && p.Name == name;
  const Spread spread = ValueToSpread(p, index, value, formula, own);
  bool whole = !own || PushToOpcUa(p, index, spread);

  if (Value_Old[index].Equals(p.Value.Get())) return whole;

  if (own) {
    // The library gets a change twice on purpose. The push above runs on
    // every call, also when a formula gives the same result again, and only
    // refreshes the value and its time stamps; this one belongs to the
    // republishing of a change, with the slave image and the IEC-104 point
    // right after it. The server takes a value equal to the one it holds as
    // no change, so its subscribers see one data change per changed value.
    whole = PushToOpcUa(p, index, spread) && whole;
    whole = PublishToSlaveAndIec(index, spread.text) && whole;
  }
  if (!p.ObjectExtra.empty() && !p.ObjectTitle.empty() && !p.ObjectCode.empty() && ObjectContextOn)
    SetContext(name, index, old_value, spread.text);
  whole = RecordChange(p, name, index, spread, old_value) && whole;
  if (script.size() > kScriptSetsContextAbove) SetContext(name, index, old_value, spread.text);
  return whole;
}

void WriteIniParam(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  std::optional<double> number;
  if (value == "True") {
    number = 1;
  } else if (value == "False") {
    number = 0;
  } else {
    number = platform::ParseNumber(value);
    // -12345 is the marker of a failed conversion, never a value to save.
    if (number && *number == kIniNoValue) number.reset();
  }
  if (!number) return;
  // The file must lie in the program directory (a name with a path in it would
  // let the project file reach any file of the system) and be an INI file of
  // the project's own: a Modbus master writing the bound register must not
  // rewrite the project, the device file, the service's settings or a program.
  const auto writable = [](const std::string& source) {
    constexpr std::string_view kIniSuffix = ".ini";
    const auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    };
    const std::string file = lower(source);
    return platform::IsBareFileName(source) && file.size() > kIniSuffix.size() &&
           file.ends_with(kIniSuffix) && file != "cnf.ini" && file != "load.ini";
  };
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& p = Perem[i];
    if (p.Kind != pkIniParam || p.Name != name) continue;
    if (!writable(p.Source)) continue;
    std::lock_guard lock(g_ini_mutex);
    platform::IniFile ini(ProgramDir() + p.Source);
    ini.WriteFloat(p.Item, p.Key, *number);
    ini.Save();
  }
}

void ResolveFormulaOperand(TFind_Val& result, std::string_view word) {
  // Never destroyed: formulas run on every thread that spreads values.
  static const std::string& kAlways = *new std::string("Всегда"_w);
  static const std::string& kAlwaysLower = *new std::string("всегда"_w);
  static const std::string& kCurrent = *new std::string("Текущая_переменная"_w);
  static const std::string& kCurrentLower = *new std::string("текущая_переменная"_w);
  static const std::string& kCurrentOld = *new std::string("Тек_пер_стар_зн-е"_w);
  static const std::string& kCurrentOldLower = *new std::string("тек_пер_стар_зн-е"_w);

  result = TFind_Val{};
  if (word == kAlways || word == kAlwaysLower) {
    result.value = std::string(kTrueDigit);
    return;
  }
  if (word == "Value" || word == "value" || word == kCurrent || word == kCurrentLower) {
    result.value = FormulaContext().CurValue;
    return;
  }
  if (word == "Value_Old" || word == "value_old" || word == kCurrentOld ||
      word == kCurrentOldLower) {
    result.value = FormulaContext().CurValueOld;
    return;
  }
  const int32_t index = FindPeremIndex(word);
  if (index <= 0) {
    result.status = 1;
    return;
  }
  std::string text = Perem[index].Value.Get();
  if (text == "True") {
    text = std::string(kTrueDigit);
  } else if (text == "False") {
    text = std::string(kFalseDigit);
  } else if (IsInvalidValue(text)) {
    text = std::string(kNoValueOperand);
  }
  result.status = platform::ParseNumber(text) ? 0 : 1;
  result.value = std::move(text);
  result.index = index;
}

}  // namespace core
