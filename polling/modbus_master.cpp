// The Modbus requests of a polling thread: each one exchange on its line.
#include "polling/opros_device.h"

namespace polling {

// Groups are numbered from 1, so entry 0 of RegGroups is never returned. The result is nullptr
// when there is no current device, when CurGroup is outside 1..GroupCount, or when CurGroup is
// past the end of RegGroups. For example, with GroupCount 3 and a RegGroups size of 3, group 3 is
// rejected because 3 >= 3.
TREG_MB* TOpros_device::CurrentGroup() {
  TModBus_dev* d = CurrentDevice();
  if (d == nullptr || poll.CurGroup < 1 || poll.CurGroup > d->GroupCount ||
      static_cast<size_t>(poll.CurGroup) >= d->RegGroups.size())
    return nullptr;
  return &d->RegGroups[static_cast<size_t>(poll.CurGroup)];
}

// The verdict overwrites ExchangeFailed, so after an exchange the flag reflects only that
// exchange's answer.
bool TOpros_device::CheckAnswer() {
  frames.ExchangeFailed = modbus::AnswerFailed(frames.TxBuf.View(), frames.RxBuf.View());
  return !frames.ExchangeFailed;
}

bool TOpros_device::PrepareLine(Kind kind) {
  if (OpenLine() && ConfigureLine()) return true;
  // A read that cannot get its line is marked failed. A write returns false and leaves
  // ExchangeFailed as it was.
  if (kind == Kind::kRead) frames.ExchangeFailed = true;
  return false;
}

void TOpros_device::Exchange(Kind kind) {
  SendRequest();
  ReceiveAnswer();
  // When no answer byte arrived, the same request goes out once more. It uses SendBytes, not
  // SendRequest, so the transparent channel is not served again before the repeat.
  if (kind == Kind::kWrite && TheLine().RepeatsUnansweredWrites() && frames.RxBuf.count == 0) {
    SendBytes();
    ReceiveAnswer();
  }
  CheckAnswer();
}

void TOpros_device::ReadGroup(uint8_t function, std::span<int32_t> bits) {
  const TREG_MB* group = CurrentGroup();
  const TModBus_dev* d = CurrentDevice();
  if (group == nullptr || d == nullptr) {
    frames.ExchangeFailed = true;
    return;
  }
  // A failed PrepareLine has already set ExchangeFailed for reads, so returning here is enough.
  if (!PrepareLine(Kind::kRead)) return;
  frames.TxBuf =
      modbus::BuildReadRequest(d->SlaveAddress, function, group->StartReg, group->RegCount);
  Exchange(Kind::kRead);
  if (frames.ExchangeFailed) return;
  // An empty span means a register read: the values go to frames.Registers. Otherwise the bits are
  // unpacked into the span the caller gave.
  if (bits.empty()) {
    if (!modbus::TakeRegisters(frames.RxBuf.View(), group->RegCount, frames.Registers))
      frames.ExchangeFailed = true;
  } else {
    modbus::TakeBits(frames.RxBuf.View(), bits);
  }
}

void TOpros_device::ReadCoils() {
  ReadGroup(modbus::fnReadCoils, frames.CoilBits);
}

void TOpros_device::ReadInputs() {
  ReadGroup(modbus::fnReadDiscreteInputs, frames.InputBits);
}

void TOpros_device::ReadRegisters() {
  const TREG_MB* group = CurrentGroup();
  const bool input_registers = group != nullptr && group->GroupType == gtInputRegisters;
  // Input-register groups use the input-register function. Every other group type, or no group at
  // all, uses holding registers.
  ReadGroup(input_registers ? modbus::fnReadInputRegisters : modbus::fnReadHoldingRegisters, {});
}

void TOpros_device::ReadHoldingRegisters(int32_t unit, int32_t start, int32_t count) {
  if (!PrepareLine(Kind::kRead)) return;
  // The unit address comes from the caller, not from the current device.
  frames.TxBuf = modbus::BuildReadRequest(unit, modbus::fnReadHoldingRegisters, start, count);
  Exchange(Kind::kRead);
  if (!frames.ExchangeFailed &&
      !modbus::TakeRegisters(frames.RxBuf.View(), count, frames.Registers))
    frames.ExchangeFailed = true;
}

void TOpros_device::WriteCoil(int32_t coil, int32_t value) {
  const TModBus_dev* d = CurrentDevice();
  // Coil 0 is refused: nothing is sent.
  if (coil == 0 || d == nullptr || !PrepareLine(Kind::kWrite)) return;
  frames.TxBuf = modbus::BuildWriteCoil(d->SlaveAddress, coil, value);
  Exchange(Kind::kWrite);
}

void TOpros_device::WriteRegister(int32_t unit, int32_t reg, int32_t value) {
  if (!PrepareLine(Kind::kWrite)) return;
  frames.TxBuf = modbus::BuildWriteRegister(unit, reg, value);
  Exchange(Kind::kWrite);
  // The flag is cleared whatever the answer was, so a failed write never shows through
  // ExchangeFailed.
  frames.ExchangeFailed = false;
}

void TOpros_device::WriteRegisters(int32_t reg, double value, int32_t data_type,
                                   int32_t word_order) {
  const TModBus_dev* d = CurrentDevice();
  if (d == nullptr || !PrepareLine(Kind::kWrite)) return;
  frames.TxBuf = modbus::BuildWriteRegisters(d->SlaveAddress, reg, value, data_type, word_order);
  // An empty built frame (count 0) is not sent.
  if (frames.TxBuf.count > 0) Exchange(Kind::kWrite);
  frames.ExchangeFailed = false;
}

void TOpros_device::SendRawFrame(std::span<const uint8_t> body) {
  const TModBus_dev* d = CurrentDevice();
  if (d == nullptr || !PrepareLine(Kind::kWrite)) return;
  frames.TxBuf = modbus::BuildRawFrame(d->SlaveAddress, body);
  // CheckAnswer is not called, so ExchangeFailed keeps its earlier value.
  SendRequest();
  ReceiveAnswer();
}

}  // namespace polling
