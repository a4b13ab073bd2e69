// Loading a project of 15,000 variables, from memory and from the file.
#include <benchmark/benchmark.h>

#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "platform/cp1251.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"

using core::CheckProjectText;
using core::kPeremCapacity;
using core::LoadProjectFile;
using core::LoadProjectText;
using core::PeremCount;
using core::pkPlain;
using core::pkPolled;
using core::rfFloat32;
using core::SetProgramPaths;
using core::stInputs;
using core::stRegisters;
using core::TMBConnections;
using core::Tx2Config;

namespace {

using testing_support::ProjectDesc;
using testing_support::VarDesc;

// Every variable as a real project has it: names, display and object texts,
// a source address, a formula, limits, flags and a slave or IEC-104 point.
std::string FullSizeProject() {
  ProjectDesc d;
  // Indices run from 1 to kPeremCapacity, so the table is filled to capacity, which is the count
  // the benchmarks below check PeremCount against.
  for (int i = 1; i <= kPeremCapacity; ++i) {
    const std::string n = std::to_string(i);
    VarDesc v = testing_support::NamedVar("Boiler" + n + "_Temperature");
    Tx2Config& c = v.cfg;
    v.value = std::to_string(i % 100) + ".5";
    // Every third variable is polled and the rest are plain: i = 3 gives pkPolled, and i = 4 gives
    // pkPlain.
    c.Kind = i % 3 == 0 ? pkPolled : pkPlain;
    // Sources cycle through 160 device names and objects through 40, so names repeat across
    // variables: i = 1 and i = 161 both get Device1.
    c.Source = "Device" + std::to_string(i % 160);
    c.Item = "Register" + n;
    c.Key = c.Formula = "x*0.1+" + n;
    c.RusName = "Температура котла №"_w + n;
    c.ObjectTitle = "Котельная"_w + std::to_string(i % 40);
    c.ObjectCode = "BLR" + std::to_string(i % 40);
    c.Fon.Name = "Arial";
    c.Discrete = i % 2 == 0;
    c.LogEvents = c.WriteHistory = c.Archive = i % 5 == 0;
    c.SlaveAddress = i;
    // Even indices are discrete and go to the slave inputs; odd ones go to the registers.
    c.SlaveTable = c.Discrete ? stInputs : stRegisters;
    c.RegFormat = rfFloat32;
    c.UpperAlarmLimit = 95.5;
    c.UpperWarningLimit = 90;
    c.LowerAlarmLimit = 5;
    c.LowerWarningLimit = 10.25;
    TMBConnections point;
    point.Name = c.Name;
    point.Address = i;
    (c.Discrete ? d.ts : d.tit).push_back(point);
    d.vars.push_back(std::move(v));
  }
  d.settings.IecOn = d.settings.MBTcpOn1 = true;
  // The lines are joined with CRLF endings.
  return testing_support::BuildProject(d).Text("\r\n");
}

const std::string& Project() {
  // The function-local static builds the text once, on the first call, so generating it never
  // falls inside a timed loop.
  static const std::string text = FullSizeProject();
  return text;
}

void BM_LoadProjectText15000(benchmark::State& state) {
  const std::string& text = Project();
  for (auto _ : state) {
    LoadProjectText(text);
    // DoNotOptimize on the global count keeps the compiler from treating the load as having no
    // effect.
    benchmark::DoNotOptimize(PeremCount);
  }
  // Only the state after the last iteration is checked, and a short load marks the whole run as
  // failed.
  if (PeremCount != kPeremCapacity) state.SkipWithError("not every variable loaded");
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadProjectText15000)->Unit(benchmark::kMillisecond);

// The check of an upload reads the same file without keeping it: what an
// upload of the largest project waits for before it is stored.
void BM_CheckProjectText15000(benchmark::State& state) {
  const std::string& text = Project();
  for (auto _ : state) {
    auto stop = CheckProjectText(text);
    benchmark::DoNotOptimize(stop);
    // A non-empty result means the check stopped, which must not happen for this generated file.
    if (stop) state.SkipWithError("the check stopped in a good file");
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CheckProjectText15000)->Unit(benchmark::kMillisecond);

void BM_LoadProjectFile15000(benchmark::State& state) {
  // The folder lives for the whole benchmark, and the program paths point into it before the file
  // is written. Each iteration therefore also pays for reading main.gpr from disk, which
  // BM_LoadProjectText15000 does not.
  const testing_support::TempDir dir;
  SetProgramPaths(dir.path());
  dir.Write("main.gpr", Project());
  for (auto _ : state) {
    LoadProjectFile();
    benchmark::DoNotOptimize(PeremCount);
  }
  if (PeremCount != kPeremCapacity) state.SkipWithError("not every variable loaded");
}
BENCHMARK(BM_LoadProjectFile15000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
