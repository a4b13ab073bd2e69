#pragma once

#include <cstdint>

#include "polling/device_tables.h"

// Looking up the register groups and tags of ModBus_dev, and the tags that
// variables are bound to once the binding has run.

namespace polling {

// Group g of device d of ModBus_dev, or nullptr when there is none.
TREG_MB* GroupOf(int32_t d, int32_t g);
// The number of tags of the group that its tag table really holds.
int32_t TagsOf(const TREG_MB& group);

// Called by the binding once the binding fields of every variable are set.
void MarkPeremBound();
// True once the binding has run: the binding fields of the variables are
// complete and may be read from any thread.
bool PeremBoundToTags();

// The tag that variable index is bound to (the first tag of its group with
// its Item as name), or nullptr.
const TTAG_REG* BoundTag(int32_t index);

}  // namespace polling
