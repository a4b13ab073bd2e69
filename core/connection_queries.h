#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the configuration site may know of the live connections of the Modbus
// TCP slave servers and of the IEC-104 station: plain copies, and a table of
// read-only queries that the service fills in (with the check of an uploaded
// device file). The site never reaches into the protocol subsystems itself.
//
// The service registers the table before its first thread starts and then
// seals it, as it does with the value bus: a page thread never sees a
// half-made table. An empty entry is a subsystem that is not built in; the
// pages show it as absent.

namespace core::connection_queries {

// One connection slot of a Modbus TCP slave server.
struct TcpSlotInfo {
  std::string RemoteAddress;
  int32_t RemotePort = 0;
  double LastReceive = 0;  // OLE date
  std::string Read_Packet;
  std::string Write_Packet;
};

// One live connection of a TCP listener.
struct TcpPeerInfo {
  std::string PeerIp;
  int32_t PeerPort = 0;
  bool Connected = false;
};

// One IEC-104 link that has a connection attached.
struct IecLinkInfo {
  int32_t Link = 0;  // 0..13
  std::string PeerIp;
  int32_t PeerPort = 0;
  bool SocketConnected = false;  // the attached socket is still open
  bool Connected = false;        // the link counts itself connected
  bool DataTransfer = false;     // STARTDT received
  std::string Flags;             // the link's flag word as "(0024h)"
  int64_t BytesReceived = 0;
  std::string Client;  // the client record's "name: address"
};

// One record of the IEC-104 client table.
struct IecClientInfo {
  std::string Name;
  std::string Ip;
  bool Active = false;
};

using DisconnectBefore = std::function<void(int32_t index, int32_t read_timeout_ms)>;
using DisconnectAfter = std::function<void(int32_t index)>;

struct Table {
  // Modbus TCP slave server 1 or 2; empty lists for a server that does not
  // exist.
  std::function<std::vector<TcpSlotInfo>(int32_t server)> ModbusSlots;
  std::function<std::vector<TcpPeerInfo>(int32_t server)> ModbusPeers;
  // Closes every live connection of the server under its list lock.
  std::function<void(int32_t server, const DisconnectBefore&, const DisconnectAfter&)>
      DisconnectModbus;
  // The IEC-104 station: whether it exists, its links with a connection, the
  // flag word text of each of its links by link number, its client table and
  // the live connections of its listener.
  std::function<bool()> IecStationExists;
  std::function<std::vector<IecLinkInfo>()> IecLinks;
  std::function<std::vector<std::string>()> IecLinkFlags;
  std::function<std::vector<IecClientInfo>()> IecClients;
  std::function<std::vector<TcpPeerInfo>()> IecPeers;
  // The device file reader of the polling side, on an uploaded device file:
  // empty when it would read the file to its last value, else where and why
  // it would stop ("Modbus.cfg line N: ...").
  std::function<std::string(std::string content)> CheckDeviceFile;
};

// Registering after Seal throws std::logic_error: the table would change
// under page threads that already read it.
void Register(Table table);
void Seal();
bool Sealed();
// The registered table (all entries empty before Register).
const Table& Queries();
// Forgets the table and opens it again. For tests: no page may run meanwhile.
void Reset();

}  // namespace core::connection_queries
