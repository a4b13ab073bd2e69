#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The chunked framing of a request body, held to RFC 9112 byte by byte as
// the body passes: a size in hexadecimal digits only, optional extensions,
// CR LF; exactly that many bytes of data, then CR LF; the last chunk of size
// 0, no trailer fields, CR LF. Lenient readers take a size written "0x3"
// or " +3", or data longer than its size: a body that a proxy in front of
// us could read otherwise than we do is stopped at its first such byte.

namespace web {

class ChunkFraming {
 public:
  // Takes the next bytes of the body as they come off the wire; false (and
  // from then on) at the first byte that breaks the framing, or any byte
  // after its end.
  bool Take(std::string_view bytes);
  // Takes bytes up to the end of the body, appending the data they carry to
  // `data`: how many it took, fewer than given when the body ends before
  // them or at the first byte that breaks the framing (then Broken()).
  size_t TakeSome(std::string_view bytes, std::string& data);
  bool Broken() const { return state_ == State::kBroken; }
  // The last chunk and its empty line have been taken.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kSize,       // digits of a chunk size
    kExtension,  // after ';' up to CR
    kSizeLf,     // CR seen after the size line
    kData,
    kDataCr,  // data ended: CR LF must follow
    kDataLf,
    kLastCr,  // after the last chunk's size line: the empty line
    kLastLf,
    kDone,
    kBroken,
  };
  bool Step(char c);
  bool Go(State next);
  bool SizeDigit(char c);
  bool SizeLineEnd();

  State state_ = State::kSize;
  uint64_t left_ = 0;  // data bytes of the chunk still to come
  int digits_ = 0;
};

}  // namespace web
