#include "modbus_slave/slave_image.h"

#include <mutex>

namespace modbus_slave {

TSlaveBits MBCoils{};
TSlaveBits MBInputs{};
TSlaveRegisters MBRegisters{};

namespace {

// A sequence count around group writes of the registers: odd while one is
// under way. Writers of groups are serialised by the mutex. The words of a
// group are stored with release and read with acquire: a reader that sees one
// new word also sees the count made odd before it, and retries.
std::atomic<uint64_t> g_register_sequence{0};
std::mutex& GroupWriters() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A reader that keeps meeting group writes stops retrying and waits one out.
constexpr int kOptimisticReads = 8;

template <class Store>
void StoreGroup(Store store) {
  std::lock_guard lock(GroupWriters());
  const uint64_t seq = g_register_sequence.load(std::memory_order_relaxed);
  g_register_sequence.store(seq + 1, std::memory_order_relaxed);
  store();
  g_register_sequence.store(seq + 2, std::memory_order_release);
}

void CopyRegisters(int32_t start, std::span<int32_t> out) {
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = Register(start + static_cast<int32_t>(i)).load(std::memory_order_acquire);
}

}  // namespace

void StoreRegisterPair(int32_t address, int32_t low, int32_t high) {
  StoreGroup([&] {
    Register(address).store(low, std::memory_order_release);
    Register(address + 1).store(high, std::memory_order_release);
  });
}

void StoreRegisterBlock(int32_t start, std::span<const int32_t> words) {
  StoreGroup([&] {
    for (size_t i = 0; i < words.size(); ++i)
      Register(start + static_cast<int32_t>(i)).store(words[i], std::memory_order_release);
  });
}

void LoadRegisters(int32_t start, std::span<int32_t> out) {
  for (int attempt = 0; attempt < kOptimisticReads; ++attempt) {
    const uint64_t before = g_register_sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    CopyRegisters(start, out);
    if (g_register_sequence.load(std::memory_order_relaxed) == before) return;
  }
  std::lock_guard lock(GroupWriters());
  CopyRegisters(start, out);
}

void ClearSlaveImage() {
  for (auto& e : MBCoils) e.store(0, std::memory_order_relaxed);
  for (auto& e : MBInputs) e.store(0, std::memory_order_relaxed);
  for (auto& e : MBRegisters) e.store(0, std::memory_order_relaxed);
}

}  // namespace modbus_slave
