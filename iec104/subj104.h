#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iec104/apdu_queue.h"
#include "iec104/asdu.h"
#include "iec104/flags.h"
#include "iec104/link_params.h"
#include "iec104/stopwatch.h"

namespace iec104 {

enum class U_Func { U_TESTFR = 0, U_STOPDT = 1, U_STARTDT = 2 };
enum class UActCon { UACT = 0, UCON = 1 };

// The protocol state of one IEC-104 link (the APCI of the standard: I, S and
// U frames, sequence numbers, k, w and the timers), independent of how its
// bytes travel. All of it runs on the link's connection thread, except the
// flag word, which the configuration site reads.
class TSubj104 {
 public:
  // Frames after a 3 min 30 s stall of a full send queue are thrown away.
  static constexpr int64_t kStalledQueueMs = 210000;

  explicit TSubj104(const TPrmn& params);
  virtual ~TSubj104() = default;
  TSubj104(const TSubj104&) = delete;
  TSubj104& operator=(const TSubj104&) = delete;

  virtual bool Connected() const = 0;
  virtual bool SendToSocket(const T104APDU& apdu) = 0;
  virtual void SendToSocket_string(std::string_view text) = 0;
  virtual void DoOnDisconnect() = 0;
  // Sends what the connection holds back of the frames written so far.
  virtual void FlushToSocket() = 0;

  void DoOnConnect();
  // What the station does beside DoOnConnect when it gives the link a
  // connection: the silence and stall limits start now.
  void MarkAttached();
  void ClearLink();
  bool StartDT() { return flag.Yes(TBit104Subj::bsb_STARTDT_Ok); }

  // Frames the received bytes into r_APDUBuf. A malformed APDU marks the
  // link to be closed once the frames before it are taken.
  void ReceiveData(std::span<const uint8_t> block);
  // Closes a link marked by ReceiveData, after sending what its last frames
  // queued; true when it did.
  bool CloseIfMalformed();
  // The ASDU of an accepted I frame, else none; throws AsduError for an I
  // frame whose ASDU cannot be decoded, before its sequence numbers count.
  std::optional<TIEC_ASDUt> RaspakAPDU(const T104APDU& apdu);
  bool AddASDU(const TIEC_ASDUt& asdu);
  void ConnectService();

  int32_t GetW() const { return SeqDiff(VR, VRAcked); }

  std::vector<uint8_t> Carry;  // the start of a frame still incomplete
  int32_t KCount = 0;
  int32_t VS = 0;
  int32_t VR = 0;
  int32_t VRAcked = 0;
  int32_t NRAck = 0;
  TTimeCheckPause t1_Response{false};
  TTimeCheckPause t2_Acknowledge{false};
  TTimeCheckPause t3_TestSending{false};
  TTraceTraffic Traffic;
  std::string PeerText;
  TFl104Subj flag;
  TPrmn prm;
  TBufferAPDU s_APDUBuf;
  TBufferAPDU r_APDUBuf;
  int64_t Last_Receive = 0;  // monotonic milliseconds
  int64_t Last_Send_I = 0;   // monotonic milliseconds
  bool Silent = false;
  bool MalformedReceived = false;  // a malformed APDU arrived; close after its predecessors

 protected:
  void SetAck(int32_t nr);
  bool SendICommand(T104APDU& apdu);
  void SendSCommand(int32_t vr);
  bool SendUCommand1(U_Func func, UActCon con);
  T104APDU FormUCommand(U_Func func, UActCon con);

 private:
  void TakeUFrame(const T104APDU& apdu);
  std::optional<TIEC_ASDUt> TakeIFrame(const T104APDU& apdu);
  void CheckSilence();
  void AcknowledgeReceived();
  void TestIdleConnection();
  void ResendUnacknowledged();
  void DropStalledQueue();
  void SendQueued();
};

}  // namespace iec104
