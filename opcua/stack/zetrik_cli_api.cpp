#include "opcua/stack/zetrik_cli_api.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "opcua/stack/ua_client.h"
#include "opcua/stack/ua_status.h"
#include "platform/cp1251.h"

// Every entry point is a C function that never lets an exception out and
// refuses numbers outside the tables it made.
namespace {

using opcua::cli::Client;
using opcua::cli::Tag;

constexpr int32_t kFailed = -1;
constexpr uint32_t kBadNotImplemented = 0x80400000;
constexpr uint32_t kBadOutOfRange = 0x803C0000;

struct Table {
  std::mutex lock;
  // Grown, never shrunk: a client may still be in use by a thread that the
  // service did not wait for.
  std::vector<std::unique_ptr<Client>> clients;
};

Table& Clients() {
  static Table* const table = new Table();  // NOLINT: lives for the process
  return *table;
}

Client* Find(int32_t n) {
  Table& t = Clients();
  std::lock_guard lock(t.lock);
  if (n < 0 || static_cast<size_t>(n) >= t.clients.size()) return nullptr;
  return t.clients[static_cast<size_t>(n)].get();
}

// Runs fn on the tag under its client's lock; fallback when there is none.
template <typename R, typename Fn>
R WithTag(int32_t cli, int32_t tag, R fallback, Fn&& fn) {
  Client* c = Find(cli);
  if (!c) return fallback;
  std::lock_guard lock(c->Lock());
  if (tag < 0 || static_cast<size_t>(tag) >= c->Tags().size()) return fallback;
  return fn(c->Tags()[static_cast<size_t>(tag)]);
}

int32_t AsResult(uint32_t status) {
  return static_cast<int32_t>(status);
}

// A number written to an integer node of type T: a whole number the type
// holds, sent as it is, or nothing. A fraction is not cut off and a number
// beyond the type is not wrapped or clamped: another value than the one
// asked for must never reach the device behind the node.
template <typename T>
std::optional<opcua::Scalar> Integral(double value) {
  // Both bounds exact as doubles: the lowest is a power of two, the highest
  // one past the range is one too.
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double kPastHigh = 2.0 * (static_cast<double>(std::numeric_limits<T>::max() / 2 + 1));
  if (!(value >= kLow && value < kPastHigh) || std::trunc(value) != value) return std::nullopt;
  return opcua::Scalar(static_cast<T>(value));
}

// A Boolean is 0 or 1, nothing else.
std::optional<opcua::Scalar> Boolean(double value) {
  if (value != 0 && value != 1) return std::nullopt;
  return opcua::Scalar(value == 1);
}

// The nearest Float, when the number is within the Float's range and does
// not vanish to zero.
std::optional<opcua::Scalar> Single(double value) {
  if (!std::isfinite(value) || std::abs(value) > std::numeric_limits<float>::max())
    return std::nullopt;
  const auto single = static_cast<float>(value);
  if (single == 0 && value != 0) return std::nullopt;
  return opcua::Scalar(single);
}

// The value to write for a node of the type the library reported, taken
// from the number itself; nothing when the type cannot hold it.
std::optional<opcua::Variant> WriteValue(int32_t type, double d) {
  using opcua::BuiltinType;
  using opcua::Variant;
  namespace c = opcua::cli;
  std::optional<opcua::Scalar> s;
  switch (type) {
    case c::kTypeBoolean:
      s = Boolean(d);
      break;
    case c::kTypeSByte:
      s = Integral<int8_t>(d);
      break;
    case c::kTypeByte:
      s = Integral<uint8_t>(d);
      break;
    case c::kTypeInt16:
      s = Integral<int16_t>(d);
      break;
    case c::kTypeUInt16:
      s = Integral<uint16_t>(d);
      break;
    case c::kTypeInt32:
      s = Integral<int32_t>(d);
      break;
    case c::kTypeUInt32:
      s = Integral<uint32_t>(d);
      break;
    case c::kTypeInt64:
      s = Integral<int64_t>(d);
      break;
    case c::kTypeUInt64:
      s = Integral<uint64_t>(d);
      break;
    case c::kTypeFloat:
      s = Single(d);
      break;
    case c::kTypeDouble:
      if (std::isfinite(d)) s = opcua::Scalar(d);
      break;
    default:
      break;
  }
  if (!s) return std::nullopt;
  return Variant::Of(static_cast<BuiltinType>(type + 1), std::move(*s));
}

}  // namespace

// The entry points the service finds with dlsym; nothing else leaves the library.
#define BROVANE_CLI_EXPORT __attribute__((visibility("default")))

extern "C" {

BROVANE_CLI_EXPORT int32_t UA_getEndpoints_dll(int32_t, const char*) {
  return AsResult(kBadNotImplemented);
}
BROVANE_CLI_EXPORT int32_t UA_connect_and_browse_dll(int32_t, const char*) {
  return AsResult(kBadNotImplemented);
}
BROVANE_CLI_EXPORT int32_t UA_get_bresp_resultssize_dll() {
  return 0;
}
BROVANE_CLI_EXPORT int32_t UA_get_bresp_results_referencessize_dll(int32_t) {
  return 0;
}
BROVANE_CLI_EXPORT int32_t UA_get_info_ref_dll(int32_t, int32_t) {
  return kFailed;
}
BROVANE_CLI_EXPORT void UA_free_breq_dll() {}
BROVANE_CLI_EXPORT void UA_free_client_dll() {}

BROVANE_CLI_EXPORT void create_din_arrays_cli(int32_t razmer_cli) {
  if (razmer_cli < 0 || razmer_cli > opcua::kMaxUaClients) return;
  Table& t = Clients();
  std::lock_guard lock(t.lock);
  while (t.clients.size() < static_cast<size_t>(razmer_cli))
    t.clients.push_back(std::make_unique<Client>());
}

BROVANE_CLI_EXPORT void create_din_array_tag(int32_t nomer_cli, int32_t razmer1) {
  Client* c = Find(nomer_cli);
  if (!c || razmer1 < 0) return;
  std::lock_guard lock(c->Lock());
  c->Tags().assign(static_cast<size_t>(razmer1), Tag{});
}

BROVANE_CLI_EXPORT int32_t add_tag_to_cli_with_numeric_dll(int32_t nomer_cli, int32_t nomer_tag,
                                                           uint16_t namespaseind1,
                                                           int32_t numeric_or_string,
                                                           int32_t numeric_index,
                                                           int32_t len_str_tag, const char* p) {
  if (numeric_or_string == 0 &&
      (len_str_tag < 0 || static_cast<size_t>(len_str_tag) > opcua::kMaxUaStringIdLength ||
       (len_str_tag > 0 && !p)))
    return kFailed;
  return WithTag(nomer_cli, nomer_tag, kFailed, [&](Tag& tag) {
    tag = Tag{};
    tag.defined = true;
    // The service's names are Windows-1251; node ids on the wire are UTF-8.
    tag.node =
        numeric_or_string == 1
            ? opcua::NodeId::Numeric(namespaseind1, static_cast<uint32_t>(numeric_index))
            : opcua::NodeId::String(namespaseind1, platform::Cp1251ToUtf8(std::string_view(
                                                       p, static_cast<size_t>(len_str_tag))));
    return 0;
  });
}

BROVANE_CLI_EXPORT int32_t add_tag_to_cli_dll(int32_t nomer_cli, int32_t nomer_tag,
                                              uint16_t namespaseind1, int32_t numeric_index) {
  return add_tag_to_cli_with_numeric_dll(nomer_cli, nomer_tag, namespaseind1, 1, numeric_index, 0,
                                         nullptr);
}

BROVANE_CLI_EXPORT int32_t create_new_client_dll(int32_t enableAnonymousLogin1, int32_t nom_cli,
                                                 int32_t interval_t, int32_t len_str_user,
                                                 int32_t len_str_pwd, int32_t len_str_server_url,
                                                 int32_t /*namespace1*/, int32_t /*nodeid1*/,
                                                 const char* p) {
  if (len_str_user < 0 || len_str_pwd < 0 || len_str_server_url < 0 || !p) return kFailed;
  const size_t total = static_cast<size_t>(len_str_user) + static_cast<size_t>(len_str_pwd) +
                       static_cast<size_t>(len_str_server_url);
  if (total > opcua::kMaxUaClientLoginLength) return kFailed;
  Client* c = Find(nom_cli);
  if (!c) return kFailed;
  const std::string bytes(p, total);
  opcua::cli::Login login;
  login.anonymous = enableAnonymousLogin1 != 0;
  login.user = bytes.substr(0, static_cast<size_t>(len_str_user));
  login.password =
      bytes.substr(static_cast<size_t>(len_str_user), static_cast<size_t>(len_str_pwd));
  login.url = bytes.substr(static_cast<size_t>(len_str_user) + static_cast<size_t>(len_str_pwd));
  std::lock_guard lock(c->Lock());
  try {
    return AsResult(c->Connect(login, interval_t));
  } catch (...) {
    return kFailed;
  }
}

BROVANE_CLI_EXPORT int32_t Subscriptions_manuallySendPublishRequest_dll(int32_t razmer_cli) {
  Client* c = Find(razmer_cli);
  if (!c) return AsResult(opcua::cli::kBadNotConnected);
  std::lock_guard lock(c->Lock());
  try {
    return AsResult(c->Publish());
  } catch (...) {
    return AsResult(opcua::kBadUnexpectedError);
  }
}

BROVANE_CLI_EXPORT int32_t Get_monitor_id_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, kFailed, [&](Tag& t) { return t.defined ? nom_tag : kFailed; });
}

BROVANE_CLI_EXPORT bool Get_is_changed_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, false, [](Tag& t) { return std::exchange(t.changed, false); });
}

BROVANE_CLI_EXPORT int32_t Get_type_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, opcua::cli::kTypeUnknown, [](Tag& t) { return t.type; });
}

BROVANE_CLI_EXPORT bool Get_bool_val_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, false, [](Tag& t) { return t.bool_value; });
}

BROVANE_CLI_EXPORT int32_t Get_int32_val_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, 0, [](Tag& t) { return t.int32_value; });
}

BROVANE_CLI_EXPORT double Get_double_val_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, 0.0, [](Tag& t) { return t.double_value; });
}

BROVANE_CLI_EXPORT int64_t Get_source_timesamp_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, int64_t{0}, [](Tag& t) { return t.source_time; });
}

BROVANE_CLI_EXPORT int64_t Get_server_timesamp_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, int64_t{0}, [](Tag& t) { return t.server_time; });
}

BROVANE_CLI_EXPORT int32_t Get_status_tag_dll(int32_t nom_cli, int32_t nom_tag) {
  return WithTag(nom_cli, nom_tag, AsResult(opcua::kBadNodeIdUnknown),
                 [](Tag& t) { return AsResult(t.status); });
}

BROVANE_CLI_EXPORT int32_t Delete_server_dll(int32_t nom_cli) {
  Client* c = Find(nom_cli);
  if (!c) return kFailed;
  std::lock_guard lock(c->Lock());
  c->Disconnect();
  return 0;
}

// Queues the write and returns at once; the connection's writer thread sends
// it. Good when queued, else why it was not: BadOutOfRange for a number the
// node's type cannot hold. The value is taken from the Double alone, for
// every type: the integer and Boolean readings the caller adds are its
// integral part, which is not the number asked for when it has a fraction or
// is beyond 32 bits.
BROVANE_CLI_EXPORT int32_t write_tag_dll(int32_t nom_cli, int32_t nom_tag, int32_t tag_type,
                                         double val_double_for_write,
                                         int32_t /*val_int32_for_write*/,
                                         bool /*val_bool_for_write*/) {
  const std::optional<opcua::Variant> value = WriteValue(tag_type, val_double_for_write);
  if (!value)
    return AsResult(tag_type >= opcua::cli::kTypeBoolean && tag_type <= opcua::cli::kTypeDouble
                        ? kBadOutOfRange
                        : opcua::kBadTypeMismatch);
  Client* c = Find(nom_cli);
  if (!c || nom_tag < 0) return kFailed;
  try {
    return AsResult(c->QueueWrite(static_cast<size_t>(nom_tag), *value));
  } catch (...) {
    return kFailed;
  }
}

BROVANE_CLI_EXPORT int32_t write_tag_highlevel_dll(int32_t nom_cli, int32_t nom_tag,
                                                   int32_t tag_type, double val_double_for_write,
                                                   int32_t val_int32_for_write,
                                                   bool val_bool_for_write) {
  return write_tag_dll(nom_cli, nom_tag, tag_type, val_double_for_write, val_int32_for_write,
                       val_bool_for_write);
}

BROVANE_CLI_EXPORT int32_t Delete_UA_subscription_dll(int32_t nom_cli) {
  Client* c = Find(nom_cli);
  if (!c) return kFailed;
  std::lock_guard lock(c->Lock());
  try {
    return AsResult(c->DeleteSubscription());
  } catch (...) {
    return kFailed;
  }
}

}  // extern "C"
