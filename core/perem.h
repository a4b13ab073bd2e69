#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shared_text.h"

// The process-variable table: one record per variable, entries 1..PeremCount
// in project-file order. A variable's index is its identity for the whole run.

namespace iec104 {
struct TTagSignal;  // an IEC-104 point, owned by the IEC-104 station
}

namespace core {

inline constexpr int32_t kPeremCapacity = 15000;

// Kinds of variable (Tx2::Kind). Any number not listed behaves as pkPlain.
enum TPeremKind : uint8_t {
  pkPlain = 0,
  pkPolled = 1,
  pkNoFormula = 7,
  pkPlainAlt = 11,
  pkWriteIgnored = 14,
  pkIniParam = 20,
  pkNoFormula2 = 21,
  pkLocked = 23,
  pkModbusWrite = 123,
  pkOpcUaClient = 124,
};

enum TSlaveTable : int32_t { stNone = -1, stCoils = 0, stInputs = 1, stRegisters = 4 };

enum TRegFormat : int32_t {
  rfUInt16 = 0,
  rfInt16 = 1,
  rfUInt32 = 2,
  rfInt32 = 3,
  rfOffset16 = 4,
  rfFloat32 = 5,
  rfFloat32Swapped = 6,
};

enum TPublishMode : int32_t { pmBoth = 0, pmIec = 1, pmModbus = 2, pmNone = 3 };

enum TIecSignalType : int32_t { itSingle = 1, itDouble = 2, itDoublePair = 3 };

enum TControlMode : int32_t { cmNone = 0, cmDialog = 1, cmDirect = 2 };

struct TFon {
  int32_t Size = 0;
  int32_t Style = 0;
  int32_t Color = 0;
  std::string Name;
};

// The fields of a variable that the loader and the start-up binding steps
// fill; fixed once the start is complete.
struct Tx2Config {
  // Modbus-master binding (filled when variables are bound to device tags).
  int32_t MBDevice = 0;
  int32_t MBGroupType = 0;
  int32_t MBRegAddr = 0;
  int32_t MBGroupIndex = 0;
  int32_t MBDataType = 0;
  int32_t MBBitNumber = 0;
  std::string MBCmdOn;
  std::string MBCmdOff;

  std::string Namespace;
  std::string Name;
  uint8_t Kind = pkPlain;
  std::string Source;
  std::string Item;
  std::string Key;
  std::string Formula;
  std::string Script;
  std::string RusName;
  std::string ObjectTitle;
  std::string ObjectCode;
  std::string ObjectExtra;
  int32_t PublishMode = pmBoth;
  int32_t PairFirst = 0;
  int32_t IecType = 0;
  int32_t PairSecond = 0;
  int32_t SlaveTable = stNone;
  int32_t SlaveAddress = -1;
  int32_t RegFormat = 0;
  bool Discrete = false;
  bool LogEvents = false;
  bool WriteHistory = false;
  bool Archive = false;
  int32_t ControlMode = cmNone;
  double UpperAlarmLimit = 0;
  double UpperWarningLimit = 0;
  double LowerAlarmLimit = 0;
  double LowerWarningLimit = 0;
  int32_t DiscreteImportance = 0;
  bool AnalogAlarm = false;
  int32_t AlarmIndex = 0;
  int32_t UaDriver = 0;
  int32_t UaTag = 0;

  // File values kept without any use by the service.
  std::array<int32_t, 17> ExtraInt{};   // ExtraInt1..ExtraInt16 at [1..16]
  std::array<double, 4> ExtraReal{};    // ExtraReal1..ExtraReal3 at [1..3]
  std::array<std::string, 4> ExtraStr;  // ExtraStr1..ExtraStr3 at [1..3]
  bool ExtraFlag1 = false;
  bool ExtraFlag2 = false;
  TFon Fon;
};

// One process variable. The value texts and the few fields that change while
// the service runs are safe to read and write from any thread.
struct Tx2 : Tx2Config {
  platform::SharedText Value;
  platform::SharedText IecLastValue;
  std::atomic<int32_t> MBRegImage{0};
  std::atomic<int32_t> PairHigh{0};
  std::atomic<int32_t> PairLow{0};
  std::atomic<bool> PairWaitHigh{false};
  std::atomic<bool> PairWaitLow{false};
  std::atomic<iec104::TTagSignal*> TagSignal{nullptr};
  // Held by UpdatePeremByIndex for pkPolled, pkLocked and pkOpcUaClient.
  std::recursive_mutex Lock;

  // Back to the state of process start: every field 0 or empty.
  void Reset();
};

// A table with one entry per variable index 0..kPeremCapacity, made on its
// first use rather than at program start: its 15,001 entries are some 20 MB
// that a process which never loads a project (the standby copy, a test that
// does not use variables) should not build. Once made it is never destroyed,
// so a detached thread that still reaches an entry while the process exits
// finds it alive. The handle itself is a constant with nothing to construct
// or destroy.
template <typename T>
class LazyPeremTable {
 public:
  using Entries = std::array<T, kPeremCapacity + 1>;

  T& operator[](size_t index) const {
    if (index > reached_.load(std::memory_order_relaxed)) Reach(index);
    return Items()[index];
  }
  // Whether the first use has happened; does not make the table.
  static bool Built() { return built_.load(std::memory_order_acquire); }
  // The highest index handed out since the table was made or since
  // ForgetReached: no entry above it can differ from its start, so a reset
  // of the table (tests, between cases) need not walk all 15,001.
  static size_t Reached() { return reached_.load(std::memory_order_relaxed); }
  // For the reset, once entries 0..Reached() are back at their start; no
  // thread may hold an entry meanwhile.
  static void ForgetReached() { reached_.store(0, std::memory_order_relaxed); }

 private:
  static Entries& Items() {
    static Entries& items = Make();
    return items;
  }
  static Entries& Make() {
    Entries& made = *new Entries;
    built_.store(true, std::memory_order_release);
    return made;
  }
  static void Reach(size_t index) {
    size_t seen = reached_.load(std::memory_order_relaxed);
    while (index > seen &&
           !reached_.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
    }
  }
  static inline std::atomic<bool> built_{false};
  static inline std::atomic<size_t> reached_{0};
};

// Entries 1..kPeremCapacity; entry 0 exists and is never used.
inline constexpr LazyPeremTable<Tx2> Perem{};
extern int32_t PeremCount;
// Per variable: the value text after the last spreading by UpdatePeremByIndex.
inline constexpr LazyPeremTable<platform::SharedText> Value_Old{};

// Index of the first variable 1..PeremCount with exactly this name, 0 when none.
// Answers from an index built by RebuildPeremNameIndex, not by a scan.
int32_t FindPeremIndex(std::string_view name);
// Rebuilds the name index from entries 1..PeremCount; the loader calls it once
// the names are read (names never change afterwards).
void RebuildPeremNameIndex();

// True for the kinds whose source updates take Tx2::Lock.
inline bool IsLockedKind(uint8_t kind) {
  return kind == pkPolled || kind == pkLocked || kind == pkOpcUaClient;
}

// True for the kinds that store a written value in Tx2::Value.
inline bool StoresWrites(uint8_t kind) {
  return kind != pkWriteIgnored && kind != pkModbusWrite && kind != pkOpcUaClient;
}

}  // namespace core
