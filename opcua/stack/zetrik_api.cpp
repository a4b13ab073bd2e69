// The exported entry points of the server library. Variable names arrive as
// Windows-1251 bytes and are offered to clients in UTF-8.
#include "opcua/stack/zetrik_api.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_server.h"
#include "opcua/stack/ua_status.h"
#include "platform/cp1251.h"

namespace {

// Longest name or login text taken from the caller.
constexpr int32_t kMaxTextLength = 4096;

struct Library {
  std::mutex lock;  // guards the creation of the two objects only
  std::shared_ptr<opcua::AddressSpace> space;
  std::shared_ptr<opcua::Server> server;
};

// Lives for the process: server threads and value calls may come at any time.
Library& Lib() {
  static Library* const lib = new Library();  // NOLINT: never freed on purpose
  return *lib;
}

std::shared_ptr<opcua::AddressSpace> Space() {
  Library& lib = Lib();
  std::lock_guard guard(lib.lock);
  if (!lib.space) {
    lib.space = std::make_shared<opcua::AddressSpace>(opcua::UaNow());
    lib.server = std::make_shared<opcua::Server>(lib.space);
  }
  return lib.space;
}

// The start of a new server: a fresh address space, unless a server still
// runs on the one there is. Connection threads of an ended server keep
// theirs alive for as long as they need it.
std::shared_ptr<opcua::AddressSpace> NewSpace() {
  Library& lib = Lib();
  std::lock_guard guard(lib.lock);
  if (!lib.server || !lib.server->Running()) {
    lib.space = std::make_shared<opcua::AddressSpace>(opcua::UaNow());
    lib.server = std::make_shared<opcua::Server>(lib.space);
  }
  return lib.space;
}

std::shared_ptr<opcua::Server> TheServer() {
  Space();
  Library& lib = Lib();
  std::lock_guard guard(lib.lock);
  return lib.server;
}

std::string Text(const char* p, int32_t len) {
  if (p == nullptr || len <= 0) return {};
  return std::string(p, static_cast<size_t>(std::min(len, kMaxTextLength)));
}

// The answer to the client's write whose callback runs on this thread; the
// service may set it from inside the callback. Per thread: the connection
// threads of several clients call back at once.
struct WriteAnswer {
  int32_t index = 0;
  uint32_t status = opcua::kGood;
};
thread_local WriteAnswer* t_write_answer = nullptr;

// Points t_write_answer at an answer for as long as it lives: a callback
// that leaves by an exception must not leave it pointing at a dead one. The
// earlier answer comes back, should a callback write another variable.
class WriteAnswerScope {
 public:
  explicit WriteAnswerScope(WriteAnswer& answer) : earlier_(t_write_answer) {
    t_write_answer = &answer;
  }
  ~WriteAnswerScope() { t_write_answer = earlier_; }
  WriteAnswerScope(const WriteAnswerScope&) = delete;
  WriteAnswerScope& operator=(const WriteAnswerScope&) = delete;

 private:
  WriteAnswer* earlier_;
};

// Calls the service's write callback for a variable and answers the status
// the service set meanwhile, Good when it set none.
uint32_t CallBackWrite(opcua::UaWriteCallback callback, int32_t index) {
  WriteAnswer answer{index, opcua::kGood};
  const WriteAnswerScope scope(answer);
  callback(index);
  return answer.status;
}

// No exception leaves an entry point: the callers are not C++.
template <typename Fn>
void Guard(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

#define BROVANE_EXPORT extern "C" __attribute__((visibility("default")))

BROVANE_EXPORT int32_t DLL_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<int64_t>(a) + b);
}

BROVANE_EXPORT void create_din_arrays(int32_t razmer_All_vars, int32_t razmer_All_groups) {
  Guard([&] { NewSpace()->Reserve(razmer_All_vars, razmer_All_groups); });
}

BROVANE_EXPORT void add_new_group(int32_t len, int32_t index_g, const char* p) {
  Guard([&] { Space()->AddGroup(platform::Cp1251ToUtf8(Text(p, len)), index_g); });
}

BROVANE_EXPORT void Add_new_perem(int32_t len_str_perem, int32_t index_perem,
                                  int32_t UA_TYPE_OF_Perem, int32_t GROUPID, int32_t readaccess,
                                  int32_t writeaccess, const char* p) {
  Guard([&] {
    Space()->AddVariable(platform::Cp1251ToUtf8(Text(p, len_str_perem)), index_perem,
                         UA_TYPE_OF_Perem, GROUPID, readaccess != 0, writeaccess != 0);
  });
}

BROVANE_EXPORT void Add_All_perem_to_serv() {}

BROVANE_EXPORT int32_t UA_ServerNetworkLayerTCP_dll(
    int32_t port1, int32_t disbleAnonymousLogin1, int32_t len_str_user, int32_t len_str_pwd,
    opcua::UaWriteCallback point_callback_func_write, const char* p) {
  int32_t result = -1;
  Guard([&] {
    auto config = std::make_shared<opcua::ServerConfig>();
    config->refuse_anonymous = disbleAnonymousLogin1 != 0;
    const int32_t user_len = std::clamp(len_str_user, 0, kMaxTextLength);
    config->user = Text(p, user_len);
    if (p != nullptr) config->password = Text(p + user_len, len_str_pwd);
    if (point_callback_func_write != nullptr)
      config->on_write = [point_callback_func_write](int32_t index) {
        return CallBackWrite(point_callback_func_write, index);
      };
    result = TheServer()->Run(port1, std::move(config)) ? 0 : -1;
  });
  return result;
}

BROVANE_EXPORT bool getrunning_bool(bool) {
  return TheServer()->Running();
}

BROVANE_EXPORT void setrunning_bool(bool p) {
  if (!p) TheServer()->Stop();
}

BROVANE_EXPORT void Set_new_val_to_perem(int32_t type_val_0_10, int32_t index_of_perem,
                                         int32_t bool_val, double d, uint32_t quality,
                                         int64_t sourceTimestamp, int64_t serverTimestamp) {
  Guard([&] {
    Space()->SetValue(index_of_perem, type_val_0_10, bool_val, d, quality, sourceTimestamp,
                      serverTimestamp);
  });
}

BROVANE_EXPORT void Set_new_quality_to_perem(int32_t index_of_perem, uint32_t quality,
                                             int64_t sourceTimestamp, int64_t serverTimestamp) {
  Guard([&] { Space()->SetQuality(index_of_perem, quality, sourceTimestamp, serverTimestamp); });
}

BROVANE_EXPORT int32_t get_int32_valwrite_by_index(int32_t p) {
  return Space()->Written(p).as_int32;
}

BROVANE_EXPORT double get_double_valwrite_by_index(int32_t p) {
  return Space()->Written(p).as_double;
}

BROVANE_EXPORT bool get_bool_valwrite_by_index(int32_t p) {
  return Space()->Written(p).as_bool;
}

BROVANE_EXPORT void set_status_valwrite_by_index(int32_t p, uint32_t status) {
  if (t_write_answer != nullptr && t_write_answer->index == p) t_write_answer->status = status;
}
