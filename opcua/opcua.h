#pragma once

#include <cstdint>
#include <string>

// The OPC UA bridge as the service sees it: the server binding that loads the
// server library from UaLibDir, publishes every process variable in it, runs
// it on a thread of its own and takes back what clients write.
namespace opcua {

// Registers the server's sink of the value bus; before any thread starts.
void RegisterValueSinks();

// Loads "libzetrik3.so" ("libzetrik.so" when anonymous login is refused)
// from the directory and looks up its entry points. False, with
// OpcUaServerEnabled cleared, when the file or an entry point is missing.
bool LoadUAServerLib(const std::string& directory);

// Publishes the variables and starts the server thread, while the server is
// enabled.
void Start_OPC_UA();

// The stop step: asks a serving library to stop and leaves it mapped, since
// value calls may still be on their way into it from other threads.
void StopOpcUaServer();

// The library's write callback, and what it does with the written value.
// The callback gives the library the status of a write the service did not
// apply (set_status_valwrite_by_index, when the library has it).
void UAWriteCallback(int32_t index);
// The OPC UA status of the write: Good when the variable took the value,
// BadOutOfRange when it refused it (or its outputs could not hold it),
// BadInternalError when setting it failed.
uint32_t SetPeremFromUAWrite(int32_t index, int32_t int_value, bool bool_value,
                             double double_value);

// ---- The client binding: variables of kind pkOpcUaClient fed by remote
// OPC UA servers through the client library "libzetrikcli4.so".

// Registers the sink that writes pkOpcUaClient values; before any thread.
void RegisterClientValueSinks();
// Binds the variables to their connections, then Start_UA_clients.
void BindUAClientTags();
// 0, or 1 when the library cannot be loaded from UaLibDir.
int32_t Start_UA_clients();
bool LoadUAClientLib(const std::string& directory);
// Writes a value set on a bound variable to its node. Throws when the text
// is not a number.
void WriteUAClientTag(int32_t index, const std::string& value);
void Stop_UA_clients();
// Client threads started and not yet ended (for tests and the stop).
int32_t UaClientThreadsAlive();

// The group all variables are published in.
inline constexpr const char* kOpcUaGroupName = "zuvudivev";
inline constexpr int32_t kOpcUaGroupId = 80000;
// A name is passed as at most this many bytes, as are a user name and a
// password.
inline constexpr size_t kMaxUaNameLength = 99;
// User name and password together.
inline constexpr size_t kMaxUaLoginLength = 104;

}  // namespace opcua
