#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "core/globals.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "core/ua_time.h"
#include "core/value_bus.h"
#include "core/value_text.h"
#include "core/values.h"
#include "opcua/opcua.h"
#include "opcua/stack/zetrik_api.h"
#include "platform/cp1251.h"
#include "platform/dynamic_library.h"
#include "platform/number_text.h"
#include "platform/thread.h"

namespace value_bus = core::value_bus;
using core::DateTimeToUATime;
using core::IsInvalidValue;
using core::IsLockedKind;
using core::kServiceLogName;
using core::kUaQualityBad;
using core::NumberOfValue;
using core::OpcUaNoAnonymous;
using core::OpcUaServerEnabled;
using core::OpcUaServerPassword;
using core::OpcUaServerPort;
using core::OpcUaServerUser;
using core::OpcUaServerWritable;
using core::Perem;
using core::PeremCount;
using core::pkPolled;
using core::SetNewValueToPerem;
using core::StoresWrites;
using core::Tx2;
using core::UaLibDir;
using core::WriteLog;

using namespace platform::literals;  // NOLINT: the _w suffix

namespace opcua {
namespace {

constexpr int32_t kLibVersionNoAnonymous = 2;
constexpr int32_t kLibVersionAnonymous = 3;
constexpr int32_t kUaTypeBooleanArg = 0;
constexpr int32_t kUaTypeDoubleArg = 10;
constexpr int32_t kExtraVariableRoom = 3;
constexpr int32_t kGroupRoom = 3;
// OPC UA statuses of a client's write.
constexpr uint32_t kUaGood = 0;
constexpr uint32_t kUaBadOutOfRange = 0x803C0000;
constexpr uint32_t kUaBadInternalError = 0x80020000;

// The entry points, looked up once by Start_OPC_UA before the server thread
// and the value sink go live; read-only afterwards.
struct ServerEntries {
  DLL_add_fn DLL_add = nullptr;
  UA_ServerNetworkLayerTCP_dll_fn UA_ServerNetworkLayerTCP_dll = nullptr;
  setrunning_bool_fn setrunning_bool = nullptr;
  getrunning_bool_fn getrunning_bool = nullptr;
  add_new_group_fn add_new_group = nullptr;
  Add_new_perem_fn Add_new_perem = nullptr;
  Add_All_perem_to_serv_fn Add_All_perem_to_serv = nullptr;
  Set_new_val_to_perem_fn Set_new_val_to_perem = nullptr;
  get_int32_valwrite_by_index_fn get_int32_valwrite_by_index = nullptr;
  get_double_valwrite_by_index_fn get_double_valwrite_by_index = nullptr;
  get_bool_valwrite_by_index_fn get_bool_valwrite_by_index = nullptr;
  Set_new_quality_to_perem_fn Set_new_quality_to_perem = nullptr;
  create_din_arrays_fn create_din_arrays = nullptr;
  // Not needed: without it a write the service refuses is answered Good.
  set_status_valwrite_by_index_fn set_status_valwrite_by_index = nullptr;
};

ServerEntries g_server_lib;
// Kept for the process: the library is never unloaded (nor destroyed).
std::unique_ptr<platform::DynamicLibrary>& g_server_handle =
    *new std::unique_ptr<platform::DynamicLibrary>;
int32_t OpcUaServerLibVersion = kLibVersionAnonymous;

struct TAll_groups_OPC_UA {
  std::string Name;
  std::string Second;
  int32_t GroupId = 0;
};
std::vector<TAll_groups_OPC_UA> All_groups_OPC_UA;
int32_t OpcUaGroupCount = 0;

class ServerSink final : public value_bus::OpcUaServerSink {
 public:
  void SetValue(int32_t type, int32_t index, int32_t int_value, double value, uint32_t quality,
                int64_t source_time, int64_t server_time) override {
    g_server_lib.Set_new_val_to_perem(type, index, int_value, value, quality, source_time,
                                      server_time);
  }
  void SetQuality(int32_t index, uint32_t quality, int64_t source_time,
                  int64_t server_time) override {
    g_server_lib.Set_new_quality_to_perem(index, quality, source_time, server_time);
  }
};

platform::ThreadCount& ServerThreads() {
  static platform::ThreadCount& threads = *new platform::ThreadCount;
  return threads;
}

ServerSink& TheServerSink() {
  static ServerSink* const sink = new ServerSink();  // NOLINT: lives for the process
  return *sink;
}

class TOPCUAThread final : public platform::Thread {
 protected:
  void Execute() override {
    const std::string user = OpcUaServerUser.substr(0, kMaxUaNameLength);
    std::string password = OpcUaServerPassword.substr(0, kMaxUaNameLength);
    password.resize(std::min(password.size(), kMaxUaLoginLength - user.size()));
    const std::string buffer = user + password;
    g_server_lib.UA_ServerNetworkLayerTCP_dll(
        OpcUaServerPort, OpcUaNoAnonymous ? 1 : 0, static_cast<int32_t>(user.size()),
        static_cast<int32_t>(password.size()), &UAWriteCallbackC, buffer.data());
  }

 private:
  // No exception may cross into the library's C code.
  static void UAWriteCallbackC(int32_t index) noexcept {
    try {
      UAWriteCallback(index);
    } catch (...) {
      // A written value the variable cannot take (not finite) is dropped.
    }
  }
};

template <typename Fn>
bool FindServerEntry(Fn& entry, const char* name, std::string& missing) {
  entry = reinterpret_cast<Fn>(g_server_handle->Symbol(name));
  if (entry == nullptr && missing.empty()) missing = name;
  return entry != nullptr;
}

int32_t Int32Or0(const std::string& text) {
  const auto n = platform::ParseInteger(text);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(*n);
}

// Shows a value text of variable index in its node, as the value spreading
// would.
void ShowValue(int32_t index, const Tx2& p, const std::string& text, int64_t time) {
  if (IsInvalidValue(text)) {
    g_server_lib.Set_new_quality_to_perem(index, kUaQualityBad, time, time);
    return;
  }
  g_server_lib.Set_new_val_to_perem(p.Discrete ? kUaTypeBooleanArg : kUaTypeDoubleArg, index,
                                    Int32Or0(text), NumberOfValue(text), 0, time, time);
}

// Every variable's value as the start finds it (the project file's), so that
// a client reads a value before the first change. The sink is ready already:
// a change that comes meanwhile is shown by the spreading, and a locked
// variable's value is read and shown in one step.
void ShowStartValues() {
  const int64_t start = DateTimeToUATime(platform::LocalNow());
  for (int32_t i = 1; i <= PeremCount; ++i) {
    Tx2& p = Perem[static_cast<size_t>(i)];
    std::unique_lock<std::recursive_mutex> lock(p.Lock, std::defer_lock);
    if (IsLockedKind(p.Kind)) lock.lock();
    ShowValue(i, p, p.Value.Get(), start);
  }
}

}  // namespace

void RegisterValueSinks() {
  value_bus::RegisterOpcUaServer(TheServerSink());
}

bool LoadUAServerLib(const std::string& directory) {
  OpcUaServerLibVersion = OpcUaNoAnonymous ? kLibVersionNoAnonymous : kLibVersionAnonymous;
  const std::string file =
      OpcUaServerLibVersion == kLibVersionNoAnonymous ? "libzetrik.so" : "libzetrik3.so";
  const std::string path = directory + "/" + file;
  // The server stays off with one line: a file that is missing, cut short
  // (loading it would end the process with a bus error) or not loadable.
  std::string why;
  if (!g_server_handle) g_server_handle = platform::DynamicLibrary::Open(path, &why);
  if (!g_server_handle) {
    WriteLog("OPC UA сервер выключен: библиотека "_w + path + " не загружена: "_w + why,
             kServiceLogName);
    OpcUaServerEnabled = false;
    return false;
  }
  // A library without one of its entry points is treated as missing: a call
  // through a null entry would end the process.
  std::string missing;
  const bool all =
      FindServerEntry(g_server_lib.DLL_add, "DLL_add", missing) &&
      FindServerEntry(g_server_lib.UA_ServerNetworkLayerTCP_dll, "UA_ServerNetworkLayerTCP_dll",
                      missing) &&
      FindServerEntry(g_server_lib.setrunning_bool, "setrunning_bool", missing) &&
      FindServerEntry(g_server_lib.getrunning_bool, "getrunning_bool", missing) &&
      FindServerEntry(g_server_lib.add_new_group, "add_new_group", missing) &&
      FindServerEntry(g_server_lib.Add_new_perem, "Add_new_perem", missing) &&
      FindServerEntry(g_server_lib.Add_All_perem_to_serv, "Add_All_perem_to_serv", missing) &&
      FindServerEntry(g_server_lib.Set_new_val_to_perem, "Set_new_val_to_perem", missing) &&
      FindServerEntry(g_server_lib.get_int32_valwrite_by_index, "get_int32_valwrite_by_index",
                      missing) &&
      FindServerEntry(g_server_lib.get_double_valwrite_by_index, "get_double_valwrite_by_index",
                      missing) &&
      FindServerEntry(g_server_lib.get_bool_valwrite_by_index, "get_bool_valwrite_by_index",
                      missing) &&
      FindServerEntry(g_server_lib.Set_new_quality_to_perem, "Set_new_quality_to_perem", missing) &&
      FindServerEntry(g_server_lib.create_din_arrays, "create_din_arrays", missing);
  if (!all) {
    WriteLog("OPC UA сервер выключен: в библиотеке "_w + path + " нет точки входа "_w + missing,
             kServiceLogName);
    OpcUaServerEnabled = false;
  }
  g_server_lib.set_status_valwrite_by_index = reinterpret_cast<set_status_valwrite_by_index_fn>(
      g_server_handle->Symbol("set_status_valwrite_by_index"));
  // A library from before this entry point serves all the same, but cannot
  // be told that a write was not applied: its client hears Good.
  if (all && g_server_lib.set_status_valwrite_by_index == nullptr)
    WriteLog("OPC UA сервер: в библиотеке "_w + path +
                 " нет точки входа set_status_valwrite_by_index: на запись, которую сервис "
                 "не принял, клиент получит ответ Good"_w,
             kServiceLogName);
  return all;
}

void Start_OPC_UA() {
  if (!OpcUaServerEnabled) return;
  if (!LoadUAServerLib(UaLibDir)) {
    OpcUaServerEnabled = false;
    return;
  }
  g_server_lib.create_din_arrays(PeremCount + kExtraVariableRoom, kGroupRoom);
  OpcUaGroupCount = 1;
  All_groups_OPC_UA.assign(static_cast<size_t>(OpcUaGroupCount) + 1, {});
  All_groups_OPC_UA[1] = {kOpcUaGroupName, "", kOpcUaGroupId};
  for (int32_t g = 1; g <= OpcUaGroupCount; ++g) {
    const TAll_groups_OPC_UA& group = All_groups_OPC_UA[static_cast<size_t>(g)];
    g_server_lib.add_new_group(static_cast<int32_t>(group.Name.size()), group.GroupId,
                               group.Name.data());
  }
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& p = Perem[static_cast<size_t>(i)];
    const std::string name = p.Name.substr(0, kMaxUaNameLength);
    g_server_lib.Add_new_perem(static_cast<int32_t>(name.size()), i,
                               p.Discrete ? kUaTypeBooleanArg : kUaTypeDoubleArg, kOpcUaGroupId, 1,
                               OpcUaServerWritable ? 1 : 0, name.data());
  }
  // The library refuses a user-name login without both; with anonymous
  // login refused too, no client can log in.
  if (OpcUaNoAnonymous && (OpcUaServerUser.empty() || OpcUaServerPassword.empty()))
    WriteLog(
        "OPC UA сервер: анонимный вход запрещён, а имя пользователя или пароль не заданы: "
        "ни один клиент не войдёт"_w,
        kServiceLogName);
  TheServerSink().SetReady(true);
  ShowStartValues();
  // Frees itself when the server call returns; the stop (StopOpcUaServer)
  // makes it return and waits for it: its write callback reaches every part
  // of the service.
  (new TOPCUAThread())->Start(true, &ServerThreads());
}

void StopOpcUaServer() {
  if (!OpcUaServerEnabled || !g_server_lib.getrunning_bool) return;
  // The server thread ends; the library stays mapped for the value calls that
  // other threads may still be making.
  // A server thread that has not yet reached the library's server call is
  // told too, or it would serve on after the stop.
  if (g_server_lib.getrunning_bool(true) || ServerThreads().Live() > 0)
    g_server_lib.setrunning_bool(false);
  ServerThreads().WaitNone(platform::kThreadStopWaitMs);
}

void UAWriteCallback(int32_t index) {
  const int32_t int_value = g_server_lib.get_int32_valwrite_by_index(index);
  const double d = g_server_lib.get_double_valwrite_by_index(index);
  const bool b = g_server_lib.get_bool_valwrite_by_index(index);
  const uint32_t status = SetPeremFromUAWrite(index, int_value, b, d);
  // The library answers the client once this callback returns: a value the
  // service did not apply must not be answered Good.
  if (status != kUaGood && g_server_lib.set_status_valwrite_by_index != nullptr)
    g_server_lib.set_status_valwrite_by_index(index, status);
}

uint32_t SetPeremFromUAWrite(int32_t index, int32_t /*int_value*/, bool bool_value,
                             double double_value) {
  if (index < 1 || index > PeremCount) return kUaGood;
  const Tx2& p = Perem[static_cast<size_t>(index)];
  const std::string text =
      p.Discrete ? (bool_value ? "1" : "0") : platform::FormatNumber(double_value);
  const core::WriteResult result = SetNewValueToPerem(p.Name, text);
  // A variable that stores the written value without spreading it would
  // leave the node on its old value; a polled one has been spread already.
  if (StoresWrites(p.Kind) && p.Kind != pkPolled)
    ShowValue(index, p, p.Value.Get(), DateTimeToUATime(platform::LocalNow()));
  switch (result) {
    case core::WriteResult::kTaken:
      return kUaGood;
    case core::WriteResult::kRefused:
      return kUaBadOutOfRange;
    case core::WriteResult::kFailed:
      break;
  }
  return kUaBadInternalError;
}

}  // namespace opcua
