#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/mbap.h"
#include "platform/tcp_server.h"

// The two Modbus TCP slave servers and the Modbus slave thread. The slave
// thread waits for input on every connection of both servers at once; each
// pass (at most every 15 ms) takes what arrived, assembles complete requests
// into the slots, answers them and sends the answers, and closes idle
// connections. A connection's own thread only accepts it (allow-list, slot)
// and removes its slot when it ends, so a request costs no thread switch of
// its own and an idle server sleeps. Slot 1 of each table belongs to an
// outgoing link, whose bytes arrive through MBSlaveClientData and whose
// answers leave through the link.

namespace modbus_slave {

// One connection slot. A slot is made for one connection and belongs to it
// for the connection's whole life, so an answer always reaches the master that
// asked, even when other slots come and go during a pass.
struct TSocket_DEV {
  TSocket_DEV(std::string remote_address, int32_t remote_port, platform::TcpConnection* connection);

  const std::string RemoteAddress;  // peer IP; "ClientMB1"/"ClientMB2" in slot 1
  const int32_t RemotePort;

  // When the connection was accepted, then when its last request was taken:
  // as a date for the diagnostic pages, and as a monotonic stamp for ages.
  std::atomic<double> LastReceive{0};
  std::atomic<int64_t> LastReceiveMs{0};

  // The complete requests waiting for the slave thread, in the order they
  // came (a master may send several before the first answer), each with its
  // MBAP transaction id.
  std::mutex ReadLock;  // guards Read_Packets
  std::deque<modbus::AssembledRequest> Read_Packets;

  std::mutex TempLock;  // guards Read_Packet_Temp
  std::string Read_Packet_Temp;

  std::mutex WriteLock;  // guards Write_Packet (kept only in slot 1 of server 2)
  std::string Write_Packet;

  // The connection served by this slot; null in slot 1. It is used only
  // under IoLock and only while live: the connection's thread clears live
  // before the connection goes away.
  platform::TcpConnection* const Connection;
  std::mutex IoLock;
  bool live = true;
  std::condition_variable closed;  // wakes the connection's thread when it is disconnected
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
  SlotPtr Add(platform::TcpConnection& connection);
  SlotPtr Find(const platform::TcpConnection& connection) const;
  // Moves the last slot into the connection's place (the table has no holes).
  void Remove(const platform::TcpConnection& connection);
  // Only slot 1 left, with empty buffers.
  void Reset();
  // Changes whenever a slot is added or removed.
  uint64_t Generation() const { return generation_.load(); }

 private:
  const int32_t server_;
  const std::string link_name_;
  mutable std::mutex mutex_;
  std::vector<SlotPtr> slots_;
  std::atomic<uint64_t> generation_{0};
};

extern TSocketDevTable& Socket_DEV_m;
extern TSocketDevTable& Socket_DEV_m2;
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

inline constexpr int32_t kMBTcpMaxConnections = 30;
inline constexpr int32_t kSlotCapacity = 120;
// A connection's read time-out, as every connection of these servers has.
inline constexpr int kConnectionReadTimeoutMs = 60000;
// A connection holds at most this much unread input (a Modbus frame is at
// most 260 bytes), and a read that fills it is discarded whole: a peer that
// sends faster than it is answered costs one bounded read per pass.
inline constexpr size_t kConnectionInputLimit = 2000;
// A slot keeps at most this many requests waiting; a master that sends more
// before it is answered loses the oldest.
inline constexpr size_t kMaxWaitingRequests = 32;

// Server k (1 or 2); null until MBSlaveTcpStart made it.
std::shared_ptr<platform::TcpServer> MBTcpServer(int32_t k);

// Where the answers for slot 1 go: the send buffer of outgoing link 1 or 2.
// Without a sink they are dropped.
void SetLinkAnswerSink(std::function<void(int32_t link, std::string answer)> sink);

// The pause between two passes of the slave thread.
inline constexpr int64_t kSlavePassPauseMs = 15;

// The slave thread with another start delay (tests) or pause between passes
// (the benchmark weighs the pause); StopSlaveThread ends it and waits until it
// has left its loop (false when it had not after platform::kThreadStopWaitMs).
void StartSlaveThread(int64_t start_delay_ms, int64_t pass_pause_ms = kSlavePassPauseMs);
bool StopSlaveThread();

// The frame assembly of server 1 or 2 for a slot with a connection: takes
// what the connection has received and assembles it into the slot. Runs on
// the thread that reads the connection (the slave thread; the fuzzer).
void MBSlaveTcpReceive(int32_t server, TSocket_DEV& slot);

// Back to the state of process start: servers stopped and forgotten, tables
// with slot 1 only. For tests; no slave thread may run.
void ResetTcpSlave();

}  // namespace modbus_slave
