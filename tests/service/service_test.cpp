/*
 * Unit tests of the service's start, stop, main loop and helpers, run against a step table whose
 * entries record their own names instead of doing real work. Each test compares the recorded call
 * order and the log's texts against the expected sequence. A chosen step can be made to throw,
 * which shows which steps are guarded: their failure is logged and the run goes on. The other
 * steps let the exception leave StartService or StopService. A fake clock fixes every log line's
 * time and records the sleeps the code asks for, so pauses are checked as totals.
 */
#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "platform/process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

using core::ExchangeRunning;
using core::ExeFileName;
using core::IecOn;
using core::IecSlaveCreated;
using core::IecWriteBuffer;
using core::ModbusTcpEnabled;
using core::OpcUaClientCount;
using core::OpcUaServerEnabled;
using core::Perem;
using core::PeremCount;
using core::RestartRequest;
using core::ServiceRunning;
using core::StartupDone;
using core::WebUserCount;
using core::WebUsers;
using service::ArchiveEnabled;
using service::CheckArchiveEnabled;
using service::FullStart;
using service::LoadIni;
using service::MainLoopCounter;
using service::MainLoopPass;
using service::PrepareUserPageLists;
using service::ReadLoadIni;
using service::RunService;
using service::ServiceSteps;
using service::StartService;
using service::Steps;
using service::StopService;

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A program directory, a fake clock and a step table whose every entry
// records its name; a step can be told to fail.
class ServiceSequence : public ::testing::Test {
 protected:
  // Steps() is global, so the real table is saved first and restored in the destructor. Every
  // entry the tests do not set stays empty.
  ServiceSequence() {
    saved_ = Steps();
    Steps() = ServiceSteps{};
    // Each recorder logs its name before it can throw, so a failing step is still the last entry
    // in calls_. The comparison with fail_step_ is by content, because the const char* is compared
    // with a std::string.
    auto record = [this](const char* name) {
      return [this, name] {
        calls_.emplace_back(name);
        if (name == fail_step_) throw std::runtime_error("boom");
      };
    };
    ServiceSteps& s = Steps();
    s.CreateScadaObj = record("CreateScadaObj");
    s.LoadProjectFile = record("LoadProjectFile");
    s.ReadSettingsIni = record("ReadSettingsIni");
    s.LinkDoublePointPairs = record("LinkDoublePointPairs");
    s.PrepareSchemes = record("PrepareSchemes");
    s.CreateClientLinks = record("CreateClientLinks");
    s.StartOpcUa = record("StartOpcUa");
    s.CreateRtuPorts = record("CreateRtuPorts");
    s.MBSlaveConfigPorts = record("MBSlaveConfigPorts");
    s.MBSlaveOpenPorts = record("MBSlaveOpenPorts");
    s.StartIec104Slave = record("StartIec104Slave");
    s.StartWebServ = record("StartWebServ");
    s.StartWebServMain = record("StartWebServMain");
    // Only the part after the last '/' is recorded, so the expected entry "ReadModbusCfg
    // Modbus.cfg" does not depend on the temporary directory. The message "bad file" appears in
    // the logged line "Ошибка MB bad file".
    s.ReadModbusCfg = [this](const std::string& path) {
      calls_.push_back("ReadModbusCfg " + path.substr(path.rfind('/') + 1));
      if (fail_step_ == "ReadModbusCfg") throw std::runtime_error("bad file");
    };
    // The default of 2 devices lets a normal start reach tag binding and the device threads. A
    // count of 0 makes the start skip both.
    s.ModBusDevCount = [this] { return device_count_; };
    s.BindPeremToModbusTags = record("BindPeremToModbusTags");
    // An empty string means the channels opened; any other text is logged after the channel error
    // prefix.
    s.CreateModBusDevThreads = [this] {
      calls_.emplace_back("CreateModBusDevThreads");
      return channel_error_;
    };
    s.BuildAlarmTable = record("BuildAlarmTable");
    s.BindUAClientTags = record("BindUAClientTags");
    s.StartServiceTick = record("StartServiceTick");
    s.StopIec104Slave = record("StopIec104Slave");
    s.StopModBusDevThreads = record("StopModBusDevThreads");
    s.StopWebServ = record("StopWebServ");
    s.StopOpcUaServer = record("StopOpcUaServer");
    s.StopMBSlaveThreads = record("StopMBSlaveThreads");
    s.FreeMBTcpServers = record("FreeMBTcpServers");
    s.StopUAClients = record("StopUAClients");
    s.StopWebServMain = record("StopWebServMain");
    s.StopServiceTick = record("StopServiceTick");
    s.ExchangeIec104Slave = record("ExchangeIec104Slave");
  }
  // Restoring the saved table keeps later tests from inheriting the recorders.
  ~ServiceSequence() override { Steps() = saved_; }

  // Back to a service that has not started, with a fresh log; the next start
  // or stop fails in the named step.
  void Reset(const std::string& fail_step) {
    // The flags are cleared because the previous case in the same loop set them, and each case
    // checks StartupDone afresh.
    std::remove(program_.dir().File("log_service.txt").c_str());
    IecSlaveCreated = false;
    StartupDone = false;
    fail_step_ = fail_step;
    calls_.clear();
  }

  // The log's lines without their date and time.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : platform::SplitLines(program_.dir().Read("log_service.txt"))) {
      // The fake clock makes every line start with the same 18 characters, "14-12-26 10:00:00 ",
      // and substr(18) keeps only the text after them.
      EXPECT_EQ(line.substr(0, 18), "14-12-26 10:00:00 ") << line;
      texts.push_back(line.substr(18));
    }
    return texts;
  }

  testing_support::ProgramDirFixture program_;
  testing_support::FakeClock clock_;
  ServiceSteps saved_;
  std::vector<std::string> calls_;
  std::string fail_step_;
  int32_t device_count_ = 2;
  std::string channel_error_;
};

TEST_F(ServiceSequence, StartRunsEveryStepInOrderWithItsLogLines) {
  StartService();
  // ReadSettingsIni runs twice: once while the project loads, and again as the first step of the
  // full start, just before StartOpcUa.
  EXPECT_THAT(calls_, ElementsAre("CreateScadaObj", "LoadProjectFile", "ReadSettingsIni",
                                  "LinkDoublePointPairs", "PrepareSchemes", "CreateClientLinks",
                                  "ReadSettingsIni", "StartOpcUa", "CreateRtuPorts",
                                  "MBSlaveConfigPorts", "MBSlaveOpenPorts", "StartIec104Slave",
                                  "StartWebServ", "StartWebServMain", "ReadModbusCfg Modbus.cfg",
                                  "BindPeremToModbusTags", "CreateModBusDevThreads",
                                  "BuildAlarmTable", "BindUAClientTags", "StartServiceTick"));
  // The first log line holds the executable's name, taken from ExeFileName. The last line, "Полный
  // запуск", marks that the full start has completed.
  EXPECT_THAT(LogTexts(),
              ElementsAre("exename - " + ExeFileName, "Cоздан IEC_104_Slave"_w,
                          "Cоединение с БД "_w, "Cозданы диапазоны "_w, "Полный запуск "_w));
  EXPECT_TRUE(IecSlaveCreated);
  EXPECT_TRUE(ExchangeRunning);
  EXPECT_TRUE(StartupDone);
  EXPECT_TRUE(ModbusTcpEnabled);
  EXPECT_TRUE(IecWriteBuffer);
}

TEST_F(ServiceSequence, GuardedStartStepsLogTheirWordsAndTheStartGoesOn) {
  struct Case {
    const char* step;
    std::string line;
  };
  // Each guarded step logs its own prefix followed by the exception's message. The start still
  // ends with the full-start line and sets StartupDone.
  const Case cases[] = {
      {"StartOpcUa", "Ошибка Start OPC UA boom"_w},
      {"StartWebServ", "Ошибка Start_WebServ boom"_w},
      {"StartWebServMain", "Ошибка Start_WebServ_main boom"_w},
      {"ReadModbusCfg", "Ошибка MB bad file"_w},
      {"BindPeremToModbusTags", "Ошибка MB boom"_w},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Reset(c.step);
    StartService();
    const auto log = LogTexts();
    EXPECT_THAT(log, ::testing::Contains(c.line));
    EXPECT_EQ(log.back(), "Полный запуск "_w);
    EXPECT_TRUE(StartupDone);
  }
}

TEST_F(ServiceSequence, UnguardedStartFailureEndsTheStartWithoutFurtherLines) {
  struct Case {
    const char* step;
    bool started;  // the failing step comes after "Полный запуск "
  };
  // StartServiceTick is the only listed step that runs after the full-start line. For it alone,
  // StartupDone is already true and the log ends with that line when the exception leaves.
  const Case cases[] = {{"LoadProjectFile", false},
                        {"StartIec104Slave", false},
                        {"BuildAlarmTable", false},
                        {"BindUAClientTags", false},
                        {"StartServiceTick", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Reset(c.step);
    EXPECT_THROW(StartService(), std::runtime_error);
    // The failing step being the last recorded call shows that no step ran after it.
    EXPECT_EQ(calls_.back(), c.step);
    const auto log = LogTexts();
    for (const auto& line : log)
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Ошибка"_w)));
    EXPECT_EQ(StartupDone.load(), c.started);
    EXPECT_EQ(!log.empty() && log.back() == "Полный запуск "_w, c.started);
  }
}

TEST_F(ServiceSequence, ChannelErrorAndNoDevices) {
  // The text comes from CreateModBusDevThreads's return value and is logged after the channel
  // error prefix.
  channel_error_ = "port 5000 busy";
  StartService();
  EXPECT_THAT(LogTexts(), ::testing::Contains("Ошибка прозрачных каналов: port 5000 busy"_w));

  // Without devices no binding and no polling threads; ExchangeRunning still set.
  std::remove(program_.dir().File("log_service.txt").c_str());
  // Both flags are cleared, so the next start must set ExchangeRunning again itself, even with no
  // device to poll.
  IecSlaveCreated = false;
  ExchangeRunning = false;
  device_count_ = 0;
  calls_.clear();
  StartService();
  EXPECT_THAT(calls_, ::testing::Not(::testing::Contains("CreateModBusDevThreads")));
  EXPECT_TRUE(ExchangeRunning);
}

TEST_F(ServiceSequence, SecondFullStartStopsAfterTheOpcUaStep) {
  StartService();
  calls_.clear();
  // A full start after a completed start runs only its settings read and the OPC UA step, then
  // returns.
  FullStart();
  EXPECT_THAT(calls_, ElementsAre("ReadSettingsIni", "StartOpcUa"));
}

TEST_F(ServiceSequence, OpcUaClientsLogLineOnlyWithConfiguredServers) {
  OpcUaClientCount = 1;
  StartService();
  EXPECT_THAT(LogTexts(), ::testing::Contains("Cозданы OPC_UA тэги "_w));
}

TEST_F(ServiceSequence, OpcUaServerPausesOneThirdMillisecondPerVariable) {
  // 3000 variables at a third of a millisecond each give the 1000 ms pause that the fake clock
  // records.
  PeremCount = 3000;
  OpcUaServerEnabled = true;
  StartService();
  EXPECT_EQ(clock_.total_slept_ms(), 1000);
}

TEST_F(ServiceSequence, StopRunsEveryStepInOrderWithItsLogLines) {
  // StopService acts only while IecSlaveCreated is true and clears it. That is why the second call
  // records nothing.
  IecSlaveCreated = true;
  StopService();
  EXPECT_THAT(calls_, ElementsAre("StopIec104Slave", "StopModBusDevThreads", "StopWebServ",
                                  "StopOpcUaServer", "StopMBSlaveThreads", "FreeMBTcpServers",
                                  "StopUAClients", "StopWebServMain", "StopServiceTick"));
  EXPECT_THAT(LogTexts(), ElementsAre("Остановка Web-сервера "_w, "Очистка памяти "_w,
                                      "Stop_UA_clients ", "Stop WebServ ", "Сервис остановлен"_w));
  EXPECT_FALSE(IecSlaveCreated);
  calls_.clear();
  StopService();  // nothing more once stopped
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceSequence, GuardedStopStepsLogAndTheStopGoesOn) {
  struct Case {
    const char* step;
    std::vector<std::string> log;
  };
  // The position of each error line shows where its step runs among the stop's log lines. A
  // failing StopUAClients adds no line, and the stop still finishes.
  const std::vector<Case> cases = {
      {"StopIec104Slave",
       {"Ошибка 23 boom"_w, "Остановка Web-сервера "_w, "Очистка памяти "_w, "Stop_UA_clients ",
        "Stop WebServ ", "Сервис остановлен"_w}},
      {"StopModBusDevThreads",
       {"Ошибка 123 Modbusboom"_w, "Остановка Web-сервера "_w, "Очистка памяти "_w,
        "Stop_UA_clients ", "Stop WebServ ", "Сервис остановлен"_w}},
      {"StopWebServ",
       {"Остановка Web-сервера "_w, "Ошибка 25 boom"_w, "Очистка памяти "_w, "Stop_UA_clients ",
        "Stop WebServ ", "Сервис остановлен"_w}},
      {"StopOpcUaServer",
       {"Остановка Web-сервера "_w, "Очистка памяти "_w, "Ошибка 24 boom"_w, "Stop_UA_clients ",
        "Stop WebServ ", "Сервис остановлен"_w}},
      {"StopUAClients",
       {"Остановка Web-сервера "_w, "Очистка памяти "_w, "Stop_UA_clients ", "Stop WebServ ",
        "Сервис остановлен"_w}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::remove(program_.dir().File("log_service.txt").c_str());
    fail_step_ = c.step;
    IecSlaveCreated = true;
    StopService();
    EXPECT_THAT(LogTexts(), ElementsAreArray(c.log));
  }
}

TEST_F(ServiceSequence, UnguardedStopFailureLeavesTheStop) {
  // These two steps let the exception leave StopService before "Сервис остановлен" is written.
  for (const char* step : {"FreeMBTcpServers", "StopWebServMain"}) {
    SCOPED_TRACE(step);
    std::remove(program_.dir().File("log_service.txt").c_str());
    fail_step_ = step;
    IecSlaveCreated = true;
    EXPECT_THROW(StopService(), std::runtime_error);
    EXPECT_THAT(LogTexts(), ::testing::Not(::testing::Contains("Сервис остановлен"_w)));
  }
}

TEST_F(ServiceSequence, RestartRequestEndsTheLoopAndStopsInOrder) {
  ServiceRunning = true;
  // With the restart request already set, the loop ends on its first check after the start. The
  // log's last eight lines run from the full-start line through the stop's lines to " End stop ".
  RestartRequest = true;
  EXPECT_EQ(RunService(), 0);
  const auto log = LogTexts();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 8], "Полный запуск "_w);
  EXPECT_EQ(log[log.size() - 7], " Reconfigure Service ");
  EXPECT_EQ(log[log.size() - 2], "Сервис остановлен"_w);
  EXPECT_EQ(log.back(), " End stop ");
  EXPECT_FALSE(ServiceRunning);
}

TEST_F(ServiceSequence, MainLoopCountsWrapsAndExchangesEveryFourthPass) {
  IecOn = true;
  ServiceRunning = true;
  MainLoopCounter = 0;
  // With IecOn set, each pass sleeps 50 ms and exchanges on every fourth counter value. Eight
  // passes therefore give two exchanges and 400 ms of sleep.
  for (int i = 0; i < 8; ++i) MainLoopPass();
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "ExchangeIec104Slave"), 2);
  EXPECT_EQ(clock_.total_slept_ms(), 8 * 50);

  // The pass that goes past 2047483647 wraps to 0 after its sleep; the new
  // value 2047483648 is divisible by 4, so that pass exchanges.
  calls_.clear();
  MainLoopCounter = 2047483647;
  MainLoopPass();
  EXPECT_EQ(MainLoopCounter.load(), 0);
  EXPECT_THAT(calls_, ElementsAre("ExchangeIec104Slave"));
  // After the wrap to 0, counting restarts: the next pass leaves the counter at 1.
  MainLoopPass();
  EXPECT_EQ(MainLoopCounter.load(), 1);

  // Without IEC-104 no exchange at all.
  IecOn = false;
  calls_.clear();
  for (int i = 0; i < 8; ++i) MainLoopPass();
  EXPECT_TRUE(calls_.empty());
  // Passes never clear ServiceRunning; only the restart path in RunService does.
  EXPECT_TRUE(ServiceRunning);
}

TEST_F(ServiceSequence, UserPageListsAndArchiveFlag) {
  // Only users 1 to WebUserCount are processed. A page name that already contains ".html" anywhere
  // is kept, as "a.html.bak" shows. Any other name gets ".html" appended, so an empty one becomes
  // ".html".
  WebUsers.resize(3);
  WebUserCount = 2;
  WebUsers[1].Pages = {"main", "a.html.bak", "b.html", ""};
  WebUsers[2].Pages = {"x"};
  PrepareUserPageLists();
  EXPECT_THAT(WebUsers[1].Pages, ElementsAre("main.html", "a.html.bak", "b.html", ".html"));
  EXPECT_THAT(WebUsers[2].Pages, ElementsAre("x.html"));

  // Variables are scanned from 1 to PeremCount inclusive: a flag on Perem[3] with a count of 3 is
  // enough to enable the archive.
  PeremCount = 3;
  CheckArchiveEnabled();
  EXPECT_FALSE(ArchiveEnabled);
  Perem[3].Archive = true;
  CheckArchiveEnabled();
  EXPECT_TRUE(ArchiveEnabled);
}

TEST_F(ServiceSequence, LoadIniDefaultsAndValues) {
  // When load.ini is missing, the defaults hold: no advice callback, data callback on, and an
  // update rate of 500. The keys in the [OPC] section override them.
  ReadLoadIni();
  EXPECT_FALSE(LoadIni.AdviceCallback);
  EXPECT_TRUE(LoadIni.DataCallback);
  EXPECT_EQ(LoadIni.OPCUpdateRate, 500);
  program_.dir().Write("load.ini", "[OPC]\nAdviceCallback=1\nDataCallback=0\nOPCUpdateRate=250\n");
  ReadLoadIni();
  EXPECT_TRUE(LoadIni.AdviceCallback);
  EXPECT_FALSE(LoadIni.DataCallback);
  EXPECT_EQ(LoadIni.OPCUpdateRate, 250);
}

}  // namespace
