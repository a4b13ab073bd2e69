#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The two entry points through which every value enters the variable table,
// and the fan-out of a value to the outputs. Everything runs on the caller's
// thread; the outputs of later subsystems are reached through the value bus
// (core/value_bus.h).

namespace core {

// Values that come from a source (polling, OPC UA client tags, device link
// status, plain Modbus slave register writes): stored, and spread only when
// they differ from Value_Old. Acts only when index lies in 1..PeremCount and
// the variable there has this name. Takes Tx2::Lock for the locked kinds.
// A spreading that did not reach every output leaves Value_Old empty, so the
// next value from the source is spread whatever it is.
// A source text longer than kMaxValueTextLength is taken as no value ("??").
void UpdatePeremByIndex(std::string_view name, int32_t index, std::string_view value);

// What became of a written value, for a writer that answers its client.
enum class WriteResult {
  kTaken,    // stored, spread or passed on as the variable's kind asks
  kRefused,  // no value the variable or its outputs can hold: nothing applied
  kFailed,   // a failure on the way (logged)
};

// Values that someone writes (HMI and IEC-104 commands, OPC UA server writes,
// other Modbus slave writes): acts on the first variable of that name by its
// kind. Never fails towards the caller; a failure is logged. A text longer
// than kMaxValueTextLength, or one that is no value of the variable's kind
// (IsValueOfKind), is refused with a log line and changes nothing; so is a
// set-point the device's register cannot hold. A value the variable's Modbus
// slave registers cannot hold leaves it "??" and is refused as well.
WriteResult SetNewValueToPerem(std::string_view name, std::string_view value);

// Whether SetNewValueToPerem would refuse the value, found without applying
// anything, for a writer that must answer before the value is applied (an
// IEC-104 command is confirmed on its connection's thread and applied by the
// main loop). Refused, with SetNewValueToPerem's log lines: no such
// variable, a text too long or no value of the variable's kind, a set-point
// the device's register cannot hold; for a polled variable also a value its
// formula fails on, or whose result its slave registers or IEC-104 point
// cannot carry (SetNewValueToPerem would leave it "??").
bool WriteWouldBeRefused(std::string_view name, std::string_view value);

// The longest value text a variable takes. Value texts are read as formula
// operands, so their length is what a formula naming them costs.
inline constexpr size_t kMaxValueTextLength = 255;

// Applies the formula and fans the value out: OPC UA on every call; on a
// change also the Modbus slave image and IEC-104 point, history and journal.
// Never fails: a formula that fails, or a value an output cannot hold, leaves
// the variable "??" (spread as invalid); a failing output is logged and the
// others get the value. Returns false when an output failed, so the caller
// keeps no Value_Old that would hold the next value back from it.
bool Izmen_perem_m(const std::string& name, int32_t index, const std::string& value,
                   const std::string& old_value, const std::string& script);

// Saves a value of every pkIniParam variable of that name to its INI file.
void WriteIniParam(std::string_view name, std::string_view value);

// The formula evaluator's answer for a word that is not one of its own.
struct TFind_Val {
  int32_t status = 0;  // 0 the value is a number, 1 no such variable or no number
  std::string value;
  int32_t index = 0;
};
void ResolveFormulaOperand(TFind_Val& result, std::string_view word);

// Raised by the formula evaluator when an operand names no variable or one
// whose value is not a number; cleared before each evaluation. One formula
// evaluation runs start to end on one thread, so a per-thread flag is a flag
// per evaluation: concurrent evaluations never see each other's errors.
inline thread_local int32_t FormulaError = 0;

// The formula context: the variable that last set it, read by the formula
// words "Value" and "Value_Old". Written and read from every thread that sets
// values, always as a whole, so a reader never sees one variable's name with
// another's value.
struct TFormulaContext {
  std::string CurName;
  int32_t CurIndex = 0;
  std::string CurValueOld;
  std::string CurValue;
};
TFormulaContext FormulaContext();
void SetFormulaContext(TFormulaContext context);

// Markers of a value that gave no number.
inline constexpr double kFormulaNoValue = -123456;
inline constexpr double kIniNoValue = -12345;
// Stored results keep this many digits after their point.
inline constexpr size_t kStoredFractionDigits = 2;
// OPC UA quality of a value that is not valid.
inline constexpr uint32_t kUaQualityBad = 0x80000000u;
// OPC UA value types of the library.
inline constexpr int32_t kUaTypeBoolean = 0;
inline constexpr int32_t kUaTypeDouble = 10;

// The stored form of a formula result: at most two characters after the first
// "."; in exponent form only the mantissa is cut ("1.2345E-5" -> "1.23E-5").
std::string CutStoredFraction(std::string text);

}  // namespace core
