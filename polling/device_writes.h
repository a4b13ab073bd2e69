#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace polling {

class LineRegistry;

// Device writes: the one write mailbox of the whole system and the queue
// behind it. Writers on any thread enter a write; the service tick moves the
// queue head into the empty mailbox once a second; the polling thread that
// owns the target device executes it and empties the mailbox.

// One device write, queued or in the mailbox.
struct TBuferWrite {
  int32_t Device = 0;  // index in ModBus_dev; 0 = none
  int32_t Kind = 0;    // group type of the tag; bit tags go as 4
  int32_t RegAddr = 0;
  int32_t GroupIndex = 0;  // kept with the write, not passed on
  int32_t DataType = 0;
  double Value = 0;
  std::string CmdOn;
  std::string CmdOff;
  int32_t WordOrder = 0;  // of the tag: a two-register write goes in the order it is read
  // Which filling of the mailbox this is (0 for a write not in the mailbox):
  // the thread that executes a write removes only that write, never one
  // that entered after it for the same device.
  uint64_t Fill = 0;
};

inline constexpr int32_t kBuferWriteCapacity = 999;

// Target device of the write in the mailbox; 0 = the mailbox is empty.
// Polling threads read it without a lock between polls; it only changes
// together with the other mailbox fields, under TuLock.
extern std::atomic<int32_t> TuDevice;

// A copy of the mailbox taken as a whole (Device 0 = empty).
TBuferWrite MailboxSnapshot();
// Number of writes waiting in the queue.
int32_t BuferWriteCount();
// Drops every queued write; a write in the mailbox stays.
void ClearBuferWrite();
// Empties the mailbox and the queue. For tests; no writer may run.
void ResetDeviceWrites();

// A written value of a pkModbusWrite variable becomes a device write: "??"
// and "???" are ignored, "True"/"False" are 1/0, any other text that is no
// number is refused with a log line (once a minute per variable), never 0.
// Never blocks; a write that finds the queue full is dropped.
// False when the value was refused ("??", no number, beyond the range of the
// tag's register); true otherwise, a variable bound to no tag included.
bool QueueModbusWrite(int32_t index, const std::string& value);
// Whether QueueModbusWrite would refuse the value, with its log line, but
// without queueing a write or touching a bit write's register image.
bool ModbusWriteRefused(int32_t index, const std::string& value);
// Once a second: moves the queue head into the empty mailbox. A write whose
// device has no running polling thread in `lines` is dropped with a log
// line, so that it cannot hold every later write of the system.
void TakeNextModbusWriteFor(const LineRegistry& lines);
// The same against the registry of the service's polling threads.
void TakeNextModbusWrite();
// Empties the mailbox when it still holds the write of that filling (the
// Fill of a MailboxSnapshot); true when it did.
bool DropMailboxWrite(uint64_t fill);

// Setting of the relay password written when a relay's own password is not
// an integer; "cnf.ini" can replace the default.
inline constexpr int32_t kDefaultRelayFallbackPassword = 8362;
extern std::atomic<int32_t> RelayFallbackPassword;
// Reads the fallback relay password from "cnf.ini" (section "Relay", key
// "FallbackPassword"); the default when missing or not an integer.
void ReadRelayPasswordSetting();
// The password a relay gets: its own when that is an integer, else the fallback.
int32_t RelayPassword(const std::string& own);

}  // namespace polling
