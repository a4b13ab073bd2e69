// A polling thread's hold on its line: making it from the line's settings,
// and sending and receiving frames on it with the line's framing.
#include "polling/opros_device.h"

#include <algorithm>

namespace polling {

namespace {

// Modbus TCP transaction ids are drawn from 0..this.
constexpr int kHighestTransactionId = 253;

}  // namespace

// random_ supplies only the Modbus TCP transaction ids.
TOpros_device::TOpros_device() : random_(std::random_device{}()) {}

TOpros_device::~TOpros_device() {
  CloseLine();
}

void TOpros_device::Log(const std::string& text) const {
  if (ExchangeLog) ExchangeLog(text);
}

// The line is replaced with a new one built from the current setup, and the previous line object
// is destroyed.
void TOpros_device::ChooseLine() {
  line_ = MakeLine(setup, ExchangeLog);
}

Line& TOpros_device::TheLine() {
  // The line is made on first use, so calls before StartLine still get one.
  if (!line_) ChooseLine();
  return *line_;
}

void TOpros_device::ConnectLine() {
  TheLine().Start();
  // LineName takes the name the line reports after it starts.
  setup.LineName = line_->Name();
}

void TOpros_device::StartLine() {
  ChooseLine();
  ConnectLine();
}

void TOpros_device::CloseLine() {
  if (line_) line_->Close();
}

bool TOpros_device::OpenLine() {
  return TheLine().Open();
}

bool TOpros_device::ConfigureLine() {
  return TheLine().Configure(CurrentDevice());
}

void TOpros_device::SendRequest() {
  ServeChannel();
  SendBytes();
}

void TOpros_device::SendBytes() {
  // In channel mode the request bytes go out unchanged. Otherwise the framing wraps them, and in
  // Modbus TCP mode each send draws a new id in 0..253. ReceiveAnswer passes that id to unwrap.
  if (channel.ChannelMode) {
    wire_count_ = static_cast<size_t>(frames.TxBuf.count);
    std::copy_n(frames.TxBuf.bytes.begin(), wire_count_, wire_.begin());
  } else {
    if (setup.TransportMode == tmModbusTcp)
      frames.TransactionId = std::uniform_int_distribution<int>(0, kHighestTransactionId)(random_);
    wire_count_ = Framing().wrap(frames.TxBuf.View(), frames.TransactionId, wire_);
  }
  const Line::Payload payload = FramesHidden() ? Line::Payload::kSecret : Line::Payload::kLoggable;
  if (!TheLine().Send(std::span(wire_).first(wire_count_), payload)) {
    // On a failed send both counts drop to 0, so the log shows an empty frame.
    frames.TxBuf.count = 0;
    wire_count_ = 0;
  }
  if (!FramesHidden()) Log(" -> " + HexOf(std::span(wire_).first(wire_count_)));
}

void TOpros_device::ReceiveAnswer() {
  modbus::FrameBuffer& answer = frames.RxBuf;
  if (channel.ChannelMode) {
    TheLine().Receive(answer, false);
  } else {
    // The raw answer lands in wire_rx_, and unwrap writes the RTU frame into RxBuf. The count
    // unwrap returns becomes the answer length.
    TheLine().Receive(wire_rx_, Framing().waits_for_rest_of_answer);
    answer.count = static_cast<int32_t>(
        Framing().unwrap(wire_rx_.View(), frames.TransactionId, std::span(answer.bytes)));
  }
  if (!FramesHidden()) Log(" <- " + HexOf(answer.View()));
}

}  // namespace polling
