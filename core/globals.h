#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Global tables, settings and process-wide flags of the service. Tables are
// filled once at start by the project loader and read by every subsystem.

namespace core {

// ---- Fixed paths: set by the program entry (tests point them at a temp folder).
extern std::string& ProjectFileName;  // "<dir>/main.gpr"
extern std::string& ConfigDir;        // "<dir>"
extern std::string& ExeFileName;      // "<dir>/brovane"
extern std::string& UaLibDir;         // "<dir>"

// Points the four paths at one program directory (dir without trailing slash).
void SetProgramPaths(const std::string& dir, const std::string& exe_name = "brovane");
// Directory part of ExeFileName followed by "/".
std::string ProgramDir();

// ---- Process-wide flags, written by one side and polled by the others.
extern std::atomic<bool> ServiceRunning;
extern std::atomic<bool> RestartRequest;
extern std::atomic<bool> IecSlaveCreated;
extern std::atomic<bool> ExchangeRunning;
extern std::atomic<bool> StartupDone;
extern std::atomic<bool> ModbusTcpEnabled;
extern std::atomic<bool> IecWriteBuffer;
extern std::atomic<bool> TraceLog;

// ---- Modbus-slave and IEC-104 mapping tables (entries 1..count; entry 0 unused).
struct TMBConnections {
  std::string Name;
  std::string Name2;
  int32_t Address = 0;
  int32_t FirstIndex = 0;
  int32_t TuAddress = 0;
  int32_t Format = 0;
  int32_t IecType = 0;
  bool NoIec = false;
};
extern std::vector<TMBConnections>& MBConnCoil;
extern std::vector<TMBConnections>& MBConnTS;
extern std::vector<TMBConnections>& MBConnTIT;
extern int32_t MBConnCoilCount;
extern int32_t MBConnTSCount;
extern int32_t MBConnTITCount;

// ---- Allowed clients of the listeners that give a peer access to the plant
// (Modbus TCP slave, IEC-104 station, transparent channels).
inline constexpr int32_t kRazrIPCapacity = 200;
struct TRazr_IP {
  std::string IP;
  std::string Note;
};
extern std::array<TRazr_IP, kRazrIPCapacity + 1>& RazrIP;
extern int32_t RazrIPCount;
// Whether a peer of that IP address may connect: always while IpFilterOn is
// clear, else only when the address is one of RazrIP 1..RazrIPCount (the
// whole text compared).
bool PeerAllowed(std::string_view ip);

// ---- HMI users (entries 1..WebUserCount). No users: no login, every right.
struct TUsers_prof {
  std::string Name;
  std::string Password;
  std::string FullName;
  std::vector<std::string> Pages;  // pages the user may not open
  bool CanControl = false;
  bool CanKvitir = false;
};
extern std::vector<TUsers_prof>& WebUsers;
extern int32_t WebUserCount;

// ---- HMI scheme pages (entries 1..SchemeCount).
struct Tchange_gr_prim {
  std::string ElementId;
  std::string Property;
  std::string Method;
  std::string Prefix;
  std::string Expression;
  int32_t ValueFormat = 0;
};
struct TList_schemes {
  std::string Name;
  std::string Title;
  std::vector<std::string> Svg;
  bool Hidden = false;
  std::vector<Tchange_gr_prim> Prims;  // entries 1..PrimCount
  int32_t PrimCount = 0;
  std::vector<int32_t> PeremIdx;
  int32_t PeremCnt = 0;
  std::vector<std::string> Script;
  std::string Background;
};
extern std::vector<TList_schemes>& Schemes;
extern int32_t SchemeCount;

// ---- Extra menu pages (entries 1..UserSchemeCount).
struct TList_users_schemes {
  std::string Name;
  std::string Title;
  int32_t PageType = 0;  // 1 journal page, 2 measurements page
  bool Hidden = false;
};
extern std::vector<TList_users_schemes>& UserSchemes;
extern int32_t UserSchemeCount;

// ---- OPC UA client connections (entries 1..OpcUaClientCount).
struct TOPCUA_clienst_drivers {
  std::string Name;
  std::string ServerUrl;
  std::string User;
  std::string Password;
  bool AnonymousLogin = false;
};
extern std::vector<TOPCUA_clienst_drivers>& OPCUA_clienst_drivers;
extern int32_t OpcUaClientCount;

// ---- Settings from the project file, constant once loaded.
extern int32_t StationAddress;
extern bool RtuPort1On, RtuPort2On;
extern std::string& RtuPort1Device;
extern std::string& RtuPort2Device;
extern std::string& RtuPort1Baud;
extern int32_t RtuPort2Baud;
extern std::string& RtuPort1Parity;
extern std::string& RtuPort2Parity;
extern bool MBTcpOn1, MBTcpOn2;
extern int32_t MBTcpPort1, MBTcpPort2;
extern bool MBTcpRtu1, MBTcpRtu2;
extern bool Link1Enabled, Link2Enabled, Link3Enabled;
extern std::string& Link1Host;
extern std::string& Link2Host;
extern std::string& Link3Host;
extern int32_t Link1Port, Link2Port, Link3Port;
extern bool IpFilterOn;
extern bool IecOn;
extern int32_t IecPort;
extern int32_t IecK, IecW;
extern int32_t IecT0, IecT1, IecT2, IecT3;
extern bool IecLogOn, IecHexLog;
extern bool IecTsNoTime, IecTitNoTime;
extern bool WebServOn;
extern int32_t WebServPort;
extern bool WebServMainOn;
extern int32_t WebServMainPort;
extern std::string& WebPassword;
extern std::atomic<int32_t> ArchivePeriodUnit;
extern std::atomic<int32_t> ArchivePeriod;
extern std::atomic<bool> OpcUaServerEnabled;  // cleared by the start when the library is missing
extern bool OpcUaServerWritable, OpcUaNoAnonymous;
extern int32_t OpcUaServerPort;
extern std::string& OpcUaServerUser;
extern std::string& OpcUaServerPassword;
extern bool ObjectContextOn;

// From "cnf.ini": the polling threads' exchange logs.
extern std::atomic<bool> PollLogEnabled;

// Returns every table, setting and flag above, the variable table, the alarm
// table and the service log's held-back repeats to the state of process start.
// For tests and the loader; no thread may run.
void ResetGlobalTables();

}  // namespace core
