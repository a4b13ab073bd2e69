// The line side of a transparent channel: before each of its own requests a
// polling thread forwards what the channel's client sent, and keeps the line
// for the client until the client has been quiet for the hold time.
#include "modbus/mbap_split.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "polling/channel.h"
#include "polling/device_writes.h"
#include "polling/opros_device.h"

namespace polling {

namespace {

// Pause between two rounds while the channel holds the line.
constexpr int64_t kHoldRoundMs = 2;

// The first waiting frame of a Modbus TCP client: one request at a time, so
// that each answer is read before the next request goes out.
std::vector<uint8_t> TakeMbapRequest(std::vector<uint8_t>& waiting) {
  const size_t n = modbus::MbapFrameLength(waiting);
  std::vector<uint8_t> taken;
  if (n > 0 && n <= waiting.size()) {
    taken.assign(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(n));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(n));
  } else {
    waiting.clear();  // not a whole frame: nothing cut goes to the device
  }
  return taken;
}

// The waiting client bytes when they can be a request; too many are dropped.
std::vector<uint8_t> TakeRequest(ChannelBuffers& ch) {
  std::vector<uint8_t> taken;
  std::lock_guard lock(ch.InLock);
  if (ch.ThreadMode.load() == tmModbusTcp) return TakeMbapRequest(ch.InBytes);
  if (ch.InBytes.size() < kChannelFrameLimit) taken.swap(ch.InBytes);
  ch.InBytes.clear();
  return taken;
}

void PutAnswer(ChannelBuffers& ch, std::span<const uint8_t> answer) {
  if (answer.empty() || answer.size() >= kChannelFrameLimit) return;
  bool fits = true;
  {
    std::lock_guard lock(ch.OutLock);
    fits = AppendWholeFrame(ch.OutBytes, answer);
  }
  if (!fits) LogFrameDropped(ch, ChannelSide::kLine);
}

}  // namespace

void TOpros_device::DropWritesForLine() {
  const TBuferWrite write = MailboxSnapshot();
  if (write.Device != 0 && MailboxTargetsLine(write.Device)) DropMailboxWrite(write.Fill);
}

void TOpros_device::ServeChannel() {
  if (channel.ChannelIndex <= 0) return;
  ChannelBuffers* ch = ChannelAt(channel.ChannelIndex);
  if (ch == nullptr || !ch->HasInput()) return;
  // The thread's own request, already built, goes out after the channel.
  const modbus::FrameBuffer own = frames.TxBuf;
  int64_t start = platform::MonotonicMs();
  do {
    const std::vector<uint8_t> request = TakeRequest(*ch);
    if (!request.empty()) start = platform::MonotonicMs();
    channel.ChannelMode = true;
    frames.RxBuf.Clear();
    if (!request.empty()) {
      frames.TxBuf.Assign(request);
      Log(" прозр. канал -> "_w);
      SendBytes();
      ReceiveAnswer();
    }
    PutAnswer(*ch, frames.RxBuf.View());
    platform::SleepMs(kHoldRoundMs);
    DropWritesForLine();
  } while (!Terminated() && (platform::MonotonicMs() <= start + channel.HoldMs || ch->HasInput()));
  channel.ChannelMode = false;
  frames.TxBuf = own;
}

}  // namespace polling
