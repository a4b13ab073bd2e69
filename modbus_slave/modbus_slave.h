#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The Modbus slave: the slave image that masters read and write, the two RTU
// slave ports, the two Modbus TCP slave servers and the slave thread that
// serves them. The one header the rest of the service uses.

namespace modbus_slave {

// ---- Value bus. RegisterValueSinks before the bus is sealed. The image
// exists for the whole process, so it takes changed values from then on.
void RegisterValueSinks();

// ---- Start and stop, in the order the service calls them.
// Links the two variables of every two-variable double point: the slave
// table, address and pair fields that republishing a value reads. Runs once
// the project is loaded and before any thread that can set a value.
void LinkDoublePointPairs();
// Creates both RTU slave ports (closed).
void CreateRtuPorts();
// Device, baud rate and parity of both ports from the project settings.
void MBSlaveConfigPorts();
// Opens the enabled ports; a port that cannot be opened stays closed.
void MBSlaveOpenPorts();
// Starts the slave thread; it opens the TCP servers itself, 2 seconds later,
// and ends when ServiceRunning is cleared.
void StartMBSlaveThread();
// Makes the three outgoing links from the settings and starts the enabled
// ones; each waits for the start to complete. They run for the life of the
// process.
void CreateClientLinks();
// Stops both TCP servers.
void FreeMBTcpServers();

// ---- Read-only queries.
// Connection slots in use of TCP server 1 or 2 (slot 1, the outgoing link's,
// counts); 0 for any other server.
int32_t ConnectionCount(int32_t server);
// The port TCP server 1 or 2 listens on; 0 while it does not listen.
int32_t TcpServerPort(int32_t server);
// Whether RTU slave port 1 or 2 is open.
bool RtuPortActive(int32_t port);

// ---- For the diagnostic pages.
// A copy of one connection slot of TCP server 1 or 2.
struct SlotInfo {
  std::string RemoteAddress;
  int32_t RemotePort = 0;
  double LastReceive = 0;  // OLE date
  std::string Read_Packet;
  std::string Write_Packet;
};
// The slots 1..count of TCP server 1 or 2, in table order; empty otherwise.
std::vector<SlotInfo> ConnectionSlots(int32_t server);
struct PeerInfo {
  std::string PeerIp;
  int32_t PeerPort = 0;
  bool Connected = false;
};
// The live connections of TCP server 1 or 2, read under the server's list
// lock; empty when the server does not exist.
std::vector<PeerInfo> LiveConnections(int32_t server);
// Whether TCP server 1 or 2 exists (made by the slave thread's start).
bool TcpServerExists(int32_t server);
// Closes every live connection of TCP server 1 or 2 under the list lock, in
// list order; before each close, before_close gets the index from 0 and the
// connection's read time-out in ms, after it, after_close gets the index.
void DisconnectConnections(
    int32_t server, const std::function<void(int32_t index, int32_t read_timeout_ms)>& before_close,
    const std::function<void(int32_t index)>& after_close);

}  // namespace modbus_slave
