#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/tcp_server.h"

// Transparent channels: a TCP client's raw bytes put on a polled line by the
// line's own polling thread, between its requests, and the line's answers
// handed back to the client. Each channel listens on its own port and takes
// one client at a time.

namespace polling {

// Each of a channel's two buffers holds at most this many bytes. A frame
// (the kept part of a client's block, or one answer of the line) goes in
// whole or not at all: half a frame would reach the device or the client as
// a different frame.
inline constexpr size_t kChannelBufferSize = 500;
// Of one block a client sends, only this many bytes are kept. A Modbus TCP
// line keeps the whole frames of the block instead.
inline constexpr size_t kChannelClientBlockKept = 249;
// A client's block is what it sends until it has been quiet this long: the
// pieces TCP delivers of one write belong to one block, however long it is.
inline constexpr int kChannelClientQuietMs = 20;
// Waiting client bytes, and line answers, of this length or more are no
// request and no answer: they are dropped.
inline constexpr size_t kChannelFrameLimit = 300;

// The buffers of one started channel, shared between its connection thread
// and the polling thread of its line. Never destroyed while either can run.
struct ChannelBuffers {
  std::mutex InLock;  // guards InBytes
  std::vector<uint8_t> InBytes;
  std::mutex OutLock;  // guards OutBytes
  std::vector<uint8_t> OutBytes;
  // Transport mode of the linked polling thread.
  std::atomic<int32_t> ThreadMode{0};
  int32_t ListenPort = 0;
  std::shared_ptr<platform::TcpServer> Server;

  bool HasInput() {
    std::lock_guard lock(InLock);
    return !InBytes.empty();
  }
};

// The buffers of channel 1..ProzrChannelCount; nullptr for a channel that
// was not started.
ChannelBuffers* ChannelAt(int32_t c);

// kClientCut: a client's Modbus TCP frame that was not whole (cut short at
// the end of its block, or longer than a Modbus TCP frame).
enum class ChannelSide { kClient, kClientCut, kLine };
// One service-log line, at most one a minute per channel and side, for a
// frame dropped because it did not fit its buffer (or was not whole).
void LogFrameDropped(const ChannelBuffers& ch, ChannelSide from);
// Appends the frame to a buffer (its lock held) when all of it fits; false
// when it does not, and the buffer is left as it was.
bool AppendWholeFrame(std::vector<uint8_t>& buffer, std::span<const uint8_t> frame);

// Opens every channel's listener and links each channel to the polling
// threads of its line. Runs before those threads start. Returns "" or the
// text of the last channel that failed to open.
std::string StartProzrChannels();
// Closes every listener and its client.
void StopProzrChannels();
// The port channel c listens on; 0 while it does not listen.
int32_t ChannelPort(int32_t c);

}  // namespace polling
