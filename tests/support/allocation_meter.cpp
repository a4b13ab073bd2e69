#include "tests/support/allocation_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* TryTake(size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) return nullptr;
  const size_t live = g_live += malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void* Take(size_t size) {
  void* p = TryTake(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void Give(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) {
  return Take(size);
}
void* operator new[](size_t size) {
  return Take(size);
}
// The nothrow forms as well: what they give is freed by the plain delete
// above (GoogleTest 1.16 allocates so), so they must take from the same
// malloc; the runtime's own forms would not pair with it under ASan.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return TryTake(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return TryTake(size);
}
void operator delete(void* p) noexcept {
  Give(p);
}
void operator delete[](void* p) noexcept {
  Give(p);
}
void operator delete(void* p, size_t) noexcept {
  Give(p);
}
void operator delete[](void* p, size_t) noexcept {
  Give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Give(p);
}

namespace testing_support {

AllocationMeter::AllocationMeter() : base_(g_live.load()) {
  g_peak = base_;
}

size_t AllocationMeter::peak_bytes() const {
  const size_t peak = g_peak.load();
  return peak > base_ ? peak - base_ : 0;
}

}  // namespace testing_support
