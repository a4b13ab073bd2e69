#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp_server.h"

// The two Modbus TCP slave servers and the Modbus slave thread. Each
// connection's thread assembles complete requests into its slot and sends the
// answer waiting there; the slave thread answers the waiting requests of both
// slot tables in one pass every 15 ms and closes idle connections. Slot 1 of
// each table belongs to an outgoing link, whose answers leave through the link.

// One connection slot. A slot is made for one connection and belongs to it
// for the connection's whole life, so an answer always reaches the master that
// asked, even when other slots come and go during a pass.
struct TSocket_DEV {
  TSocket_DEV(std::string remote_address, int32_t remote_port,
              const platform::TcpConnection* connection);

  const std::string RemoteAddress;  // peer IP; "ClientMB1"/"ClientMB2" in slot 1
  const int32_t RemotePort;
  // The connection served by this slot (only compared, never followed); null
  // in slot 1.
  const platform::TcpConnection* const Connection;

  // When the connection was accepted, then when its last request was taken:
  // as a date for the diagnostic pages, and as a monotonic stamp for ages.
  std::atomic<double> LastReceive{0};
  std::atomic<int64_t> LastReceiveMs{0};

  std::mutex ReadLock;  // guards Read_Packet, TransId and the request number
  std::string Read_Packet;
  uint16_t TransId = 0;
  uint64_t submitted = 0;

  std::mutex TempLock;  // guards Read_Packet_Temp
  std::string Read_Packet_Temp;

  std::mutex WriteLock;  // guards Write_Packet and the answered request number
  std::string Write_Packet;
  uint64_t answered = 0;
  std::condition_variable answer_ready;
};

using SlotPtr = std::shared_ptr<TSocket_DEV>;

// The slots of one server: entries in use 1..count, slot 1 first. Connection
// threads add and remove slots while the slave thread and the pages read them;
// every change and every snapshot is made under the table's own lock.
class TSocketDevTable {
 public:
  TSocketDevTable(int32_t server, std::string link_name);
  int32_t server() const { return server_; }
  std::vector<SlotPtr> Snapshot() const;
  int32_t Count() const;
  // Adds a slot for a connection; null when the table is full.
  SlotPtr Add(const platform::TcpConnection& connection);
  SlotPtr Find(const platform::TcpConnection& connection) const;
  // Moves the last slot into the connection's place (the table has no holes).
  void Remove(const platform::TcpConnection& connection);
  // Only slot 1 left, with empty buffers.
  void Reset();

 private:
  const int32_t server_;
  const std::string link_name_;
  mutable std::mutex mutex_;
  std::vector<SlotPtr> slots_;
};

extern TSocketDevTable Socket_DEV_m;
extern TSocketDevTable Socket_DEV_m2;
// The slot counts, for the diagnostic pages.
int32_t SocketDevCount();
int32_t SocketDevCount2();

// Creates the slave thread; it opens the servers itself, 2 seconds later.
void StartMBSlaveThread();
// Creates both servers and opens the enabled ones. A server that cannot be
// opened is logged and the other one still opens.
void MBSlaveTcpStart();
// One pass of the slave thread over the table of server 1 or 2.
void MBSlaveTcpPoll1();
void MBSlaveTcpPoll2();
// Bytes received by outgoing link 1 or 2 go to slot 1 of server 1 or 2.
void MBSlaveClientData(int32_t link, std::string_view bytes);
// Stops both servers (the service stop); their objects stay for the slave
// thread and the pages.
void FreeMBTcpServers();

namespace modbus_slave {

inline constexpr int32_t kMBTcpMaxConnections = 30;
inline constexpr int32_t kSlotCapacity = 120;

// Server k (1 or 2); null until MBSlaveTcpStart made it.
std::shared_ptr<platform::TcpServer> MBTcpServer(int32_t k);

// Where the answers for slot 1 go: the send buffer of outgoing link 1 or 2.
// Without a sink they are dropped.
void SetLinkAnswerSink(std::function<void(int32_t link, std::string answer)> sink);

// The slave thread without the start delay, for tests; StopSlaveThread ends
// it and waits until it has left its loop.
void StartSlaveThread(int64_t start_delay_ms);
void StopSlaveThread();

// Back to the state of process start: servers stopped and forgotten, tables
// with slot 1 only. For tests; no slave thread may run.
void ResetTcpSlave();

}  // namespace modbus_slave
