// Feeds arbitrary byte streams, cut into pieces, to an IEC-104 link in data
// transfer, as the station does: framing with carried bytes, the APCI of
// every frame and the decoding of every ASDU. Checks that the carry and the
// queues stay within their bounds and that every accepted ASDU's elements lie
// inside its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/link_transport.h"
#include "iec104/mess_buff.h"
#include "iec104/server104.h"
#include "platform/clock.h"
#include "tests/support/instant_clock.h"
#include "tests/support/null_link_transport.h"

namespace {

using testing_support::InstantClock;
using testing_support::NullLinkTransport;

constexpr size_t kMaxCarry = 2 + 255;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The link pauses after every write; the fuzzer's clock only pretends to.
  static InstantClock clock;
  platform::SetMonotonicClock(&clock);
  iec104::CreateMessBuff();
  if (size < 1) return 0;
  const size_t piece = (data[0] % 64) + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  iec104::TPrmn prm;
  iec104::InitPrmn(prm, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
  NullLinkTransport transport;
  iec104::T104Server link(prm);
  link.AttachSocket(&transport, "127.0.0.1", 2404);
  link.DoOnConnect();
  link.MarkAttached();
  const uint8_t startdt[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
  link.ReceiveData(startdt);

  for (size_t at = 0; at < stream.size() && transport.connected; at += piece) {
    link.ReceiveData(stream.subspan(at, std::min(piece, stream.size() - at)));
    if (link.Carry.size() > kMaxCarry) std::abort();
    try {
      while (const iec104::T104APDU* apdu = link.r_APDUBuf.Next()) {
        if (apdu->Len < 6 || apdu->Len > 255) std::abort();
        if (const auto asdu = link.RaspakAPDU(*apdu)) {
          for (uint32_t i = 0; i < asdu->ObjectCount; ++i) {
            const std::span<const uint8_t> e = asdu->Element(i);
            if (!e.empty() && (e.data() < asdu->Data.data() ||
                               e.data() + e.size() > asdu->Data.data() + asdu->Data.size()))
              std::abort();
          }
        }
      }
    } catch (const iec104::AsduError&) {
    }
    link.r_APDUBuf.Shift(false);
    link.CloseIfMalformed();
    link.ConnectService();
  }
  platform::SetMonotonicClock(nullptr);
  return 0;
}
