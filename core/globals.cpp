/*
 * Defines the paths, flags, mapping tables and project settings that globals.h declares, plus
 * three helpers over them. Each string and table is made on the heap and bound to a reference, so
 * none is destroyed at exit. SetProgramPaths derives all four paths from one directory, and
 * ProgramDir gives the executable's directory with a trailing slash. PeerAllowed checks a peer's
 * address against the RazrIP list. ResetGlobalTables also empties the variable table, alarm table
 * and held-back log repeats, and relies on no other thread running.
 */
#include "core/globals.h"

#include <algorithm>

#include "core/alarms.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "platform/files.h"

namespace core {

// The tables and texts below are never destroyed: worker threads read them,
// and the process may exit while one still runs.

std::string& ProjectFileName = *new std::string;
std::string& ConfigDir = *new std::string;
std::string& ExeFileName = *new std::string;
std::string& UaLibDir = *new std::string;

std::atomic<bool> ServiceRunning{false};
std::atomic<bool> RestartRequest{false};
std::atomic<bool> IecSlaveCreated{false};
std::atomic<bool> ExchangeRunning{false};
std::atomic<bool> StartupDone{false};
std::atomic<bool> ModbusTcpEnabled{false};
std::atomic<bool> IecWriteBuffer{false};
std::atomic<bool> TraceLog{false};

// The vectors' sizes and the separate counts are independent: readers go by the counts, and
// ResetGlobalTables zeroes both.
std::vector<TMBConnections>& MBConnCoil = *new std::vector<TMBConnections>;
std::vector<TMBConnections>& MBConnTS = *new std::vector<TMBConnections>;
std::vector<TMBConnections>& MBConnTIT = *new std::vector<TMBConnections>;
int32_t MBConnCoilCount = 0;
int32_t MBConnTSCount = 0;
int32_t MBConnTITCount = 0;

// One entry more than the capacity because entry 0 is unused; the allowed addresses sit in
// 1..RazrIPCount.
std::array<TRazr_IP, kRazrIPCapacity + 1>& RazrIP =
    *new std::array<TRazr_IP, kRazrIPCapacity + 1>();
int32_t RazrIPCount = 0;

bool PeerAllowed(std::string_view ip) {
  if (!IpFilterOn) return true;
  for (int32_t i = 1; i <= RazrIPCount && i <= kRazrIPCapacity; ++i)
    if (RazrIP[static_cast<size_t>(i)].IP == ip) return true;
  return false;
}

std::vector<TUsers_prof>& WebUsers = *new std::vector<TUsers_prof>;
int32_t WebUserCount = 0;
std::vector<TList_schemes>& Schemes = *new std::vector<TList_schemes>;
int32_t SchemeCount = 0;
std::vector<TList_users_schemes>& UserSchemes = *new std::vector<TList_users_schemes>;
int32_t UserSchemeCount = 0;
std::vector<TOPCUA_clienst_drivers>& OPCUA_clienst_drivers =
    *new std::vector<TOPCUA_clienst_drivers>;
int32_t OpcUaClientCount = 0;

// Unlike the flags above, these are plain variables that threads read without synchronisation, so
// only the loader or ResetGlobalTables writes them, before any thread runs.
int32_t StationAddress = 0;
bool RtuPort1On = false, RtuPort2On = false;
std::string& RtuPort1Device = *new std::string;
std::string& RtuPort2Device = *new std::string;
std::string& RtuPort1Baud = *new std::string;
int32_t RtuPort2Baud = 0;
std::string& RtuPort1Parity = *new std::string;
std::string& RtuPort2Parity = *new std::string;
bool MBTcpOn1 = false, MBTcpOn2 = false;
int32_t MBTcpPort1 = 0, MBTcpPort2 = 0;
bool MBTcpRtu1 = false, MBTcpRtu2 = false;
bool Link1Enabled = false, Link2Enabled = false, Link3Enabled = false;
std::string& Link1Host = *new std::string;
std::string& Link2Host = *new std::string;
std::string& Link3Host = *new std::string;
int32_t Link1Port = 0, Link2Port = 0, Link3Port = 0;
bool IpFilterOn = false;
bool IecOn = false;
int32_t IecPort = 0;
int32_t IecK = 0, IecW = 0;
int32_t IecT0 = 0, IecT1 = 0, IecT2 = 0, IecT3 = 0;
bool IecLogOn = false, IecHexLog = false;
bool IecTsNoTime = false, IecTitNoTime = false;
bool WebServOn = false;
int32_t WebServPort = 0;
bool WebServMainOn = false;
int32_t WebServMainPort = 0;
std::string& WebPassword = *new std::string;
std::atomic<int32_t> ArchivePeriodUnit{0};
std::atomic<int32_t> ArchivePeriod{0};
std::atomic<bool> OpcUaServerEnabled{false};
bool OpcUaServerWritable = false, OpcUaNoAnonymous = false;
int32_t OpcUaServerPort = 0;
std::string& OpcUaServerUser = *new std::string;
std::string& OpcUaServerPassword = *new std::string;
bool ObjectContextOn = false;

std::atomic<bool> PollLogEnabled{false};

void SetProgramPaths(const std::string& dir, const std::string& exe_name) {
  ConfigDir = dir;
  // For dir "/opt/x" this gives "/opt/x/main.gpr" and "/opt/x/brovane".
  ProjectFileName = dir + "/main.gpr";
  ExeFileName = dir + "/" + exe_name;
  UaLibDir = dir;
}

std::string ProgramDir() {
  const std::string dir = platform::DirectoryOf(ExeFileName);
  // A root directory keeps its single "/" instead of becoming "//"; any other gets one appended,
  // so "/opt/x" becomes "/opt/x/".
  return dir == "/" ? dir : dir + "/";
}

void ResetGlobalTables() {
  // A table not made yet is still in the state of process start, and so is
  // every entry above the highest one handed out.
  if (Perem.Built()) {
    // The inclusive bound resets entry last itself, and min keeps the loop from going past
    // kPeremCapacity even if Reached reports more. ForgetReached then lowers the mark, so the next
    // reset scans only what is handed out after this one.
    const size_t last = std::min<size_t>(Perem.Reached(), kPeremCapacity);
    for (size_t i = 0; i <= last; ++i) Perem[i].Reset();
    Perem.ForgetReached();
  }
  if (Value_Old.Built()) {
    const size_t last = std::min<size_t>(Value_Old.Reached(), kPeremCapacity);
    for (size_t i = 0; i <= last; ++i) Value_Old[i].Set("");
    Value_Old.ForgetReached();
  }
  // The name index is rebuilt only after the count is zeroed and the entries are cleared.
  PeremCount = 0;
  RebuildPeremNameIndex();
  ResetAlarmTable();
  ServiceLogRepeats().Reset();

  ServiceRunning = false;
  RestartRequest = false;
  IecSlaveCreated = false;
  ExchangeRunning = false;
  StartupDone = false;
  ModbusTcpEnabled = false;
  IecWriteBuffer = false;
  TraceLog = false;

  MBConnCoil.clear();
  MBConnTS.clear();
  MBConnTIT.clear();
  MBConnCoilCount = MBConnTSCount = MBConnTITCount = 0;
  // The address list is a fixed array, so its entries are overwritten with empty ones instead of
  // being removed as in the vectors.
  RazrIP.fill(TRazr_IP{});
  RazrIPCount = 0;
  WebUsers.clear();
  WebUserCount = 0;
  Schemes.clear();
  SchemeCount = 0;
  UserSchemes.clear();
  UserSchemeCount = 0;
  OPCUA_clienst_drivers.clear();
  OpcUaClientCount = 0;

  StationAddress = 0;
  RtuPort1On = RtuPort2On = false;
  RtuPort1Device.clear();
  RtuPort2Device.clear();
  RtuPort1Baud.clear();
  RtuPort2Baud = 0;
  RtuPort1Parity.clear();
  RtuPort2Parity.clear();
  MBTcpOn1 = MBTcpOn2 = false;
  MBTcpPort1 = MBTcpPort2 = 0;
  MBTcpRtu1 = MBTcpRtu2 = false;
  Link1Enabled = Link2Enabled = Link3Enabled = false;
  Link1Host.clear();
  Link2Host.clear();
  Link3Host.clear();
  Link1Port = Link2Port = Link3Port = 0;
  IpFilterOn = false;
  IecOn = false;
  IecPort = 0;
  IecK = IecW = 0;
  IecT0 = IecT1 = IecT2 = IecT3 = 0;
  IecLogOn = IecHexLog = false;
  IecTsNoTime = IecTitNoTime = false;
  WebServOn = false;
  WebServPort = 0;
  WebServMainOn = false;
  WebServMainPort = 0;
  WebPassword.clear();
  ArchivePeriodUnit = 0;
  ArchivePeriod = 0;
  OpcUaServerEnabled = false;
  OpcUaServerWritable = OpcUaNoAnonymous = false;
  OpcUaServerPort = 0;
  OpcUaServerUser.clear();
  OpcUaServerPassword.clear();
  ObjectContextOn = false;
  PollLogEnabled = false;
}

}  // namespace core
