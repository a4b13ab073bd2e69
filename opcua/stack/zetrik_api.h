#pragma once

#include <cstdint>

// The C entry points of the OPC UA server library, as the service looks them
// up by name.
namespace opcua {

extern "C" {
using UaWriteCallback = void (*)(int32_t index);

using DLL_add_fn = int32_t (*)(int32_t, int32_t);
using UA_ServerNetworkLayerTCP_dll_fn = int32_t (*)(int32_t port1, int32_t disbleAnonymousLogin1,
                                                    int32_t len_str_user, int32_t len_str_pwd,
                                                    UaWriteCallback point_callback_func_write,
                                                    const char* p);
using setrunning_bool_fn = void (*)(bool p);
using getrunning_bool_fn = bool (*)(bool p);
using add_new_group_fn = void (*)(int32_t len, int32_t index_g, const char* p);
using Add_new_perem_fn = void (*)(int32_t len_str_perem, int32_t index_perem,
                                  int32_t UA_TYPE_OF_Perem, int32_t GROUPID, int32_t readaccess,
                                  int32_t writeaccess, const char* p);
using Add_All_perem_to_serv_fn = void (*)();
using Set_new_val_to_perem_fn = void (*)(int32_t type_val_0_10, int32_t index_of_perem,
                                         int32_t bool_val, double d, uint32_t quality,
                                         int64_t sourceTimestamp, int64_t serverTimestamp);
using get_int32_valwrite_by_index_fn = int32_t (*)(int32_t p);
using get_double_valwrite_by_index_fn = double (*)(int32_t p);
using get_bool_valwrite_by_index_fn = bool (*)(int32_t p);
using Set_new_quality_to_perem_fn = void (*)(int32_t index_of_perem, uint32_t quality,
                                             int64_t sourceTimestamp, int64_t serverTimestamp);
using create_din_arrays_fn = void (*)(int32_t razmer_All_vars, int32_t razmer_All_groups);
// The answer to a client's write of variable p, given by the write callback
// while it runs (on the library's thread, before the answer goes out): the
// OPC UA status of a value the service did not apply. Without this call the
// write is answered Good; a call outside the callback changes nothing. The
// service looks it up but does not need it: a library without it answers
// every write it takes Good.
using set_status_valwrite_by_index_fn = void (*)(int32_t p, uint32_t status);
}

}  // namespace opcua
