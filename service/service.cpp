#include "service/service.h"

#include <exception>
#include <string>
#include <string_view>

#include "core/alarms.h"
#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "core/service_log.h"
#include "core/value_bus.h"
#include "iec104/iec104.h"
#include "modbus_slave/modbus_slave.h"
#include "opcua/opcua.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "polling/polling.h"
#include "service/connection_queries.h"
#include "web/web.h"

namespace service {

namespace value_bus = core::value_bus;
using core::BuildAlarmTable;
using core::ConfigDir;
using core::ExchangeRunning;
using core::ExeFileName;
using core::IecOn;
using core::IecSlaveCreated;
using core::IecWriteBuffer;
using core::kServiceLogName;
using core::LoadProjectFile;
using core::LogFailure;
using core::ModbusTcpEnabled;
using core::OpcUaClientCount;
using core::OpcUaServerEnabled;
using core::Perem;
using core::PeremCount;
using core::ProgramDir;
using core::ReadSettingsIni;
using core::RegisterHistorySinks;
using core::RestartRequest;
using core::ScanAlarms;
using core::ServiceRunning;
using core::StartupDone;
using core::TraceLog;
using core::WebUserCount;
using core::WebUsers;
using core::WriteArchiveLine;
using core::WriteLog;

LoadIniSettings LoadIni;
std::atomic<int32_t> MainLoopCounter{0};

namespace {

// The main loop's pass counter wraps here, not at the 32-bit limit.
constexpr int32_t kMainLoopCounterLimit = 2047483647;
constexpr int64_t kMainLoopSleepMs = 50;
// The IEC-104 exchange runs on every 4th pass (about every 200 ms).
constexpr int32_t kIecExchangeEveryPasses = 4;
// After starting the OPC UA server the start pauses this many ms per variable.
constexpr int32_t kOpcUaPauseDivisor = 3;

void Log(std::string_view text) {
  WriteLog(text, kServiceLogName);
}

// A start or stop step that may fail without ending the sequence: one log
// line of its own words and the exception message.
void Guarded(std::string_view words, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    LogFailure(words, std::current_exception());
  }
}

void Call(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

ServiceSteps& Steps() {
  // Never destroyed: the tick thread reads it.
  static ServiceSteps& steps = *new ServiceSteps(DefaultServiceSteps());
  return steps;
}

ServiceSteps DefaultServiceSteps() {
  ServiceSteps s;
  s.BuildAlarmTable = &BuildAlarmTable;
  s.StartServiceTick = &StartServiceTick;
  s.StopServiceTick = &StopServiceTick;
  s.ScanAlarms = &ScanAlarms;
  s.WriteArchiveLine = &WriteArchiveLine;
  // The subsystems built into this service wire their calls here.
  s.RegisterValueSinks = [] {
    // Each kind of sink has its own place in the bus, whatever the order of
    // registration here.
    modbus_slave::RegisterValueSinks();
    polling::RegisterValueSinks();
    iec104::RegisterValueSinks();
    opcua::RegisterValueSinks();
    opcua::RegisterClientValueSinks();
  };
  s.StartOpcUa = &opcua::Start_OPC_UA;
  s.StopOpcUaServer = &opcua::StopOpcUaServer;
  s.BindUAClientTags = &opcua::BindUAClientTags;
  s.StopUAClients = &opcua::Stop_UA_clients;
  s.StartIec104Slave = &iec104::Start_IEC_104_Slave;
  s.ExchangeIec104Slave = &iec104::Exchange_IEC_104_Slave;
  s.StopIec104Slave = &iec104::Stop_IEC_104_Slave;
  s.ReadModbusCfg = &polling::ReadModbusCfg;
  s.ModBusDevCount = &polling::DeviceCount;
  s.BindPeremToModbusTags = [] {
    polling::BindPeremToModbusTags();
    // Written values become device writes only once each variable knows its
    // device and tag.
    polling::EnableValueSinks();
  };
  s.CreateModBusDevThreads = &polling::CreateModBusDevThreads;
  s.StopModBusDevThreads = &polling::StopModBusDevThreads;
  s.TakeNextModbusWrite = &polling::TakeNextModbusWrite;
  s.LoadProjectFile = &LoadProjectFile;
  s.ReadSettingsIni = &ReadSettingsIni;
  s.LinkDoublePointPairs = &modbus_slave::LinkDoublePointPairs;
  s.CreateRtuPorts = &modbus_slave::CreateRtuPorts;
  s.MBSlaveConfigPorts = &modbus_slave::MBSlaveConfigPorts;
  s.MBSlaveOpenPorts = &modbus_slave::MBSlaveOpenPorts;
  s.CreateClientLinks = [] { modbus_slave::CreateClientLinks(); };
  s.StartMBSlaveThread = &modbus_slave::StartMBSlaveThread;
  s.StopMBSlaveThreads = &modbus_slave::StopMBSlaveThreads;
  s.FreeMBTcpServers = &modbus_slave::FreeMBTcpServers;
  s.CreateScadaObj = &web::CreateScadaObj;
  s.PrepareSchemes = &web::PrepareSchemes;
  s.StartWebServ = &web::Start_WebServ;
  s.StartWebServMain = &web::Start_WebServ_main;
  s.StopWebServ = &web::Stop_WebServ;
  s.StopWebServMain = &web::Stop_WebServ_main;
  return s;
}

void ReadLoadIni() {
  const platform::IniFile ini(ProgramDir() + "load.ini");
  LoadIni.AdviceCallback = ini.ReadBool("OPC", "AdviceCallback", false);
  LoadIni.DataCallback = ini.ReadBool("OPC", "DataCallback", true);
  LoadIni.ReadSynchronously = ini.ReadBool("OPC", "ReadSynchronously", false);
  LoadIni.OPCUpdateRate = static_cast<int32_t>(ini.ReadInteger("OPC", "OPCUpdateRate", 500));
  LoadIni.RashirenLog = ini.ReadBool("OPC", "RashirenLog", false);
}

void PrepareUserPageLists() {
  for (int32_t u = 1; u <= WebUserCount && u < static_cast<int32_t>(WebUsers.size()); ++u)
    for (auto& page : WebUsers[static_cast<size_t>(u)].Pages)
      if (page.find(".html") == std::string::npos) page += ".html";
}

void CheckArchiveEnabled() {
  bool enabled = false;
  for (int32_t i = 1; i <= PeremCount; ++i)
    if (Perem[i].Archive) enabled = true;
  ArchiveEnabled = enabled;
}

void ComposeValueBus() {
  if (value_bus::ValueBusSealed()) return;
  RegisterHistorySinks();
  Call(Steps().RegisterValueSinks);
  value_bus::SealValueBus();
}

void StartService() {
  const ServiceSteps& s = Steps();
  // The web servers, the Modbus TCP slave and the IEC-104 station share the
  // process's descriptors: a flood on one port must not take them from the
  // others at a service's default soft limit. The web servers size their
  // caps by the limit raised here, as they start.
  if (std::string error; !platform::RaiseOpenFilesLimit(error))
    Log("Open files limit not raised: " + error);
  // Before the first thread of the service (the outgoing links below): the
  // sinks never change under a thread that spreads values.
  ComposeValueBus();
  ComposeConnectionQueries();
  Call(s.CreateScadaObj);
  // The program entry has already set the fixed paths; nothing here chooses one.
  Call(s.LoadProjectFile);
  Call(s.ReadSettingsIni);
  // The OPC UA server's thread may republish a client's write from its first
  // moment: the pair fields it reads must be final before it runs.
  Call(s.LinkDoublePointPairs);
  Call(s.PrepareSchemes);
  Call(s.CreateClientLinks);
  FullStart();
  Call(s.StartServiceTick);
}

void FullStart() {
  const ServiceSteps& s = Steps();
  Call(s.ReadSettingsIni);
  IecWriteBuffer = true;
  Log("exename - " + ExeFileName);

  if (s.StartOpcUa) {
    Guarded("Ошибка Start OPC UA "_w, [&] {
      s.StartOpcUa();
      if (OpcUaServerEnabled) platform::SleepMs(PeremCount / kOpcUaPauseDivisor);
    });
  }
  if (IecSlaveCreated) return;  // a second full start is refused

  TraceLog = false;
  ReadLoadIni();
  Call(s.CreateRtuPorts);
  Call(s.MBSlaveConfigPorts);
  Call(s.MBSlaveOpenPorts);
  Call(s.StartIec104Slave);
  IecSlaveCreated = true;
  Log("Cоздан IEC_104_Slave"_w);
  ExchangeRunning = true;

  if (s.StartWebServ) Guarded("Ошибка Start_WebServ "_w, s.StartWebServ);
  if (s.StartWebServMain) Guarded("Ошибка Start_WebServ_main "_w, s.StartWebServMain);

  CheckArchiveEnabled();

  if (s.ReadModbusCfg) {
    Guarded("Ошибка MB "_w, [&] {
      ModbusTcpEnabled = true;
      s.ReadModbusCfg(ConfigDir + "/" + "Modbus.cfg");
      if (s.ModBusDevCount && s.ModBusDevCount() > 0) {
        Call(s.BindPeremToModbusTags);
        ExchangeRunning = true;
        if (s.CreateModBusDevThreads) {
          const std::string channel_error = s.CreateModBusDevThreads();
          if (!channel_error.empty()) Log("Ошибка прозрачных каналов: "_w + channel_error);
        }
      }
    });
  }

  Log("Cоединение с БД "_w);  // no database is opened
  PrepareUserPageLists();
  Call(s.BuildAlarmTable);
  Log("Cозданы диапазоны "_w);

  Call(s.BindUAClientTags);
  if (OpcUaClientCount > 0) Log("Cозданы OPC_UA тэги "_w);

  ExchangeRunning = true;
  StartupDone = true;
  Log("Полный запуск "_w);
}

void ClearServiceMemory() {
  // The per-variable locks live in the variable table itself and stay in
  // place for the process exit: a polling thread may still hold one.
  Call(Steps().StopOpcUaServer);
}

void StopService() {
  if (!IecSlaveCreated.exchange(false)) return;
  const ServiceSteps& s = Steps();
  if (s.StopIec104Slave) Guarded("Ошибка 23 "_w, s.StopIec104Slave);
  if (s.StopModBusDevThreads) Guarded("Ошибка 123 Modbus"_w, s.StopModBusDevThreads);
  Guarded("Ошибка 25 "_w, [&] {
    Log("Остановка Web-сервера "_w);
    Call(s.StopWebServ);
  });
  Guarded("Ошибка 24 "_w, [&] {
    Log("Очистка памяти "_w);
    ClearServiceMemory();
  });
  // The slave thread has ended with ServiceRunning; the stop waits for it
  // before the servers it serves go.
  Call(s.StopMBSlaveThreads);
  Call(s.FreeMBTcpServers);
  try {
    Log("Stop_UA_clients ");
    Call(s.StopUAClients);
  } catch (...) {
    // The OPC UA client stop drops its failure without a line.
  }
  Call(s.StopWebServMain);
  Log("Stop WebServ ");
  // Last, so that alarms and the archive are looked after until the end; no
  // thread that the stop ended outlives it.
  Call(s.StopServiceTick);
  Log("Сервис остановлен"_w);
}

void MainLoopPass() {
  const int32_t counter = MainLoopCounter.load() + 1;
  MainLoopCounter = counter;
  if (IecOn && counter % kIecExchangeEveryPasses == 0) Call(Steps().ExchangeIec104Slave);
  platform::SleepMs(kMainLoopSleepMs);
  if (MainLoopCounter.load() > kMainLoopCounterLimit) MainLoopCounter = 0;
  if (RestartRequest) ServiceRunning = false;
}

int RunService() {
  StartService();
  Call(Steps().StartMBSlaveThread);
  MainLoopCounter = 0;
  while (ServiceRunning) MainLoopPass();
  if (RestartRequest) Log(" Reconfigure Service ");
  StopService();
  Log(" End stop ");
  return 0;
}

}  // namespace service
