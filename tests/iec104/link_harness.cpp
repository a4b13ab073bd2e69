/*
 * Joins the link to the test master in two directions. Bytes the link sends pass through
 * LoopTransport, which records them as hex and hands them straight to the master. Bytes the master
 * sends are collected in to_link_ until Deliver hands them over as one block. Receive then runs
 * the link's framing under ReceiveLock and decodes each queued APDU. The constructor sets the
 * global IecT0 for the life of the harness, and the destructor restores it.
 */
#include "tests/iec104/link_harness.h"

#include <mutex>

#include "core/globals.h"
#include "iec104/mess_buff.h"
#include "tests/peers/hex.h"

using core::IecT0;

namespace iec104_test {

bool LoopTransport::Send(std::span<const uint8_t> bytes) {
  // Once Close has run, writes are neither recorded nor delivered.
  if (!connected_) return false;
  writes_.push_back(test_peers::ToHex(bytes));
  master_.OnBytes(bytes);
  return true;
}

std::vector<std::string> LoopTransport::TakeWrites() {
  std::vector<std::string> out;
  out.swap(writes_);
  return out;
}

iec104::TPrmn Params(const LinkSettings& s) {
  iec104::TPrmn prm;
  iec104::InitPrmn(prm, "127.0.0.1", 2404, s.k, s.w, s.t0, s.t1, s.t2, s.t3);
  return prm;
}

LinkHarness::LinkHarness(LinkSettings settings)
    : master([this](std::span<const uint8_t> b) {
        to_link_.insert(to_link_.end(), b.begin(), b.end());
      }),
      transport(master),
      link(Params(settings)),
      saved_t0_(IecT0) {
  iec104::CreateMessBuff();
  IecT0 = settings.t0;
  link.AttachSocket(&transport, "127.0.0.1", 50000);
  link.DoOnConnect();
  link.MarkAttached();
}

LinkHarness::~LinkHarness() {
  IecT0 = saved_t0_;
}

std::vector<iec104::TIEC_ASDUt> LinkHarness::Deliver() {
  std::vector<uint8_t> block;
  block.swap(to_link_);
  return Receive(block);
}

std::vector<iec104::TIEC_ASDUt> LinkHarness::Receive(std::span<const uint8_t> block) {
  std::vector<iec104::TIEC_ASDUt> asdus;
  std::lock_guard lock(link.ReceiveLock);
  link.ReceiveData(block);
  // An AsduError stops decoding the remaining APDUs, but the shift and the malformed check still
  // run.
  try {
    while (const iec104::T104APDU* apdu = link.r_APDUBuf.Next()) {
      if (auto asdu = link.RaspakAPDU(*apdu)) asdus.push_back(std::move(*asdu));
    }
  } catch (const iec104::AsduError&) {
    ++decode_failures;
  }
  link.r_APDUBuf.Shift(false);
  link.CloseIfMalformed();
  return asdus;
}

void LinkHarness::StartDataTransfer() {
  master.StartDtAct();
  Deliver();
  // Clears both records so each test starts from empty.
  master.TakeFrames();
  transport.TakeWrites();
}

void LinkHarness::Reconnect() {
  link.DoOnDisconnect();
  link.DetachSocket();
  transport.Reopen();
  master.Reset();
  link.AttachSocket(&transport, "127.0.0.1", 50001);
  link.DoOnConnect();
  link.MarkAttached();
}

}  // namespace iec104_test
