#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Start, main loop, 1-second tick and stop of the service: the only place that
// calls every subsystem.

namespace service {

// The calls the start, tick and stop make into the subsystems. An empty entry
// is a subsystem that is not built into this service; its step is left out.
// DefaultServiceSteps() wires the real ones; tests replace single entries.
struct ServiceSteps {
  // The subsystems' sinks of the value bus, registered before any thread.
  std::function<void()> RegisterValueSinks;
  // StartService (unguarded unless said otherwise).
  std::function<void()> CreateScadaObj;
  std::function<void()> LoadProjectFile;
  std::function<void()> ReadSettingsIni;
  // What republishing a value reads is made complete before any thread runs.
  std::function<void()> LinkDoublePointPairs;
  std::function<void()> PrepareSchemes;
  std::function<void()> CreateClientLinks;
  // FullStart.
  std::function<void()> StartOpcUa;  // guarded: "Ошибка Start OPC UA "
  std::function<void()> CreateRtuPorts;
  std::function<void()> MBSlaveConfigPorts;
  std::function<void()> MBSlaveOpenPorts;
  std::function<void()> StartIec104Slave;
  std::function<void()> StartWebServ;      // guarded: "Ошибка Start_WebServ "
  std::function<void()> StartWebServMain;  // guarded: "Ошибка Start_WebServ_main "
  // Device file and polling, one guarded step: "Ошибка MB ".
  std::function<void(const std::string& path)> ReadModbusCfg;
  std::function<int32_t()> ModBusDevCount;
  std::function<void()> BindPeremToModbusTags;
  std::function<std::string()> CreateModBusDevThreads;  // error text of the transparent channels
  std::function<void()> BuildAlarmTable;
  std::function<void()> BindUAClientTags;
  // The last start step; tests replace it so that no tick thread runs.
  std::function<void()> StartServiceTick;
  // Run sequence and main loop.
  std::function<void()> StartMBSlaveThread;
  std::function<void()> ExchangeIec104Slave;
  // Service tick.
  std::function<void()> TakeNextModbusWrite;
  std::function<void()> ScanAlarms;
  std::function<void()> WriteArchiveLine;
  // StopService.
  std::function<void()> StopIec104Slave;       // guarded: "Ошибка 23 "
  std::function<void()> StopModBusDevThreads;  // guarded: "Ошибка 123 Modbus"
  std::function<void()> StopWebServ;           // guarded: "Ошибка 25 "
  std::function<void()> StopOpcUaServer;       // part of ClearServiceMemory
  std::function<void()> StopMBSlaveThreads;    // unguarded
  std::function<void()> FreeMBTcpServers;      // unguarded
  std::function<void()> StopUAClients;         // guarded, dropped without a line
  std::function<void()> StopWebServMain;       // unguarded
  // Ends the tick that StartServiceTick started and waits for it.
  std::function<void()> StopServiceTick;
};

ServiceSteps& Steps();
ServiceSteps DefaultServiceSteps();

// Settings of the start that are used by nothing but kept.
struct LoadIniSettings {
  bool AdviceCallback = false;
  bool DataCallback = true;
  bool ReadSynchronously = false;
  int32_t OPCUpdateRate = 500;
  bool RashirenLog = false;
};
extern LoadIniSettings LoadIni;

extern std::atomic<int32_t> MainLoopCounter;
extern std::atomic<bool> ArchiveEnabled;

// Registers every sink of the value bus (the core's history and journal, then
// RegisterValueSinks of Steps()) and seals the bus. Runs once per process:
// later calls find the bus sealed and do nothing. StartService begins with it.
void ComposeValueBus();
void StartService();
void FullStart();
void StopService();
void ClearServiceMemory();
void ReadLoadIni();
void PrepareUserPageLists();
void CheckArchiveEnabled();

// One pass of the main loop (work, 50 ms sleep, counter wrap, restart check).
void MainLoopPass();
// The whole run sequence after daemonising: start, Modbus slave thread, main
// loop while ServiceRunning, stop. Returns the exit code (0).
int RunService();

// Service tick.
void StartServiceTick();
// Ends every tick thread and waits for them (up to platform::kThreadStopWaitMs).
void StopServiceTick();
void ServiceTickStep();
// One tick: write-queue step, then ServiceTickStep; a failure of either is
// logged and the next tick comes as usual.
void ServiceTickOnce();
// Whether the tick at hour:minute:second writes an archive line.
bool ArchiveLineDue(int32_t unit, int32_t period, int hour, int minute, int second);

}  // namespace service
