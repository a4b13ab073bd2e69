/*
 * Resolves a device and group number to a register group of ModBus_dev, and finds the tag a
 * variable is bound to through its device, group and Item fields. Every table is indexed from 1
 * and slot 0 is never returned. A process-wide atomic flag, stored with release order and loaded
 * with acquire order, tells other threads that the binding fields are complete.
 */
#include "polling/tag_lookup.h"

#include <algorithm>
#include <atomic>

#include "core/perem.h"

namespace polling {

using core::Perem;
using core::PeremCount;
using core::Tx2;

namespace {

std::atomic<bool> g_bound{false};

}  // namespace

TREG_MB* GroupOf(int32_t d, int32_t g) {
  if (d < 1 || d > std::min(ModBusDevCount, kModBusDevCapacity)) return nullptr;
  TModBus_dev& dev = ModBus_dev[static_cast<size_t>(d)];
  if (g < 1 || g > dev.GroupCount || static_cast<size_t>(g) >= dev.RegGroups.size()) return nullptr;
  return &dev.RegGroups[static_cast<size_t>(g)];
}

int32_t TagsOf(const TREG_MB& group) {
  // The count is held to the table's last index: with TagCount 12 and a 10-entry table, tags 1..9
  // are searched, and a negative count gives 0.
  return std::clamp<int32_t>(group.TagCount, 0, static_cast<int32_t>(group.Tags.size()) - 1);
}

void MarkPeremBound() {
  g_bound.store(true, std::memory_order_release);
}

bool PeremBoundToTags() {
  return g_bound.load(std::memory_order_acquire);
}

const TTAG_REG* BoundTag(int32_t index) {
  if (index < 1 || index > PeremCount) return nullptr;
  const Tx2& x = Perem[static_cast<size_t>(index)];
  const TREG_MB* group = GroupOf(x.MBDevice, x.MBGroupIndex);
  if (group == nullptr) return nullptr;
  for (int32_t t = 1; t <= TagsOf(*group); ++t) {
    const TTAG_REG& tag = group->Tags[static_cast<size_t>(t)];
    if (tag.Name == x.Item) return &tag;
  }
  return nullptr;
}

}  // namespace polling
