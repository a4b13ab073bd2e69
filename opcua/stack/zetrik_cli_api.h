/*
 * Function-pointer types that match, one for one, the client library's exported C entry points, so
 * the service can cast each symbol it resolves to the right signature. Below them sit the size
 * limits the library checks before it touches its tables. The limits cover the client count,
 * string node ids and login text. A call past a limit gets -1 (kFailed) or, for the client count,
 * is ignored.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The C entry points of the OPC UA client library, as the service looks them
// up by name. Connections and tags are numbered from 0.
namespace opcua {

extern "C" {
using UA_getEndpoints_dll_fn = int32_t (*)(int32_t len_str_url, const char* p);
using UA_connect_and_browse_dll_fn = int32_t (*)(int32_t len_str_url, const char* p);
using UA_get_bresp_resultssize_dll_fn = int32_t (*)();
using UA_get_bresp_results_referencessize_dll_fn = int32_t (*)(int32_t result);
using UA_get_info_ref_dll_fn = int32_t (*)(int32_t result, int32_t reference);
using UA_free_breq_dll_fn = void (*)();
using UA_free_client_dll_fn = void (*)();
using create_din_arrays_cli_fn = void (*)(int32_t razmer_cli);
using create_din_array_tag_fn = void (*)(int32_t nomer_cli, int32_t razmer1);
using add_tag_to_cli_dll_fn = int32_t (*)(int32_t nomer_cli, int32_t nomer_tag,
                                          uint16_t namespaseind1, int32_t numeric_index);
using add_tag_to_cli_with_numeric_dll_fn = int32_t (*)(int32_t nomer_cli, int32_t nomer_tag,
                                                       uint16_t namespaseind1,
                                                       int32_t numeric_or_string,
                                                       int32_t numeric_index, int32_t len_str_tag,
                                                       const char* p);
using create_new_client_dll_fn = int32_t (*)(int32_t enableAnonymousLogin1, int32_t nom_cli,
                                             int32_t interval_t, int32_t len_str_user,
                                             int32_t len_str_pwd, int32_t len_str_server_url,
                                             int32_t namespace1, int32_t nodeid1, const char* p);
using Subscriptions_manuallySendPublishRequest_dll_fn = int32_t (*)(int32_t razmer_cli);
using Get_monitor_id_tag_dll_fn = int32_t (*)(int32_t nom_cli, int32_t nom_tag);
using Get_is_changed_tag_dll_fn = bool (*)(int32_t nom_cli, int32_t nom_tag);
using Get_type_tag_dll_fn = int32_t (*)(int32_t nom_cli, int32_t nom_tag);
using Get_bool_val_tag_dll_fn = bool (*)(int32_t nom_cli, int32_t nom_tag);
using Get_int32_val_tag_dll_fn = int32_t (*)(int32_t nom_cli, int32_t nom_tag);
using Get_double_val_tag_dll_fn = double (*)(int32_t nom_cli, int32_t nom_tag);
using Get_source_timesamp_tag_dll_fn = int64_t (*)(int32_t nom_cli, int32_t nom_tag);
using Get_server_timesamp_tag_dll_fn = int64_t (*)(int32_t nom_cli, int32_t nom_tag);
using Get_status_tag_dll_fn = int32_t (*)(int32_t nom_cli, int32_t nom_tag);
using Delete_server_dll_fn = int32_t (*)(int32_t nom_cli);
using write_tag_dll_fn = int32_t (*)(int32_t nom_cli, int32_t nom_tag, int32_t tag_type,
                                     double val_double_for_write, int32_t val_int32_for_write,
                                     bool val_bool_for_write);
using write_tag_highlevel_dll_fn = write_tag_dll_fn;
using Delete_UA_subscription_dll_fn = int32_t (*)(int32_t nom_cli);
}

// The longest string node id and login (user, password and URL together)
// the library takes.
inline constexpr size_t kMaxUaStringIdLength = 349;
// create_new_client_dll adds the three lengths in size_t before comparing, so large int32 lengths
// cannot wrap. For example, user 100, password 50 and URL 200 make 350, which is taken; one byte
// more returns -1 before the client is looked up.
inline constexpr size_t kMaxUaClientLoginLength = 350;
// create_din_arrays_cli ignores any count below 0 or above this and leaves the table unchanged.
// The table only grows, so a count of 900 gives clients 0 to 899, and a later, smaller count
// removes none.
inline constexpr int32_t kMaxUaClients = 900;

}  // namespace opcua
