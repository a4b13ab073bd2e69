#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "polling/device_tables.h"
#include "polling/poll_state.h"

// From polled registers and bits to tag values and variable texts, and the
// binding of variables to device tags that routes them.

namespace polling {

// Raw values of the group being decoded, entries 1..128; entry p belongs to
// register (or coil) StartReg + p - 1. Used only under PollResultLock.
extern std::array<int32_t, 129> RegImage;

// The value of one tag before scaling, from its first register (or bit) w1
// and, for two-register types, the next one w2. Bit groups (types 0, 1, 5)
// give 0 or 1; register groups (3, 4) decode by data type and word order.
// nullopt when nothing is decoded: an unknown data type or group type, or
// a float whose bits are no finite number.
std::optional<double> DecodeTagRaw(int32_t group_type, const TTAG_REG& tag, int32_t w1, int32_t w2);
// How many registers a tag of the group type and data type takes.
int32_t TagWidth(int32_t group_type, int32_t data_type);

// Decodes group g of device d of ModBus_dev from RegImage and passes each
// bound tag's text to its variable: "??" when the exchange failed, or when
// the tag lies beyond the first `carried` entries that the answer filled.
void DecodeRegGroup(int32_t d, int32_t g, bool failed, int32_t carried);

// Serialises the hand-over of poll results of every line into the variables.
extern std::mutex PollResultLock;

// Hands the last group exchange of a line, polled from device number dev of
// ModBus_dev, to the variables under PollResultLock, then sets the device's
// link-status variable.
void HandOverPollResult(int32_t dev, const PollState& poll);

// Binds every variable whose Source names a device and whose Item names one
// of its tags; a variable with Item "Alarm" becomes the device's link-status
// variable.
void BindPeremToModbusTags();

}  // namespace polling
