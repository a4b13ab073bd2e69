// Feeds arbitrary byte streams to the controlled-station server after
// STARTDT, as a connection thread does: commands with their lookups and
// mirrors, interrogations and the send passes that follow. Checks that the
// command buffer and the send queue stay within their bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "core/globals.h"
#include "iec104/apdu.h"
#include "iec104/link_transport.h"
#include "iec104/mess_buff.h"
#include "iec104/pu_server.h"
#include "iec104/station.h"
#include "platform/clock.h"
#include "tests/support/instant_clock.h"
#include "tests/support/null_link_transport.h"

using core::ExchangeRunning;
using core::IecOn;
using core::IecT0;
using core::StationAddress;

namespace {

using testing_support::InstantClock;
using testing_support::NullLinkTransport;

// Points 1..40 (single, double, measured), command objects at 100.. .
bool Build(iec104::Station* s) {
  StationAddress = 1;
  for (int i = 1; i <= 40; ++i) {
    // Points 1 to 30 are stTS signals and 31 to 40 are stTIT, named "p1" to "p40".
    iec104::TArmRec* r =
        s->Signals.Add(i > 30 ? iec104::stTIT : iec104::stTS, "p" + std::to_string(i));
    r->SetAddr(1, i, i % 2 ? 1 : 0, 100 + i);
  }
  iec104::BuildPoints(s->Signals, s->Points);
  // Items is zero-based, so points 16 to 30 get IEC type 2 and the rest type 1.
  for (int i = 0; i < 40; ++i) s->Points.Items(i)->SetIecType(i >= 15 && i < 30 ? 2 : 1);
  iec104::TPrmn prm;
  iec104::InitPrmn(prm, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
  s->Server =
      std::make_unique<iec104::TIecPUServ>(prm, s->Signals, s->Points, iec104::ServerOptions{});
  return true;
}

iec104::Station& TheStation() {
  static iec104::Station st;
  // The static initializer runs Build once; every later input reuses this station and its server.
  static const bool built = Build(&st);
  (void)built;
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InstantClock clock;
  platform::SetMonotonicClock(&clock);
  iec104::CreateMessBuff();
  IecOn = true;
  ExchangeRunning = true;
  IecT0 = 30;
  iec104::Station& st = TheStation();
  NullLinkTransport transport;
  // A client and a link are made for each input and released at the end, so each input starts on a
  // fresh connection.
  const int32_t client = st.Server->Clients.Acquire("127.0.0.1", "", true);
  const int32_t link = st.Server->ConnectSocket(client, &transport, "127.0.0.1", 2404);
  if (link < 0) std::abort();
  // The STARTDT activation U-frame puts the link into data transfer before any fuzz bytes arrive.
  const uint8_t startdt[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
  st.Server->Receive(&transport, startdt);
  // The piece size runs from 1 to 64; with data[0] = 130, 130 % 64 + 1 gives 3-byte pieces, fed
  // from byte 1 onward.
  const size_t piece = size > 0 ? (data[0] % 64) + 1 : 1;
  for (size_t at = 1; at < size; at += piece) {
    st.Server->Receive(&transport, std::span<const uint8_t>(data + at, std::min(piece, size - at)));
    iec104::ServeIecSession(st, link);
    // The command buffer may hold at most three commands after a session pass.
    if (st.Server->ServerTU.Count() > 3) std::abort();
    if (st.Server->Link(link).s_APDUBuf.indAdd > st.Server->Link(link).s_APDUBuf.Capacity())
      std::abort();
  }
  // Commands left in the buffer are taken out so they do not reach the next input through the
  // static station.
  st.Server->ServerTU.TakeAll();
  st.Server->DisconnectSocket(&transport);
  st.Server->Clients.Release(client);
  return 0;
}
