#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace test_peers {

// A frame of IEC 60870-5-104 as a controlling station reads it. The ASDU is
// read with the standard's default sizes for 104: two cause octets (cause,
// originator), two octets of common address, three of object address.
struct Iec104Frame {
  enum class Kind { I, S, U };
  struct Object {
    uint32_t ioa = 0;
    std::vector<uint8_t> element;
    std::vector<uint8_t> time;  // CP24Time2a or CP56Time2a, when the type has one
  };

  Kind kind = Kind::I;
  int ns = 0;
  int nr = 0;
  uint8_t u_function = 0;  // U: 0x04 STARTDT act, 0x08 con, 0x10/0x20 STOPDT, 0x40/0x80 TESTFR
  std::vector<uint8_t> raw;
  // I frames only:
  int type_id = 0;
  bool sq = false;
  int count = 0;
  int cause = 0;
  bool negative = false;
  bool test = false;
  int originator = 0;
  int common_address = 0;
  std::vector<Object> objects;
  bool objects_complete = false;  // every declared object was read whole, nothing left over
};

// One whole APDU (start byte, length, control field, ASDU); none when the
// bytes are not one.
std::optional<Iec104Frame> ParseIec104Apdu(std::span<const uint8_t> apdu);

// ASDUs of the controlling direction (originator 0).
std::vector<uint8_t> InterrogationAsdu(int common_address, int cause = 6, int qoi = 20);
std::vector<uint8_t> SingleCommandAsdu(int common_address, uint32_t ioa, bool on, bool select,
                                       int cause = 6);
std::vector<uint8_t> DoubleCommandAsdu(int common_address, uint32_t ioa, int dcs, bool select,
                                       int cause = 6);
std::vector<uint8_t> FloatSetPointAsdu(int common_address, uint32_t ioa, float value, bool select,
                                       int cause = 6);
// The same with the value's IEEE 754 bits as given (any NaN exactly).
std::vector<uint8_t> FloatSetPointBitsAsdu(int common_address, uint32_t ioa, uint32_t bits,
                                           bool select, int cause = 6);

// A controlling station (master) of IEC 60870-5-104, written from the
// standard and sharing nothing with the station's own codec. It sends through
// a callback and is handed the bytes that arrive, so it runs over any
// transport. Received I frames advance V(R); the acknowledgement policy says
// when an S frame goes back, and TESTFR act is answered unless told not to.
class Iec104Master {
 public:
  using Sender = std::function<void(std::span<const uint8_t>)>;
  enum class AckPolicy { Never, EveryW };

  explicit Iec104Master(Sender sender) : sender_(std::move(sender)) {}

  void SetAckPolicy(AckPolicy policy, int w = 8) {
    policy_ = policy;
    w_ = w;
  }
  void SetAnswerTestFr(bool answer) { answer_testfr_ = answer; }

  void StartDtAct() { SendU(0x04); }
  void StopDtAct() { SendU(0x10); }
  void TestFrAct() { SendU(0x40); }
  void TestFrCon() { SendU(0x80); }
  // S frame acknowledging every I frame received so far.
  void SendS();
  void SendRaw(std::span<const uint8_t> bytes) { sender_(bytes); }
  // An I frame with the master's V(S) and V(R), or with chosen numbers.
  void SendAsdu(std::span<const uint8_t> asdu);
  void SendAsduWith(std::span<const uint8_t> asdu, int ns, int nr);

  void Interrogation(int common_address) { SendAsdu(InterrogationAsdu(common_address)); }
  void SingleCommand(int ca, uint32_t ioa, bool on, bool select) {
    SendAsdu(SingleCommandAsdu(ca, ioa, on, select));
  }
  void DoubleCommand(int ca, uint32_t ioa, int dcs, bool select) {
    SendAsdu(DoubleCommandAsdu(ca, ioa, dcs, select));
  }
  void SetPointFloat(int ca, uint32_t ioa, float value, bool select) {
    SendAsdu(FloatSetPointAsdu(ca, ioa, value, select));
  }

  // A new connection: sequence numbers and counters from zero.
  void Reset();

  void OnBytes(std::span<const uint8_t> bytes);
  std::vector<Iec104Frame> TakeFrames();

  int vs() const { return vs_; }
  int vr() const { return vr_; }
  // I frames whose N(S) was not the expected V(R), and bytes that made no frame.
  int sequence_errors() const { return sequence_errors_; }
  int stream_errors() const { return stream_errors_; }

 private:
  void SendU(uint8_t function);
  void Take(const Iec104Frame& frame);

  Sender sender_;
  AckPolicy policy_ = AckPolicy::EveryW;
  int w_ = 8;
  bool answer_testfr_ = true;
  int vs_ = 0;
  int vr_ = 0;
  int unacknowledged_ = 0;
  int sequence_errors_ = 0;
  int stream_errors_ = 0;
  std::vector<uint8_t> pending_;
  std::vector<Iec104Frame> frames_;
};

}  // namespace test_peers
