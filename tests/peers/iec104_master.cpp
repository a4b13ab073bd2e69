#include "tests/peers/iec104_master.h"

#include <cstring>

namespace test_peers {

namespace {

constexpr uint8_t kStart = 0x68;
constexpr int kModulo = 32768;
constexpr size_t kAsduHeader = 6;  // type, VSQ, cause, originator, common address (2)
constexpr size_t kIoaOctets = 3;

// Element and time-tag sizes of the compatible type identifications of
// IEC 60870-5-101/104 (element without object address).
struct TypeSize {
  int type;
  size_t element;
  size_t time;
};
// For each type, the element octets and the time-tag octets; a type not listed is kept with no
// objects read.
constexpr TypeSize kTypeSizes[] = {
    {1, 1, 0},   {2, 1, 3},   {3, 1, 0},   {4, 1, 3},   {5, 2, 0},   {6, 2, 3},   {7, 5, 0},
    {8, 5, 3},   {9, 3, 0},   {10, 3, 3},  {11, 3, 0},  {12, 3, 3},  {13, 5, 0},  {14, 5, 3},
    {15, 5, 0},  {16, 5, 3},  {17, 3, 3},  {18, 4, 3},  {19, 4, 3},  {20, 5, 0},  {21, 2, 0},
    {30, 1, 7},  {31, 1, 7},  {32, 2, 7},  {33, 5, 7},  {34, 3, 7},  {35, 3, 7},  {36, 5, 7},
    {37, 5, 7},  {38, 3, 7},  {39, 4, 7},  {40, 4, 7},  {45, 1, 0},  {46, 1, 0},  {47, 1, 0},
    {48, 3, 0},  {49, 3, 0},  {50, 5, 0},  {51, 4, 0},  {58, 1, 7},  {59, 1, 7},  {60, 1, 7},
    {61, 3, 7},  {62, 3, 7},  {63, 5, 7},  {64, 4, 7},  {70, 1, 0},  {100, 1, 0}, {101, 1, 0},
    {102, 0, 0}, {103, 7, 0}, {104, 2, 0}, {105, 1, 0}, {106, 2, 0}, {107, 2, 7}, {110, 3, 0},
    {111, 3, 0}, {112, 5, 0}, {113, 1, 0},
};

const TypeSize* SizeOf(int type) {
  for (const TypeSize& s : kTypeSizes)
    if (s.type == type) return &s;
  return nullptr;
}

// Sequence numbers have 15 bits, and bit 0 of the low octet is not part of them: octets 0x04 0x01
// give (0x04>>1) | (1<<7) = 2 + 128 = 130.
int Seq(uint8_t low, uint8_t high) {
  return (low >> 1) | (high << 7);
}

// Object addresses are three octets, least significant first: 01 02 03 gives 0x030201.
uint32_t Ioa(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (uint32_t{b[at + 2]} << 16);
}

void ReadObjects(Iec104Frame& f, std::span<const uint8_t> asdu) {
  const TypeSize* size = SizeOf(f.type_id);
  if (size == nullptr) return;
  size_t at = kAsduHeader;
  uint32_t ioa = 0;
  // With SQ set, only the first object carries an address and each later one takes the next;
  // without SQ, every object has its own.
  for (int i = 0; i < f.count; ++i) {
    if (!f.sq || i == 0) {
      // A truncated ASDU keeps the objects read so far, and objects_complete stays false.
      if (at + kIoaOctets > asdu.size()) return;
      ioa = Ioa(asdu, at);
      at += kIoaOctets;
    } else {
      ++ioa;
    }
    if (at + size->element + size->time > asdu.size()) return;
    Iec104Frame::Object o;
    o.ioa = ioa;
    o.element.assign(asdu.begin() + at, asdu.begin() + at + size->element);
    at += size->element;
    o.time.assign(asdu.begin() + at, asdu.begin() + at + size->time);
    at += size->time;
    f.objects.push_back(std::move(o));
  }
  // True only when all count objects fit and no octet is left over; an unknown type returns
  // earlier and leaves it false.
  f.objects_complete = at == asdu.size();
}

// Header for one object: VSQ 1, originator 0, common address low octet first, then three address
// octets; the caller appends the element.
std::vector<uint8_t> CommandHeader(int type, int cause, int ca, uint32_t ioa) {
  return {static_cast<uint8_t>(type),
          0x01,
          static_cast<uint8_t>(cause),
          0x00,
          static_cast<uint8_t>(ca & 0xFF),
          static_cast<uint8_t>(ca >> 8),
          static_cast<uint8_t>(ioa & 0xFF),
          static_cast<uint8_t>((ioa >> 8) & 0xFF),
          static_cast<uint8_t>((ioa >> 16) & 0xFF)};
}

constexpr uint8_t kSelect = 0x80;

}  // namespace

std::optional<Iec104Frame> ParseIec104Apdu(std::span<const uint8_t> apdu) {
  // The length octet counts everything after itself, so a whole APDU is that value plus two.
  if (apdu.size() < 6 || apdu[0] != kStart || apdu[1] != apdu.size() - 2) return std::nullopt;
  Iec104Frame f;
  f.raw.assign(apdu.begin(), apdu.end());
  if ((apdu[2] & 0x01) == 0) {
    f.kind = Iec104Frame::Kind::I;
    f.ns = Seq(apdu[2], apdu[3]);
    f.nr = Seq(apdu[4], apdu[5]);
    const std::span<const uint8_t> asdu = apdu.subspan(6);
    if (asdu.size() < kAsduHeader) return f;
    f.type_id = asdu[0];
    f.sq = (asdu[1] & 0x80) != 0;
    f.count = asdu[1] & 0x7F;
    f.cause = asdu[2] & 0x3F;
    f.negative = (asdu[2] & 0x40) != 0;
    f.test = (asdu[2] & 0x80) != 0;
    f.originator = asdu[3];
    f.common_address = asdu[4] | (asdu[5] << 8);
    ReadObjects(f, asdu);
  } else if ((apdu[2] & 0x03) == 0x01) {
    f.kind = Iec104Frame::Kind::S;
    f.nr = Seq(apdu[4], apdu[5]);
  } else {
    f.kind = Iec104Frame::Kind::U;
    f.u_function = apdu[2] & 0xFC;
  }
  return f;
}

std::vector<uint8_t> InterrogationAsdu(int common_address, int cause, int qoi) {
  std::vector<uint8_t> a = CommandHeader(100, cause, common_address, 0);
  a.push_back(static_cast<uint8_t>(qoi));
  return a;
}

std::vector<uint8_t> SingleCommandAsdu(int common_address, uint32_t ioa, bool on, bool select,
                                       int cause) {
  std::vector<uint8_t> a = CommandHeader(45, cause, common_address, ioa);
  // Bit 7 of the qualifier marks select; clear means execute.
  a.push_back(static_cast<uint8_t>((on ? 0x01 : 0x00) | (select ? kSelect : 0)));
  return a;
}

std::vector<uint8_t> DoubleCommandAsdu(int common_address, uint32_t ioa, int dcs, bool select,
                                       int cause) {
  std::vector<uint8_t> a = CommandHeader(46, cause, common_address, ioa);
  a.push_back(static_cast<uint8_t>((dcs & 0x03) | (select ? kSelect : 0)));
  return a;
}

std::vector<uint8_t> FloatSetPointAsdu(int common_address, uint32_t ioa, float value, bool select,
                                       int cause) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return FloatSetPointBitsAsdu(common_address, ioa, bits, select, cause);
}

std::vector<uint8_t> FloatSetPointBitsAsdu(int common_address, uint32_t ioa, uint32_t bits,
                                           bool select, int cause) {
  std::vector<uint8_t> a = CommandHeader(50, cause, common_address, ioa);
  // The float's bits go out least significant octet first.
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  a.push_back(select ? kSelect : 0);
  return a;
}

void Iec104Master::SendU(uint8_t function) {
  // Low bits 11 mark the U format; a U frame has no ASDU, so the length octet is 4.
  const uint8_t frame[] = {kStart, 0x04, static_cast<uint8_t>(function | 0x03), 0, 0, 0};
  sender_(frame);
}

void Iec104Master::SendS() {
  const uint8_t frame[] = {kStart,
                           0x04,
                           0x01,
                           0x00,
                           static_cast<uint8_t>((vr_ << 1) & 0xFF),
                           static_cast<uint8_t>(vr_ >> 7)};
  unacknowledged_ = 0;
  sender_(frame);
}

void Iec104Master::SendAsdu(std::span<const uint8_t> asdu) {
  SendAsduWith(asdu, vs_, vr_);
  vs_ = (vs_ + 1) % kModulo;
  unacknowledged_ = 0;
}

void Iec104Master::SendAsduWith(std::span<const uint8_t> asdu, int ns, int nr) {
  std::vector<uint8_t> frame = {kStart,
                                static_cast<uint8_t>(asdu.size() + 4),
                                static_cast<uint8_t>((ns << 1) & 0xFF),
                                static_cast<uint8_t>(ns >> 7),
                                static_cast<uint8_t>((nr << 1) & 0xFF),
                                static_cast<uint8_t>(nr >> 7)};
  frame.insert(frame.end(), asdu.begin(), asdu.end());
  sender_(frame);
}

void Iec104Master::OnBytes(std::span<const uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  // Bytes before a start octet are skipped one at a time, and each counts as a stream error.
  while (pending_.size() - at >= 2) {
    if (pending_[at] != kStart) {
      ++stream_errors_;
      ++at;
      continue;
    }
    const size_t len = size_t{pending_[at + 1]} + 2;
    // A partial APDU stays in pending_ for the next call.
    if (pending_.size() - at < len) break;
    const std::optional<Iec104Frame> f =
        ParseIec104Apdu(std::span<const uint8_t>(pending_).subspan(at, len));
    at += len;
    // An APDU whose length octet is below 4 fails to parse and costs one stream error, but its
    // bytes are still consumed.
    if (!f) {
      ++stream_errors_;
      continue;
    }
    Take(*f);
  }
  // Consumed bytes are erased once at the end, so spans into pending_ stay valid inside the loop.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void Iec104Master::Take(const Iec104Frame& f) {
  frames_.push_back(f);
  if (f.kind == Iec104Frame::Kind::U) {
    if (f.u_function == 0x40 && answer_testfr_) TestFrCon();
    return;
  }
  if (f.kind != Iec104Frame::Kind::I) return;
  // A gap or repeat counts as a sequence error, but V(R) still follows the received N(S).
  if (f.ns != vr_) ++sequence_errors_;
  vr_ = (f.ns + 1) % kModulo;
  ++unacknowledged_;
  if (policy_ == AckPolicy::EveryW && unacknowledged_ >= w_) SendS();
}

void Iec104Master::Reset() {
  // The ack policy, w and the TESTFR setting survive a reset.
  vs_ = vr_ = unacknowledged_ = sequence_errors_ = stream_errors_ = 0;
  pending_.clear();
  frames_.clear();
}

std::vector<Iec104Frame> Iec104Master::TakeFrames() {
  std::vector<Iec104Frame> out;
  // The swap hands back the frames and leaves the list empty.
  out.swap(frames_);
  return out;
}

}  // namespace test_peers
