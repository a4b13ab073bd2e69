/*
 * Gives the rest of the service its view of the Modbus slave. It registers the image's value
 * sinks, stops the slave thread and the RTU ports, answers queries on the two TCP servers and two
 * RTU ports, and closes TCP connections. Servers and ports are chosen by number 1 or 2, and any
 * other number yields 0, false, an empty list or no action. Diagnostic copies take each slot's
 * read lock and then its write lock, one at a time.
 */
#include "modbus_slave/modbus_slave.h"

#include <mutex>

#include "modbus_slave/rtu_slave.h"
#include "modbus_slave/slave_publish.h"
#include "modbus_slave/tcp_slave.h"

namespace modbus_slave {

void RegisterValueSinks() {
  RegisterImageSinks();
  EnableImageSinks();
}

void StopMBSlaveThreads() {
  // The slave thread is stopped before the ports close; a port that was never created is skipped.
  StopSlaveThread();
  if (RtuPort1) RtuPort1->Close();
  if (RtuPort2) RtuPort2->Close();
}

int32_t ConnectionCount(int32_t server) {
  switch (server) {
    case 1:
      return SocketDevCount();
    case 2:
      return SocketDevCount2();
    default:
      return 0;
  }
}

int32_t TcpServerPort(int32_t server) {
  const auto tcp = MBTcpServer(server);
  // A server that exists but is not active reports 0, the same as a missing one.
  return tcp && tcp->Active() ? tcp->Port() : 0;
}

namespace {

TSocketDevTable* SlotTable(int32_t server) {
  if (server == 1) return &Socket_DEV_m;
  if (server == 2) return &Socket_DEV_m2;
  return nullptr;
}

}  // namespace

std::vector<SlotInfo> ConnectionSlots(int32_t server) {
  std::vector<SlotInfo> out;
  const TSocketDevTable* table = SlotTable(server);
  if (!table) return out;
  for (const SlotPtr& slot : table->Snapshot()) {
    SlotInfo info;
    info.RemoteAddress = slot->RemoteAddress;
    info.RemotePort = slot->RemotePort;
    info.LastReceive = slot->LastReceive.load();
    {
      std::lock_guard lock(slot->ReadLock);
      // The page shows the request that waits first for its answer.
      if (!slot->Read_Packets.empty()) info.Read_Packet = slot->Read_Packets.front().frame;
    }
    {
      std::lock_guard lock(slot->WriteLock);
      info.Write_Packet = slot->Write_Packet;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<PeerInfo> LiveConnections(int32_t server) {
  std::vector<PeerInfo> out;
  const auto tcp = server == 1 || server == 2 ? MBTcpServer(server) : nullptr;
  if (!tcp) return out;
  tcp->ForEachConnection([&](platform::TcpConnection& c) {
    out.push_back(PeerInfo{c.PeerIp(), c.PeerPort(), c.Connected()});
  });
  return out;
}

bool TcpServerExists(int32_t server) {
  return (server == 1 || server == 2) && MBTcpServer(server) != nullptr;
}

void DisconnectConnections(
    int32_t server, const std::function<void(int32_t index, int32_t read_timeout_ms)>& before_close,
    const std::function<void(int32_t index)>& after_close) {
  const auto tcp = server == 1 || server == 2 ? MBTcpServer(server) : nullptr;
  if (!tcp) return;
  // This is not checked for nullptr because a non-null tcp means server is 1 or 2, and SlotTable
  // always maps those two.
  const TSocketDevTable& table = *SlotTable(server);
  std::vector<SlotPtr> woken;
  int32_t index = 0;
  tcp->ForEachConnection([&](platform::TcpConnection& c) {
    before_close(index, kConnectionReadTimeoutMs);
    if (const SlotPtr slot = table.Find(c)) {
      // The close runs under the slot's IoLock and only while the slot is live; a slot that is no
      // longer live is still collected for waking.
      std::lock_guard lock(slot->IoLock);
      if (slot->live) c.Disconnect();
      woken.push_back(slot);
    } else {
      // A connection with no slot in the table is closed at once.
      c.Disconnect();
    }
    after_close(index);
    ++index;
  });
  // The connections' threads sleep until their slot is closed; they remove
  // the slots once the list is released.
  for (const SlotPtr& slot : woken) slot->closed.notify_all();
}

bool RtuPortActive(int32_t port) {
  if (port != 1 && port != 2) return false;
  const std::unique_ptr<TRtuSlavePort>& rtu = port == 1 ? RtuPort1 : RtuPort2;
  return rtu && rtu->Active();
}

}  // namespace modbus_slave
