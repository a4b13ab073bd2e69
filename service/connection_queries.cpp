/*
 * Fills the process-wide connection query table with functions of the Modbus slave, the IEC-104
 * station and the device file check, then seals it. The Modbus slot and peer lists are converted
 * field by field from the slave's records into the table's types, moving their strings out of the
 * returned vectors.
 */
#include "service/connection_queries.h"

#include <vector>

#include "iec104/iec104.h"
#include "modbus_slave/modbus_slave.h"
#include "polling/polling.h"

namespace service {

namespace connection_queries = core::connection_queries;

namespace {

std::vector<connection_queries::TcpSlotInfo> ModbusSlots(int32_t server) {
  std::vector<connection_queries::TcpSlotInfo> out;
  for (auto& s : modbus_slave::ConnectionSlots(server))
    out.push_back({std::move(s.RemoteAddress), s.RemotePort, s.LastReceive,
                   std::move(s.Read_Packet), std::move(s.Write_Packet)});
  return out;
}

std::vector<connection_queries::TcpPeerInfo> ModbusPeers(int32_t server) {
  std::vector<connection_queries::TcpPeerInfo> out;
  for (auto& p : modbus_slave::LiveConnections(server))
    out.push_back({std::move(p.PeerIp), p.PeerPort, p.Connected});
  return out;
}

}  // namespace

connection_queries::Table ServiceConnectionQueries() {
  connection_queries::Table t;
  t.ModbusSlots = &ModbusSlots;
  t.ModbusPeers = &ModbusPeers;
  t.DisconnectModbus = &modbus_slave::DisconnectConnections;
  t.IecStationExists = &iec104::StationExists;
  t.IecLinks = &iec104::Links;
  t.IecLinkFlags = &iec104::LinkFlags;
  t.IecClients = &iec104::Clients;
  t.IecPeers = &iec104::LiveConnections;
  t.CheckDeviceFile = &polling::CheckModbusCfgText;
  return t;
}

void ComposeConnectionQueries() {
  // A table that is already sealed is left as it is, so a second call registers nothing.
  if (connection_queries::Sealed()) return;
  connection_queries::Register(ServiceConnectionQueries());
  connection_queries::Seal();
}

}  // namespace service
