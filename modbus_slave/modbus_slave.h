#pragma once

#include <cstdint>

// The Modbus slave: the slave image that masters read and write, the two RTU
// slave ports, the two Modbus TCP slave servers and the slave thread that
// serves them. The one header the rest of the service uses.

namespace modbus_slave {

// ---- Value bus. RegisterValueSinks before the bus is sealed; the image
// takes changed values once EnableValueSinks has run.
void RegisterValueSinks();
void EnableValueSinks();

// ---- Start and stop, in the order the service calls them.
// Creates both RTU slave ports (closed).
void CreateRtuPorts();
// Device, baud rate and parity of both ports from the project settings.
void MBSlaveConfigPorts();
// Links the double-point pairs, then opens the enabled ports; a port that
// cannot be opened stays closed.
void MBSlaveOpenPorts();
// Starts the slave thread; it opens the TCP servers itself, 2 seconds later,
// and ends when ServiceRunning is cleared.
void StartMBSlaveThread();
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

}  // namespace modbus_slave
