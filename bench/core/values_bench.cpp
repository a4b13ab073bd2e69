// The cost of one value through the entry points.
//   bench_values --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "core/values.h"

namespace value_bus = core::value_bus;
using core::kPeremCapacity;
using core::OpcUaServerEnabled;
using core::Perem;
using core::PeremCount;
using core::pkPolled;
using core::RebuildPeremNameIndex;
using core::ResetGlobalTables;
using core::SetProgramPaths;
using core::stCoils;
using core::Tx2;
using core::UpdatePeremByIndex;

namespace {

constexpr int32_t kFarIndex = kPeremCapacity;

// A ready sink of every kind that does nothing.
struct NullSinks {
  struct Variable final : value_bus::VariableSink {
    void Put(int32_t, const std::string&) override {}
  };
  struct OpcUa final : value_bus::OpcUaServerSink {
    void SetValue(int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t) override {}
    void SetQuality(int32_t, uint32_t, int64_t, int64_t) override {}
  };
  struct History final : value_bus::HistorySink {
    void WriteHistoryRecord(const std::string&, int32_t, bool, double) override {}
  };
  struct Journal final : value_bus::JournalSink {
    void WriteRegEvent(const std::string&, int32_t, const std::string&, const std::string&,
                       bool) override {}
  };

  void Register() {
    value_bus::RegisterOpcUaServer(opc_ua);
    value_bus::RegisterSlaveCoils(coils);
    value_bus::RegisterSlaveInputs(inputs);
    value_bus::RegisterIecPoint(iec_point);
    value_bus::RegisterIecMeasured(iec_measured);
    value_bus::RegisterSlaveRegisters(registers);
    value_bus::RegisterDeviceWrites(device_writes);
    value_bus::RegisterUaClientWrites(ua_client_writes);
    value_bus::RegisterHistory(history);
    value_bus::RegisterJournal(journal);
    const std::initializer_list<value_bus::Sink*> all = {
        &opc_ua,    &coils,         &inputs,           &iec_point, &iec_measured,
        &registers, &device_writes, &ua_client_writes, &history,   &journal};
    for (value_bus::Sink* sink : all) sink->SetReady(true);
    value_bus::SealValueBus();
  }

  OpcUa opc_ua;
  Variable coils, inputs, iec_point, iec_measured, registers, device_writes, ua_client_writes;
  History history;
  Journal journal;
};

// Names of one length ("v00001"), so that formulas naming near and far
// variables differ only in where the variable lies.
std::string VariableName(int32_t index) {
  std::string digits = std::to_string(index);
  return std::string("v").append(5 - digits.size(), '0').append(digits);
}

// A full table of polled variables on the slave coils with every sink present
// and doing nothing, the OPC UA server on, history and journal on for every
// variable.
void FillTable() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  ResetGlobalTables();
  SetProgramPaths("/tmp");
  OpcUaServerEnabled = true;
  PeremCount = kPeremCapacity;
  for (int32_t i = 1; i <= PeremCount; ++i) {
    Tx2& p = Perem[i];
    p.Name = VariableName(i);
    p.Kind = pkPolled;
    p.Value.Set("7");
    p.WriteHistory = true;
    p.LogEvents = true;
    p.SlaveTable = stCoils;
  }
  RebuildPeremNameIndex();
  static NullSinks sinks;
  sinks.Register();
}

// Alternates between two source values so that every call is a change.
void UpdateAlternating(benchmark::State& state, int32_t index) {
  const std::string name = Perem[index].Name;
  const std::string values[2] = {"41", "42"};
  size_t n = 0;
  for (auto _ : state) UpdatePeremByIndex(name, index, values[n++ & 1]);
  state.SetItemsProcessed(state.iterations());
}

void BM_UnchangedValue(benchmark::State& state) {
  FillTable();
  const int32_t index = 1;
  Perem[index].Formula.clear();
  const std::string name = Perem[index].Name;
  UpdatePeremByIndex(name, index, "42");
  for (auto _ : state) UpdatePeremByIndex(name, index, "42");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnchangedValue);

void BM_ChangedValueWithFormula(benchmark::State& state) {
  FillTable();
  Perem[2].Formula = "x*0.1+5";
  UpdateAlternating(state, 2);
}
BENCHMARK(BM_ChangedValueWithFormula);

// The formula names a variable near the start and one at the end of the table:
// the lookup goes through the name index, so both cost the same.
void BM_FormulaNamingVariable(benchmark::State& state) {
  FillTable();
  const auto named = static_cast<int32_t>(state.range(0));
  Perem[3].Formula = std::string("x*0.1+").append(VariableName(named));
  UpdateAlternating(state, 3);
}
BENCHMARK(BM_FormulaNamingVariable)->Arg(4)->Arg(kFarIndex);

// Each thread updates its own variable.
void BM_ParallelUpdates(benchmark::State& state) {
  if (state.thread_index() == 0) FillTable();
  const int32_t index = 100 + state.thread_index();
  Perem[index].Formula = "x*0.1+5";
  UpdateAlternating(state, index);
}
BENCHMARK(BM_ParallelUpdates)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
