#include "iec104/subj104.h"

#include <exception>

#include "core/globals.h"
#include "iec104/mess_buff.h"
#include "iec104/receive_framing.h"
#include "platform/clock.h"
#include "platform/cp1251.h"

using core::IecT0;

namespace iec104 {

namespace {

constexpr int32_t kReceiveQueueExtra = 8;
constexpr uint8_t kUFrameLengthOctet = 4;
// A U frame carries its function in the upper six bits of the first control octet and 11 in the
// two lowest bits; an S frame has 01 there.
constexpr uint8_t kUFunctionMask = 0xFC;
constexpr uint8_t kUFormatBits = 0x03;
constexpr uint8_t kSFormatBits = 0x01;
constexpr uint8_t kStartDtAct = 0x04, kStartDtCon = 0x08;
constexpr uint8_t kStopDtAct = 0x10, kStopDtCon = 0x20;
constexpr uint8_t kTestFrAct = 0x40, kTestFrCon = 0x80;

// Maps a function and act/con pair to its single function bit; an enum value outside the three
// known ones yields 0, which is no function.
uint8_t UFunctionCode(U_Func func, UActCon con) {
  const bool act = con == UActCon::UACT;
  switch (func) {
    case U_Func::U_TESTFR:
      return act ? kTestFrAct : kTestFrCon;
    case U_Func::U_STOPDT:
      return act ? kStopDtAct : kStopDtCon;
    case U_Func::U_STARTDT:
      return act ? kStartDtAct : kStartDtCon;
  }
  return 0;
}

// A step of the service step that fails leaves the others to run.
template <typename Step>
void Guarded(Step step) {
  // Only std::exception is caught; any other throw still leaves the service step.
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace

TSubj104::TSubj104(const TPrmn& p)
    : prm(p), s_APDUBuf(p.kMax), r_APDUBuf(p.kMax + kReceiveQueueExtra) {}

// Sequence numbers restart at zero with each connection. Starting t3 now means a silent new link
// gets a test frame once t3 passes.
void TSubj104::DoOnConnect() {
  VS = VR = VRAcked = NRAck = KCount = 0;
  Carry.clear();
  MalformedReceived = false;
  flag.ClearAll();
  s_APDUBuf.Shift(true);
  r_APDUBuf.Shift(true);
  t3_TestSending.Start();
}

void TSubj104::MarkAttached() {
  Last_Receive = Last_Send_I = platform::MonotonicMs();
  Silent = false;
}

// Sets bsb_ClearValid after wiping the other flags and discarding both queues.
void TSubj104::ClearLink() {
  flag.ClearAll();
  flag.Set(TBit104Subj::bsb_ClearValid);
  s_APDUBuf.Shift(true);
  r_APDUBuf.Shift(true);
}

// Each received block restarts t3, so a test frame only goes out after t3 without input;
// Last_Receive feeds CheckSilence.
void TSubj104::ReceiveData(std::span<const uint8_t> block) {
  Last_Receive = platform::MonotonicMs();
  Traffic.Add(static_cast<int32_t>(block.size()));
  t3_TestSending.Start();
  if (FrameReceivedBlock(Carry, block, r_APDUBuf) == FramingResult::Malformed)
    MalformedReceived = true;
}

bool TSubj104::CloseIfMalformed() {
  if (!MalformedReceived) return false;
  MalformedReceived = false;
  // What the frames before the malformed one asked for goes out first: a
  // command stored for the plant leaves with its confirmation.
  if (Connected() && StartDT()) Guarded([&] { SendQueued(); });
  // Closing drops what the connection holds back: the answers owed to those
  // frames (a STARTDT con among them) must be on their way first.
  Guarded([&] { FlushToSocket(); });
  DoOnDisconnect();
  return true;
}

std::optional<TIEC_ASDUt> TSubj104::RaspakAPDU(const T104APDU& apdu) {
  switch (apdu.Format()) {
    // An S frame only carries N(R); a changed N(R) is recorded through SetAck.
    case ApduFormat::S: {
      int32_t ns = 0, nr = 0;
      apdu.GetSeq(ApduFormat::S, ns, nr);
      if (nr != NRAck) SetAck(nr);
      return std::nullopt;
    }
    case ApduFormat::U:
      TakeUFrame(apdu);
      return std::nullopt;
    case ApduFormat::I:
      return TakeIFrame(apdu);
  }
  return std::nullopt;
}

void TSubj104::TakeUFrame(const T104APDU& apdu) {
  // Only a U frame with length octet 4 and zero octets 3 to 5 is honoured; any other is ignored
  // without a reply.
  if (apdu.Bytes[1] != kUFrameLengthOctet || apdu.Bytes[3] != 0 || apdu.Bytes[4] != 0 ||
      apdu.Bytes[5] != 0)
    return;
  switch (apdu.Bytes[2] & kUFunctionMask) {
    case kStartDtAct:
      // The flags change only if the confirmation was sent, so a failed send leaves data transfer
      // stopped.
      if (SendUCommand1(U_Func::U_STARTDT, UActCon::UCON)) {
        flag.Set(TBit104Subj::bsb_STARTDT_Ok);
        flag.Clear(TBit104Subj::bsb_STARTDT_Act);
        flag.Set(TBit104Subj::bsb_PROC_OPROS);
      }
      break;
    case kStartDtCon:
      flag.Set(TBit104Subj::bsb_STARTDT_Ok);
      flag.Clear(TBit104Subj::bsb_STARTDT_Act);
      flag.Set(TBit104Subj::bsb_PROC_OPROS);
      break;
    case kStopDtAct:
      flag.Clear(TBit104Subj::bsb_STARTDT_Ok);
      flag.Clear(TBit104Subj::bsb_STARTDT_Act);
      SendUCommand1(U_Func::U_STOPDT, UActCon::UCON);
      break;
    case kTestFrAct:
      SendUCommand1(U_Func::U_TESTFR, UActCon::UCON);
      break;
    default:  // STOPDT con, TESTFR con and unknown codes
      break;
  }
}

std::optional<TIEC_ASDUt> TSubj104::TakeIFrame(const T104APDU& apdu) {
  if (!StartDT()) {
    AddMessage(0, "!!! Данные не принимаем т.к. не было STARTDT!"_w);
    return std::nullopt;
  }
  // Decoding comes first, so an ASDU that throws leaves V(R) and the acknowledgement state
  // untouched.
  TIEC_ASDUt asdu = TIEC_ASDUt::CreateFromBuf(apdu.View(), kApciLen,
                                              static_cast<size_t>(apdu.Len) - kApciLen, prm);
  int32_t ns = 0, nr = 0;
  apdu.GetSeq(ApduFormat::I, ns, nr);
  if (nr != NRAck) SetAck(nr);
  // Example: with V(R)=5, N(S)=5 moves V(R) to 6 and restarts t2; N(S)=7 marks a sequence error
  // that ConnectService closes on; N(S)=3 changes nothing.
  if (ns == VR) {
    SeqInc(VR);
    t2_Acknowledge.Start();
  } else if (SeqDiff(ns, VR) > 0) {
    flag.Set(TBit104Subj::bsb_ERRSEQAPDU);
  }
  // A frame up to 100 behind V(R) is a repetition: processed again, not counted.
  return asdu;
}

void TSubj104::SetAck(int32_t nr) {
  NRAck = nr;
  if (KCount > 0) s_APDUBuf.Shift(false);
}

bool TSubj104::AddASDU(const TIEC_ASDUt& asdu) {
  if (s_APDUBuf.IsFull()) return false;
  try {
    return s_APDUBuf.Add(T104APDU::CreateFromASDU(asdu));
  } catch (const AsduError&) {
    return false;
  }
}

// V(S) advances only after a successful send. The frame also acknowledges everything received, so
// w drops to 0. Example: V(S)=10 and N(R)=7 give V(S)=11 and KCount=4.
bool TSubj104::SendICommand(T104APDU& apdu) {
  apdu.SetIControl(VS, VR);
  Last_Send_I = platform::MonotonicMs();
  if (!SendToSocket(apdu)) return false;
  SeqInc(VS);
  KCount = SeqDiff(VS, NRAck);
  VRAcked = VR;
  return true;
}

void TSubj104::SendSCommand(int32_t vr) {
  T104APDU s;
  s.Len = static_cast<int32_t>(kApciLen);
  s.Bytes[0] = kStartByte;
  s.Bytes[1] = kUFrameLengthOctet;
  // SetIControl writes the receive number into octets 4 and 5; octet 2 is then replaced by the S
  // format bits.
  s.SetIControl(0, VR);
  s.Bytes[2] = kSFormatBits;
  if (SendToSocket(s)) VRAcked = vr;
}

T104APDU TSubj104::FormUCommand(U_Func func, UActCon con) {
  T104APDU u;
  u.Len = static_cast<int32_t>(kApciLen);
  u.Bytes[0] = kStartByte;
  u.Bytes[1] = kUFrameLengthOctet;
  u.Bytes[2] = UFunctionCode(func, con) | kUFormatBits;
  // Both TESTFR act and con raise bsb_DoTESTFR.
  if (func == U_Func::U_TESTFR) flag.Set(TBit104Subj::bsb_DoTESTFR);
  return u;
}

bool TSubj104::SendUCommand1(U_Func func, UActCon con) {
  T104APDU u = FormUCommand(func, con);
  return SendToSocket(u);
}

// A requested clear and the silence check run even without a connection. A sequence error closes
// before anything is sent, and a malformed close ends the step early.
void TSubj104::ConnectService() {
  Guarded([&] {
    if (flag.Yes(TBit104Subj::bsb_CallDoDisconnect)) ClearLink();
  });
  CheckSilence();
  if (!Connected()) return;
  Guarded([&] { AcknowledgeReceived(); });
  Guarded([&] { TestIdleConnection(); });
  if (flag.Yes(TBit104Subj::bsb_ERRSEQAPDU)) DoOnDisconnect();
  if (CloseIfMalformed()) return;
  // No I frame leaves while data transfer is stopped, a resend after t1
  // neither: the queue waits for the next STARTDT or goes with the link.
  if (StartDT()) Guarded([&] { ResendUnacknowledged(); });
  Guarded([&] { DropStalledQueue(); });
  if (StartDT()) Guarded([&] { SendQueued(); });
}

void TSubj104::CheckSilence() {
  // The project's t0 is a limit on receive silence; the station closes the
  // connection of a silent link.
  if (platform::MonotonicMs() > Last_Receive + int64_t{IecT0} * kMsPerSecond) Silent = true;
}

void TSubj104::AcknowledgeReceived() {
  const int32_t w = GetW();
  // S frames go out only with something to acknowledge: either w reaches wMax (with wMax=8, the
  // eighth unacknowledged frame), or t2 expires.
  if (w > 0 && (w >= prm.wMax || t2_Acknowledge.CheckExpire(prm.t2, false))) SendSCommand(VR);
}

void TSubj104::TestIdleConnection() {
  if (t3_TestSending.CheckExpire(prm.t3, false)) {
    SendUCommand1(U_Func::U_TESTFR, UActCon::UACT);
    t3_TestSending.Start();
  }
}

void TSubj104::ResendUnacknowledged() {
  // t1 expiry rewinds the queue only while frames are outstanding, so SendQueued sends again from
  // the earliest.
  if (!s_APDUBuf.Empty() && t1_Response.CheckExpire(prm.t1, false)) s_APDUBuf.Rewind();
}

void TSubj104::DropStalledQueue() {
  const int64_t now = platform::MonotonicMs();
  // Resetting Last_Send_I means another drop needs a further full stall period.
  if (now > Last_Send_I + kStalledQueueMs && s_APDUBuf.IsFull()) {
    Last_Send_I = now;
    s_APDUBuf.Shift(true);
  }
}

void TSubj104::SendQueued() {
  // The loop stops at the first failed send, which leaves that frame and the rest queued for the
  // next step.
  while (T104APDU* apdu = s_APDUBuf.Next()) {
    if (!SendICommand(*apdu)) break;
  }
}

}  // namespace iec104
