// Polling threads, the Modbus slave thread, web requests and the tick touch
// the same variables at once. Run under ThreadSanitizer this shows that every
// shared access is free of data races; in any build it shows that values stay
// whole texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "core/values.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/number_text.h"
#include "tests/core/perem_fixture.h"

using core::FindPeremIndex;
using core::FormulaContext;
using core::ObjectContextOn;
using core::OpcUaServerEnabled;
using core::Perem;
using core::pkIniParam;
using core::pkLocked;
using core::pkNoFormula;
using core::pkOpcUaClient;
using core::pkPlain;
using core::pkPolled;
using core::ResolveFormulaOperand;
using core::SetNewValueToPerem;
using core::TFind_Val;
using core::TFormulaContext;
using core::Tx2;
using core::UpdatePeremByIndex;
using core::Value_Old;

namespace {

using testing_support::PeremTable;

constexpr int kVariables = 60;
constexpr int kRounds = 1500;

std::string Name(int i) {
  return "v" + std::to_string(i);
}

class ValuesStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ObjectContextOn = true;
    OpcUaServerEnabled = true;
    constexpr uint8_t kKinds[] = {pkPolled, pkPlain, pkLocked, pkOpcUaClient, pkNoFormula};
    for (int i = 1; i <= kVariables; ++i) {
      // Formulas read other variables and the shared context words.
      const std::string formula =
          i % 3 == 0 ? "x*0.1+" + Name(i % kVariables + 1) : (i % 3 == 1 ? "x+Value" : "");
      Tx2& p = table_.Add(Name(i), kKinds[i % 5], "0", formula);
      p.WriteHistory = true;
      p.LogEvents = true;
      if (i % 4 == 0) p.Script = "script text";
      if (i % 7 == 0) p.ObjectTitle = p.ObjectCode = p.ObjectExtra = "obj";
    }
    Tx2& ini = table_.Add("ini", pkIniParam, "0");
    ini.Source = "stress.ini";
    ini.Item = "Main";
    ini.Key = "K";

    sinks_.Install();
  }

  PeremTable table_;
  std::atomic<int64_t> calls_{0};
  testing_support::SinkRecorder sinks_{&calls_};
};

TEST_F(ValuesStressTest, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  // Sources: each polls every variable; two of them share their values so
  // that locked and unlocked kinds both see true contention.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        const int i = (r * 7 + t) % kVariables + 1;
        const std::string value = (r + t) % 11 == 0 ? "??" : std::to_string((r * 13 + t) % 50);
        try {
          UpdatePeremByIndex(Name(i), i, value);
        } catch (const platform::Error&) {
          // A formula may fail on a neighbour's momentary text; a source drops it.
        }
      }
    });
  }
  // Writers: HMI commands, IEC-104 commands, INI parameters.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        const int i = (r * 5 + t) % kVariables + 1;
        SetNewValueToPerem(Name(i), r % 2 == 0 ? "1" : "True");
        if (r % 50 == 0) SetNewValueToPerem("ini", std::to_string(r + t));
      }
    });
  }
  // Readers: web feeds, alarm scan, archive.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&stop, &reads] {
      while (!stop.load()) {
        for (int i = 1; i <= kVariables; ++i) {
          const std::string v = Perem[i].Value.Get();
          const std::string old = Value_Old[i].Get();
          TFind_Val found;
          ResolveFormulaOperand(found, Name(i));
          const TFormulaContext context = FormulaContext();
          if (FindPeremIndex(Name(i)) != i) ADD_FAILURE() << "lookup of " << Name(i);
          reads += static_cast<int64_t>(v.size() + old.size() + context.CurName.size()) >= 0;
        }
      }
    });
  }
  for (size_t t = 0; t < 6; ++t) threads[t].join();
  stop = true;
  for (size_t t = 6; t < threads.size(); ++t) threads[t].join();

  EXPECT_GT(calls_.load(), 0);
  EXPECT_GT(reads.load(), 0);
  for (int i = 1; i <= kVariables; ++i) {
    const std::string v = Perem[i].Value.Get();
    const bool whole = v == "??" || v == "True" || platform::ParseNumber(v).has_value();
    EXPECT_TRUE(whole) << Name(i) << " holds \"" << v << "\"";
  }
  // Concurrent saves of one INI file never corrupt it.
  const platform::IniFile ini(table_.dir().File("stress.ini"));
  EXPECT_TRUE(platform::ParseNumber(ini.ReadString("Main", "K", "")).has_value());
}

}  // namespace
