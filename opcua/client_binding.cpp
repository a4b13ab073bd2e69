#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "core/value_bus.h"
#include "core/values.h"
#include "opcua/opcua.h"
#include "opcua/stack/zetrik_cli_api.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/dynamic_library.h"
#include "platform/number_text.h"
#include "platform/thread.h"

namespace value_bus = core::value_bus;
using core::kServiceLogName;
using core::LogDueRepeatSummaries;
using core::OPCUA_clienst_drivers;
using core::OpcUaClientCount;
using core::Perem;
using core::PeremCount;
using core::pkOpcUaClient;
using core::ServiceLogRepeats;
using core::TOPCUA_clienst_drivers;
using core::Tx2;
using core::UaLibDir;
using core::UpdatePeremByIndex;
using core::WriteLog;

namespace opcua {
namespace {

constexpr int32_t kFirstDelayMs = 200;
constexpr int32_t kSecondDelayMs = 700;
constexpr int32_t kDelayVariablesPerMs = 100;
constexpr int32_t kPollPauseMs = 300;
constexpr int32_t kConnectPauseMs = 1000;
constexpr int32_t kStopPauseMs = 20;
constexpr int32_t kTerminatePauseMs = 300;
constexpr int32_t kPublishIntervalMs = 250;
constexpr int32_t kPublishNotCalled = 8;
// Publish results below this are a working connection.
constexpr uint32_t kLastGoodPublish = 1;
constexpr int32_t kTypeBoolean = 0;
constexpr int32_t kTypeInt32 = 5;
constexpr int32_t kTypeUInt64 = 8;
constexpr int32_t kTypeDouble = 10;
// Status codes of write_tag_dll for a write it did not queue.
constexpr uint32_t kBadNotConnected = 0x808A0000;
constexpr uint32_t kBadResourceUnavailable = 0x80040000;
constexpr uint32_t kBadTypeMismatch = 0x80740000;
constexpr uint32_t kBadOutOfRange = 0x803C0000;
// Whole numbers of more digits than this are beyond every integer type.
constexpr size_t kMaxWholeDigits = 25;
constexpr int kStatusHexDigits = 8;
constexpr int32_t kNodeNumeric = 1;
constexpr int32_t kNodeString = 0;
constexpr int32_t kDefaultNamespace = 1;
constexpr const char kNoValue[] = "??";
constexpr const char kLibraryFile[] = "libzetrikcli4.so";

struct TUA_tag_th {
  int32_t Namespace = kDefaultNamespace;
  int32_t NumericId = 0;
  int32_t NodeKind = kNodeNumeric;
  std::string StringId;
  bool Refused = false;  // a string id too long for the library
  // Read by writers on other threads while the client thread learns it.
  std::atomic<bool> TypeKnown{false};
  std::atomic<int32_t> ValueType{-1};
  int32_t PeremIndex = 0;
  std::string PeremName;
};

struct Connection {
  int32_t TagCount = 0;
  std::vector<std::unique_ptr<TUA_tag_th>> Tags;  // from index 1
  bool LoginRefused = false;
};

// Built by BindUAClientTags before any client thread starts; the threads
// and writers only read the layout afterwards.
std::vector<Connection>& g_connections = *new std::vector<Connection>;

struct ClientEntries {
  create_din_arrays_cli_fn create_din_arrays_cli = nullptr;
  create_din_array_tag_fn create_din_array_tag = nullptr;
  add_tag_to_cli_with_numeric_dll_fn add_tag_to_cli_with_numeric_dll = nullptr;
  create_new_client_dll_fn create_new_client_dll = nullptr;
  std::atomic<Subscriptions_manuallySendPublishRequest_dll_fn> publish{nullptr};
  Get_is_changed_tag_dll_fn Get_is_changed_tag_dll = nullptr;
  Get_type_tag_dll_fn Get_type_tag_dll = nullptr;
  Get_bool_val_tag_dll_fn Get_bool_val_tag_dll = nullptr;
  Get_int32_val_tag_dll_fn Get_int32_val_tag_dll = nullptr;
  Get_double_val_tag_dll_fn Get_double_val_tag_dll = nullptr;
  Get_source_timesamp_tag_dll_fn Get_source_timesamp_tag_dll = nullptr;
  Get_server_timesamp_tag_dll_fn Get_server_timesamp_tag_dll = nullptr;
  Delete_server_dll_fn Delete_server_dll = nullptr;
  write_tag_dll_fn write_tag_dll = nullptr;
  Get_status_tag_dll_fn Get_status_tag_dll = nullptr;
  Delete_UA_subscription_dll_fn Delete_UA_subscription_dll = nullptr;
};

ClientEntries g_client_lib;
// Never unloaded (nor destroyed): a client thread that outlives the stop's
// wait may still be inside it.
std::unique_ptr<platform::DynamicLibrary>& g_client_handle =
    *new std::unique_ptr<platform::DynamicLibrary>;
std::atomic<bool> g_loaded{false};
std::atomic<bool> UaClientsRunning{false};
platform::ThreadCount& ClientThreads() {
  static platform::ThreadCount& threads = *new platform::ThreadCount;
  return threads;
}

struct ThreadState {
  std::atomic<bool> terminate{false};
};
std::vector<std::shared_ptr<ThreadState>>& UaClientThreads =
    *new std::vector<std::shared_ptr<ThreadState>>;  // [1..count]

void Log(const std::string& text) {
  WriteLog(text, kServiceLogName);
}

void SetAllNoValue(const Connection& c) {
  for (int32_t t = 1; t <= c.TagCount; ++t) {
    const TUA_tag_th& tag = *c.Tags[static_cast<size_t>(t)];
    UpdatePeremByIndex(tag.PeremName, tag.PeremIndex, kNoValue);
  }
}

// Boolean and every number type up to Double, in the library's numbering.
bool KnownType(int32_t type) {
  return type >= kTypeBoolean && type <= kTypeDouble;
}

// An infinity or NaN from a server is no value a variable can hold.
std::string NumberText(double value) {
  return std::isfinite(value) ? platform::FormatNumber(value) : kNoValue;
}

std::string WriteRefusal(uint32_t status) {
  switch (status) {
    case kBadNotConnected:
      return "нет связи с сервером"_w;
    case kBadResourceUnavailable:
      return "очередь записи заполнена"_w;
    case kBadTypeMismatch:
      return "тип узла неизвестен или не поддерживается"_w;
    case kBadOutOfRange:
      return "значение вне диапазона типа узла"_w;
    default: {
      char hex[kStatusHexDigits + 1];
      std::snprintf(hex, sizeof hex, "%08X", status);
      return "код 0x"_w + hex;
    }
  }
}

// The digits of a number text without leading and trailing zeros, and the
// power of ten they are to be multiplied by (the text has passed
// ParseNumber).
struct DecimalDigits {
  bool negative = false;
  std::string digits;  // empty for zero
  int64_t exponent = 0;
};

std::optional<DecimalDigits> DigitsOf(std::string_view text) {
  DecimalDigits d;
  d.negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    const std::optional<int64_t> exponent = platform::ParseInteger(text.substr(e + 1));
    if (!exponent) return std::nullopt;
    d.exponent = *exponent;
    text = text.substr(0, e);
  }
  const size_t point = text.find('.');
  if (point != std::string_view::npos) {
    d.exponent -= static_cast<int64_t>(text.size() - point - 1);
    d.digits = std::string(text.substr(0, point)) + std::string(text.substr(point + 1));
  } else {
    d.digits = std::string(text);
  }
  d.digits.erase(0, std::min(d.digits.find_first_not_of('0'), d.digits.size()));
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  return d;
}

// Whether the text says exactly the whole number value. A text with more
// digits than a Double holds ("9007199254740993") reads as a neighbour of
// its number; written to a 64-bit node, that neighbour would be another
// value than the one asked for.
bool SaysExactly(std::string_view text, double value) {
  const std::optional<DecimalDigits> d = DigitsOf(text);
  if (!d) return false;
  if (d->digits.empty()) return value == 0;
  if (d->exponent < 0 || (d->negative != (value < 0))) return false;
  if (d->digits.size() + static_cast<size_t>(std::min<int64_t>(d->exponent, kMaxWholeDigits)) >
      kMaxWholeDigits)
    return false;
  char exact[kMaxWholeDigits + 2];
  const auto written =
      std::to_chars(exact, exact + sizeof exact, std::abs(value), std::chars_format::fixed, 0);
  if (written.ec != std::errc()) return false;
  return d->digits + std::string(static_cast<size_t>(d->exponent), '0') ==
         std::string_view(exact, static_cast<size_t>(written.ptr - exact));
}

// Boolean and the integer types take whole numbers only.
bool WholeNumberType(int32_t type) {
  return type >= kTypeBoolean && type <= kTypeUInt64;
}

// A write the library did not take: one line a minute per connection, so a
// server that is down does not flood the log with every command.
void LogRefusedWrite(const TOPCUA_clienst_drivers& d, const Tx2& p, uint32_t status) {
  const std::string key = "OPC UA клиент "_w + d.Name + ": запись не отправлена "_w;
  const std::string line = key + p.Name + ": "_w + WriteRefusal(status);
  for (const std::string& out : ServiceLogRepeats().Admit(key, line)) Log(out);
}

class Topc_ua_cli_th final : public platform::Thread {
 public:
  Topc_ua_cli_th(int32_t n, std::string directory, std::shared_ptr<ThreadState> state)
      : n_(n), directory_(std::move(directory)), state_(std::move(state)) {}

 protected:
  void Execute() override {
    try {
      Run();
    } catch (...) {
      // A failure ends this connection's thread; the others go on.
    }
  }

 private:
  Connection& Conn() { return g_connections[static_cast<size_t>(n_)]; }
  bool Stopping() const { return state_->terminate.load(); }

  void Run() {
    platform::SleepMs(kFirstDelayMs);
    platform::SleepMs(kSecondDelayMs + PeremCount / kDelayVariablesPerMs);
    g_client_lib.create_din_array_tag(n_ - 1, Conn().TagCount);
    Connected = false;
    SetAllNoValue(Conn());
    while (!Stopping()) {
      if (!Connected && UaClientsRunning) Connected = Connect_to_cli();
      if (Connected) Step();
      platform::SleepMs(kPollPauseMs);
    }
  }

  void Step() {
    int32_t status = kPublishNotCalled;
    const auto publish = g_client_lib.publish.load();
    if (UaClientsRunning && publish) status = publish(n_ - 1);
    if (!UaClientsRunning) return;
    // A Bad status code is negative as a signed number: compare unsigned.
    LogDueRepeatSummaries();
    if (static_cast<uint32_t>(status) <= kLastGoodPublish) {
      for (int32_t t = 1; t <= Conn().TagCount; ++t) TakeTag(t);
      return;
    }
    Connected = false;
    SetAllNoValue(Conn());
    g_client_lib.Delete_server_dll(n_ - 1);
  }

  void TakeTag(int32_t t) {
    TUA_tag_th& tag = *Conn().Tags[static_cast<size_t>(t)];
    if (!g_client_lib.Get_is_changed_tag_dll(n_ - 1, t - 1)) return;
    if (!tag.TypeKnown) {
      const int32_t type = g_client_lib.Get_type_tag_dll(n_ - 1, t - 1);
      tag.ValueType = type;
      // An unknown type is asked for again with the next change.
      tag.TypeKnown = KnownType(type);
    }
    const int32_t s = g_client_lib.Get_status_tag_dll(n_ - 1, t - 1);
    std::string text;
    switch (tag.ValueType.load()) {
      case kTypeBoolean:
        text = g_client_lib.Get_bool_val_tag_dll(n_ - 1, t - 1) ? "1" : "0";
        break;
      case kTypeInt32:
        text = std::to_string(g_client_lib.Get_int32_val_tag_dll(n_ - 1, t - 1));
        break;
      default:
        if (KnownType(tag.ValueType.load())) {
          text = NumberText(g_client_lib.Get_double_val_tag_dll(n_ - 1, t - 1));
          break;
        }
        // No value of a type the variables take, but a Bad one is still no value.
        if (s == 0) return;
        break;
    }
    g_client_lib.Get_server_timesamp_tag_dll(n_ - 1, t - 1);
    g_client_lib.Get_source_timesamp_tag_dll(n_ - 1, t - 1);
    if (s != 0) text = kNoValue;
    UpdatePeremByIndex(tag.PeremName, tag.PeremIndex, text);
  }

  bool Connect_to_cli() {
    Connection& c = Conn();
    for (int32_t t = 1; t <= c.TagCount; ++t) {
      TUA_tag_th& tag = *c.Tags[static_cast<size_t>(t)];
      if (!tag.Refused)
        g_client_lib.add_tag_to_cli_with_numeric_dll(
            n_ - 1, t - 1, static_cast<uint16_t>(tag.Namespace), tag.NodeKind, tag.NumericId,
            static_cast<int32_t>(tag.StringId.size()), tag.StringId.data());
      tag.TypeKnown = false;
    }
    bool connected = false;
    if (UaClientsRunning && !c.LoginRefused) {
      const TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(n_)];
      const std::string bytes = d.User + d.Password + d.ServerUrl;
      connected = g_client_lib.create_new_client_dll(
                      d.AnonymousLogin ? 1 : 0, n_ - 1, kPublishIntervalMs,
                      static_cast<int32_t>(d.User.size()), static_cast<int32_t>(d.Password.size()),
                      static_cast<int32_t>(d.ServerUrl.size()), 1, 0, bytes.data()) == 0;
    }
    platform::SleepMs(kConnectPauseMs);
    if (connected)
      for (int32_t t = 1; t <= c.TagCount; ++t) c.Tags[static_cast<size_t>(t)]->TypeKnown = false;
    return connected;
  }

  int32_t n_;
  std::string directory_;
  std::shared_ptr<ThreadState> state_;
  bool Connected = false;
};

class ClientWriteSink final : public value_bus::VariableSink {
 public:
  void Put(int32_t index, const std::string& value) override { WriteUAClientTag(index, value); }
};

ClientWriteSink& TheClientWriteSink() {
  static ClientWriteSink* const sink = new ClientWriteSink();  // NOLINT: lives for the process
  return *sink;
}

template <typename Fn>
void FindClientEntry(Fn& entry, const char* name) {
  entry = reinterpret_cast<Fn>(g_client_handle->Symbol(name));
}

int32_t UsableConnections() {
  if (OpcUaClientCount <= kMaxUaClients) return OpcUaClientCount;
  Log("OPC UA клиент: подключений больше "_w + std::to_string(kMaxUaClients) +
      ", лишние не запущены"_w);
  return kMaxUaClients;
}

}  // namespace

void RegisterClientValueSinks() {
  value_bus::RegisterUaClientWrites(TheClientWriteSink());
}

void BindUAClientTags() {
  const int32_t count = std::max(0, UsableConnections());
  g_connections.clear();
  g_connections.resize(static_cast<size_t>(count) + 1);
  for (Connection& c : g_connections) {
    c.TagCount = 0;
    c.Tags.clear();
    c.Tags.push_back(nullptr);
  }
  for (int32_t c = 1; c <= count; ++c) {
    const TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(c)];
    if (d.User.size() + d.Password.size() + d.ServerUrl.size() > kMaxUaClientLoginLength) {
      // The lengths only: a password never reaches the log.
      Log("OPC UA клиент "_w + d.Name + ": пользователь, пароль и адрес длиннее "_w +
          std::to_string(kMaxUaClientLoginLength) + " байт, подключение не выполняется"_w);
      g_connections[static_cast<size_t>(c)].LoginRefused = true;
    }
  }
  for (int32_t i = 1; i <= PeremCount; ++i) {
    Tx2& p = Perem[static_cast<size_t>(i)];
    if (p.Kind != pkOpcUaClient) continue;
    for (int32_t c = 1; c <= count; ++c) {
      if (OPCUA_clienst_drivers[static_cast<size_t>(c)].Name != p.Source) continue;
      Connection& conn = g_connections[static_cast<size_t>(c)];
      const int32_t t = ++conn.TagCount;
      auto tag = std::make_unique<TUA_tag_th>();
      const std::optional<int64_t> ns = platform::ParseInteger(p.Namespace);
      tag->Namespace = ns ? static_cast<int32_t>(*ns) : kDefaultNamespace;
      if (p.Item.starts_with("n=")) {
        tag->NodeKind = kNodeNumeric;
        const std::optional<int64_t> id =
            platform::ParseInteger(std::string_view(p.Item).substr(2));
        tag->NumericId = id ? static_cast<int32_t>(*id) : 0;
      } else {
        tag->NodeKind = kNodeString;
        tag->StringId = p.Item;
        if (tag->StringId.size() > kMaxUaStringIdLength) {
          tag->Refused = true;
          Log("OPC UA клиент: идентификатор узла переменной "_w + p.Name + " длиннее "_w +
              std::to_string(kMaxUaStringIdLength) + " байт, тэг не подписан"_w);
        }
      }
      tag->PeremIndex = i;
      tag->PeremName = p.Name;
      conn.Tags.push_back(std::move(tag));
      p.Value.Set(kNoValue);
      p.UaDriver = c;
      p.UaTag = t;
    }
  }
  Start_UA_clients();
}

bool LoadUAClientLib(const std::string& directory) {
  // Loaded from the directory asked for each time: a start without the file
  // there runs no client, whatever an earlier start loaded.
  std::unique_ptr<platform::DynamicLibrary> handle =
      platform::DynamicLibrary::Open(directory + "/" + kLibraryFile);
  if (!handle) {
    g_loaded = false;
    return false;
  }
  g_client_handle = std::move(handle);
  FindClientEntry(g_client_lib.create_din_arrays_cli, "create_din_arrays_cli");
  FindClientEntry(g_client_lib.create_din_array_tag, "create_din_array_tag");
  FindClientEntry(g_client_lib.create_new_client_dll, "create_new_client_dll");
  Subscriptions_manuallySendPublishRequest_dll_fn publish = nullptr;
  FindClientEntry(publish, "Subscriptions_manuallySendPublishRequest_dll");
  g_client_lib.publish = publish;
  FindClientEntry(g_client_lib.Get_is_changed_tag_dll, "Get_is_changed_tag_dll");
  FindClientEntry(g_client_lib.Get_type_tag_dll, "Get_type_tag_dll");
  FindClientEntry(g_client_lib.Get_bool_val_tag_dll, "Get_bool_val_tag_dll");
  FindClientEntry(g_client_lib.Get_int32_val_tag_dll, "Get_int32_val_tag_dll");
  FindClientEntry(g_client_lib.Get_double_val_tag_dll, "Get_double_val_tag_dll");
  FindClientEntry(g_client_lib.Get_source_timesamp_tag_dll, "Get_source_timesamp_tag_dll");
  FindClientEntry(g_client_lib.Get_server_timesamp_tag_dll, "Get_server_timesamp_tag_dll");
  FindClientEntry(g_client_lib.Delete_server_dll, "Delete_server_dll");
  FindClientEntry(g_client_lib.write_tag_dll, "write_tag_dll");
  FindClientEntry(g_client_lib.Get_status_tag_dll, "Get_status_tag_dll");
  FindClientEntry(g_client_lib.Delete_UA_subscription_dll, "Delete_UA_subscription_dll");
  FindClientEntry(g_client_lib.add_tag_to_cli_with_numeric_dll, "add_tag_to_cli_with_numeric_dll");
  // Every entry the threads call must be there: a call through a missing one
  // would end the process.
  const bool all = g_client_lib.create_din_arrays_cli && g_client_lib.create_din_array_tag &&
                   g_client_lib.create_new_client_dll && g_client_lib.Get_is_changed_tag_dll &&
                   g_client_lib.Get_type_tag_dll && g_client_lib.Get_bool_val_tag_dll &&
                   g_client_lib.Get_int32_val_tag_dll && g_client_lib.Get_double_val_tag_dll &&
                   g_client_lib.Get_source_timesamp_tag_dll &&
                   g_client_lib.Get_server_timesamp_tag_dll && g_client_lib.Delete_server_dll &&
                   g_client_lib.write_tag_dll && g_client_lib.Get_status_tag_dll &&
                   g_client_lib.Delete_UA_subscription_dll &&
                   g_client_lib.add_tag_to_cli_with_numeric_dll;
  g_loaded = all;
  return all;
}

int32_t Start_UA_clients() {
  if (!LoadUAClientLib(UaLibDir)) return 1;
  const int32_t count = static_cast<int32_t>(g_connections.size()) - 1;
  g_client_lib.create_din_arrays_cli(count);
  UaClientThreads.assign(static_cast<size_t>(count) + 1, nullptr);
  // Running before the threads start, so that none misses its first connect.
  UaClientsRunning = true;
  for (int32_t n = 1; n <= count; ++n) {
    auto state = std::make_shared<ThreadState>();
    UaClientThreads[static_cast<size_t>(n)] = state;
    // Ended and waited for by Stop_UA_clients: it spreads values to every
    // part of the service.
    (new Topc_ua_cli_th(n, UaLibDir, state))->Start(true, &ClientThreads());
  }
  TheClientWriteSink().SetReady(true);
  return 0;
}

void WriteUAClientTag(int32_t index, const std::string& value) {
  if (value == "??" || value == "???") return;
  std::string text = value;
  if (text == "True") text = "1";
  if (text == "False") text = "0";
  if (index < 1 || index > PeremCount || !g_loaded) return;
  const Tx2& p = Perem[static_cast<size_t>(index)];
  if (p.UaDriver <= 0 || p.UaTag <= 0) return;
  if (static_cast<size_t>(p.UaDriver) >= g_connections.size()) return;
  const Connection& c = g_connections[static_cast<size_t>(p.UaDriver)];
  if (p.UaTag > c.TagCount) return;
  const std::optional<double> d = platform::ParseNumber(text);
  if (!d) throw std::invalid_argument("'" + text + "' is not a valid floating point value");
  const double whole = std::trunc(*d);
  const int32_t as_int =
      std::isfinite(whole) && std::abs(whole) < 2147483648.0 ? static_cast<int32_t>(whole) : 0;
  const int32_t type = c.Tags[static_cast<size_t>(p.UaTag)]->ValueType.load();
  const TOPCUA_clienst_drivers& driver = OPCUA_clienst_drivers[static_cast<size_t>(p.UaDriver)];
  // The library sees the Double only, and a whole Double may stand for
  // another number of the text.
  if (WholeNumberType(type) && whole == *d && !SaysExactly(text, *d)) {
    LogRefusedWrite(driver, p, kBadOutOfRange);
    return;
  }
  // Returns at once: the library queues the write for its own thread.
  const int32_t result =
      g_client_lib.write_tag_dll(p.UaDriver - 1, p.UaTag - 1, type, *d, as_int, whole == 1.0);
  if (result != 0) LogRefusedWrite(driver, p, static_cast<uint32_t>(result));
}

void Stop_UA_clients() {
  UaClientsRunning = false;
  if (g_loaded) {
    platform::SleepMs(kStopPauseMs);
    for (size_t n = 1; n < UaClientThreads.size(); ++n)
      if (UaClientThreads[n]) UaClientThreads[n]->terminate = true;
    platform::SleepMs(kTerminatePauseMs);
    for (size_t n = 1; n < UaClientThreads.size(); ++n)
      g_client_lib.Delete_UA_subscription_dll(static_cast<int32_t>(n) - 1);
    g_client_lib.publish = nullptr;
  }
  ClientThreads().WaitNone(platform::kThreadStopWaitMs);
  OpcUaClientCount = 0;
}

int32_t UaClientThreadsAlive() {
  return ClientThreads().Live();
}

}  // namespace opcua
