/*
 * Checks a chunked body with a byte-by-byte state machine. Take only validates, while TakeSome
 * also collects the data bytes and stops at the end of the body. Both pass data in bulk while a
 * chunk's bytes remain, and send every framing byte through Step, where any unexpected byte moves
 * to kBroken for good. "3\r\nabc\r\n0\r\n\r\n" passes through size, data, data CR LF, size, then
 * the last CR LF to kDone.
 */
#include "web/engine/chunk_framing.h"

#include <algorithm>

#include "web/engine/header_text.h"

namespace web {

namespace {

// Sixteen hexadecimal digits hold any size; more (even leading zeros) are
// no size a client needs.
constexpr int kMaxSizeDigits = 16;
// At most kMaxSizeDigits digits keeps left_ within 64 bits: sixteen hex digits at most fill it.
constexpr uint64_t kHexBase = 16;

bool ExtensionChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Extension bytes may be any byte from blank upward except DEL; a CR ends the extension and an
  // LF breaks the framing.
  return byte >= 0x20 && byte != 0x7F;  // any visible text and blanks, no line end
}

}  // namespace

bool ChunkFraming::Take(std::string_view bytes) {
  while (!bytes.empty()) {
    if (state_ == State::kData) {
      // Data bytes are skipped in bulk without being stepped one by one.
      const uint64_t n = std::min<uint64_t>(left_, bytes.size());
      left_ -= n;
      bytes.remove_prefix(static_cast<size_t>(n));
      if (left_ == 0) state_ = State::kDataCr;
      continue;
    }
    if (!Step(bytes.front())) {
      state_ = State::kBroken;
      return false;
    }
    bytes.remove_prefix(1);
  }
  return state_ != State::kBroken;
}

size_t ChunkFraming::TakeSome(std::string_view bytes, std::string& data) {
  size_t used = 0;
  while (used < bytes.size() && state_ != State::kDone && state_ != State::kBroken) {
    if (state_ == State::kData) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - used));
      data.append(bytes.substr(used, n));
      left_ -= n;
      used += n;
      if (left_ == 0) state_ = State::kDataCr;
      continue;
    }
    if (!Step(bytes[used])) {
      state_ = State::kBroken;
      return used;
    }
    ++used;
  }
  return used;
}

bool ChunkFraming::SizeDigit(char c) {
  const int v = HexDigit(c);
  if (v < 0 || digits_ == kMaxSizeDigits) return false;
  left_ = left_ * kHexBase + static_cast<uint64_t>(v);
  ++digits_;
  return true;
}

bool ChunkFraming::Go(State next) {
  state_ = next;
  return true;
}

bool ChunkFraming::SizeLineEnd() {
  digits_ = 0;
  // A size of 0 marks the last chunk, so only a bare CR LF may follow and any trailer field breaks
  // the framing.
  return Go(left_ == 0 ? State::kLastCr : State::kData);
}

bool ChunkFraming::Step(char c) {
  switch (state_) {
    case State::kSize:
      // ';' or CR is taken only after at least one digit, so an empty size line or ";ext" is
      // broken.
      if (c == ';' && digits_ > 0) return Go(State::kExtension);
      if (c == '\r' && digits_ > 0) return Go(State::kSizeLf);
      return SizeDigit(c);
    case State::kExtension:
      if (c == '\r') return Go(State::kSizeLf);
      return ExtensionChar(c);
    case State::kSizeLf:
      // A CR must be followed directly by LF; any other byte breaks the framing.
      return c == '\n' && SizeLineEnd();
    case State::kDataCr:
      return c == '\r' && Go(State::kDataLf);
    case State::kDataLf:
      return c == '\n' && Go(State::kSize);
    case State::kLastCr:
      return c == '\r' && Go(State::kLastLf);
    case State::kLastLf:
      return c == '\n' && Go(State::kDone);
    case State::kData:
    case State::kDone:
    case State::kBroken:
      break;
  }
  // Any byte in kData (never stepped), after kDone or in kBroken lands here and breaks the
  // framing.
  return false;
}

}  // namespace web
