#include "polling/reg_decode.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/perem.h"
#include "core/service_log.h"
#include "core/values.h"
#include "modbus/master_frame.h"
#include "modbus/registers.h"
#include "platform/cp1251.h"
#include "platform/number_text.h"
#include "polling/tag_lookup.h"

namespace polling {

using core::Perem;
using core::PeremCount;
using core::Tx2;
using core::UpdatePeremByIndex;

std::array<int32_t, 129> RegImage{};
std::mutex PollResultLock;

namespace {

constexpr int32_t kRegImageSize = 128;
constexpr const char* kNoValue = "??";
constexpr const char* kLinkFailed = "1";
constexpr const char* kLinkGood = "0";
// Item of the variable that shows whether a device answers.
constexpr std::string_view kLinkStatusItem = "Alarm";

// Bit 1 is the most significant of the word, 16 the least; 0 reads as 1;
// above 16 the whole word counts.
int32_t WordBit(int32_t w, int32_t bit_number) {
  if (bit_number > modbus::kRegisterBits) return w != 0 ? 1 : 0;
  const int32_t n = bit_number == 0 ? 1 : bit_number;
  return (w >> (modbus::kRegisterBits - n)) & 1;
}

bool IsBitGroup(int32_t group_type) {
  return group_type == gtCoils || group_type == gtDiscreteInputs ||
         group_type == gtHoldingRegisterBits;
}

bool IsRegisterGroup(int32_t group_type) {
  return group_type == gtInputRegisters || group_type == gtHoldingRegisters;
}

std::optional<double> DecodeRegister(const TTAG_REG& tag, int32_t w1, int32_t w2) {
  const uint16_t first = modbus::WireWord(w1);
  const uint16_t second = modbus::WireWord(w2);
  const modbus::WordOrder order = modbus::WordOrderOf(tag.WordOrder);
  const uint32_t both = modbus::JoinWords(first, second, order);
  switch (tag.DataType) {
    case dtUInt16:
      return first;
    case dtInt16:
      return static_cast<int16_t>(first);
    case dtUInt32:
      return both;
    case dtInt32:
      return static_cast<int32_t>(both);
    case dtOffset16:
      return static_cast<int32_t>(first) - modbus::kOffset16Bias;
    case dtFloat32: {
      const double v = modbus::FloatFromWords(first, second, order);
      if (!std::isfinite(v)) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

bool InGroup(const TREG_MB& group, const TTAG_REG& tag) {
  const int64_t first = group.StartReg;
  const int64_t last = first + static_cast<int64_t>(group.RegCount) - 1;
  return tag.RegAddr >= first && tag.RegAddr <= last;
}

// The value text of one tag at position p of RegImage; the tag's RawValue
// keeps the last value decoded.
// A value that decodes to no number (a float's NaN or infinity, a data type
// without a decoding) shows as no value, not as the last good one.
std::string DecodeTagText(int32_t group_type, TTAG_REG& tag, int32_t p) {
  const int32_t w1 = RegImage[static_cast<size_t>(p)];
  const int32_t w2 = p < kRegImageSize ? RegImage[static_cast<size_t>(p) + 1] : 0;
  const auto raw = DecodeTagRaw(group_type, tag, w1, w2);
  if (!raw) return kNoValue;
  tag.RawValue = *raw;
  if (IsBitGroup(group_type)) return platform::FormatNumber(tag.RawValue);
  if (tag.Scale == 0) tag.Scale = 1;
  return platform::FormatNumber(tag.RawValue * tag.Scale + tag.Offset);
}

void PassToVariable(int32_t index, const std::string& text) {
  if (index < 1 || index > PeremCount) return;
  UpdatePeremByIndex(Perem[static_cast<size_t>(index)].Name, index, text);
}

// A tag's failure stays with the tag: logged at most once a minute per tag.
void LogTagFailure(int32_t d, const TTAG_REG& tag) {
  const std::string key = "Ошибка декодирования тега "_w + ModBus_dev[static_cast<size_t>(d)].Name +
                          "." + tag.Name + " ";
  core::WriteLogLimited(key, key + core::FailureMessage(std::current_exception()));
}

// The text of one tag, "??" when it has none or its decoding fails (a scaled
// value beyond the double range).
std::string TagText(int32_t d, int32_t type, TTAG_REG& tag, int64_t p, bool present) {
  if (!present) return kNoValue;
  try {
    std::string text = DecodeTagText(type, tag, static_cast<int32_t>(p));
    if (IsBitGroup(type) && tag.PeremIndex >= 1 && tag.PeremIndex <= PeremCount)
      Perem[static_cast<size_t>(tag.PeremIndex)].MBRegImage = RegImage[static_cast<size_t>(p)];
    return text;
  } catch (...) {
    LogTagFailure(d, tag);
    return kNoValue;
  }
}

// Every tag of the exchange reaches its variable, whatever another one did.
void PassTagToVariable(int32_t d, const TTAG_REG& tag, const std::string& text) {
  try {
    PassToVariable(tag.PeremIndex, text);
  } catch (...) {
    LogTagFailure(d, tag);
  }
}

void BindVariable(int32_t d, int32_t g, TTAG_REG& tag, int32_t p) {
  const TREG_MB& group = ModBus_dev[static_cast<size_t>(d)].RegGroups[static_cast<size_t>(g)];
  Tx2& x = Perem[static_cast<size_t>(p)];
  tag.PeremIndex = p;
  x.MBDevice = d;
  x.MBGroupType = group.GroupType;
  x.MBRegAddr = tag.RegAddr;
  x.MBGroupIndex = g;
  x.MBDataType = tag.DataType;
  x.MBBitNumber = tag.BitNumber;
  x.MBCmdOn = tag.CmdOn;
  x.MBCmdOff = tag.CmdOff;
}

void BindDevice(int32_t d) {
  TModBus_dev& dev = ModBus_dev[static_cast<size_t>(d)];
  for (int32_t p = 1; p <= PeremCount; ++p) {
    const Tx2& x = Perem[static_cast<size_t>(p)];
    if (x.Source != dev.Name) continue;
    for (int32_t g = 1; g <= dev.GroupCount && static_cast<size_t>(g) < dev.RegGroups.size(); ++g) {
      TREG_MB& group = dev.RegGroups[static_cast<size_t>(g)];
      for (int32_t t = 1; t <= TagsOf(group); ++t) {
        TTAG_REG& tag = group.Tags[static_cast<size_t>(t)];
        if (tag.Name == x.Item) {
          BindVariable(d, g, tag, p);
          break;
        }
        if (x.Item == kLinkStatusItem) dev.AlarmPeremIndex = p;
      }
    }
  }
}

}  // namespace

int32_t TagWidth(int32_t group_type, int32_t data_type) {
  const bool two = data_type == dtUInt32 || data_type == dtInt32 || data_type == dtFloat32;
  return IsRegisterGroup(group_type) && two ? 2 : 1;
}

std::optional<double> DecodeTagRaw(int32_t group_type, const TTAG_REG& tag, int32_t w1,
                                   int32_t w2) {
  switch (group_type) {
    case gtCoils:
    case gtDiscreteInputs:
      if (tag.Inversion == kInversionOn && (w1 == 0 || w1 == 1)) return 1 - w1;
      return w1;
    case gtHoldingRegisterBits:
      return WordBit(w1, tag.BitNumber);
    case gtInputRegisters:
    case gtHoldingRegisters:
      return DecodeRegister(tag, w1, w2);
    default:
      return std::nullopt;
  }
}

void DecodeRegGroup(int32_t d, int32_t g, bool failed, int32_t carried) {
  TREG_MB* group = GroupOf(d, g);
  if (group == nullptr) return;
  const int32_t type = group->GroupType;
  if (!IsBitGroup(type) && !IsRegisterGroup(type)) return;
  const int32_t filled = std::min(carried, kRegImageSize);
  for (int32_t t = 1; t <= TagsOf(*group); ++t) {
    TTAG_REG& tag = group->Tags[static_cast<size_t>(t)];
    if (!InGroup(*group, tag)) continue;
    // In 64 bits: addresses near the ends of the 32-bit range must not wrap
    // into a position inside RegImage.
    const int64_t p = static_cast<int64_t>(tag.RegAddr) - group->StartReg + 1;
    // A value the answer did not carry is no value, whatever an earlier
    // answer left in its place.
    const bool present = !failed && p >= 1 && p + TagWidth(type, tag.DataType) - 1 <= filled;
    const std::string text = TagText(d, type, tag, p, present);
    if (tag.PeremIndex > 0) PassTagToVariable(d, tag, text);
  }
}

void HandOverPollResult(int32_t dev, const PollState& poll) {
  std::lock_guard lock(PollResultLock);
  std::copy(poll.Results.begin(), poll.Results.end(), RegImage.begin());
  DecodeRegGroup(dev, poll.CurGroup, poll.PollFailed, poll.ResultCount);
  if (dev < 1 || dev > kModBusDevCapacity) return;
  const int32_t a = ModBus_dev[static_cast<size_t>(dev)].AlarmPeremIndex;
  if (a < 1 || a > PeremCount) return;
  const char* text = poll.PollFailed ? kLinkFailed : kLinkGood;
  if (!Perem[static_cast<size_t>(a)].Value.Equals(text)) PassToVariable(a, text);
}

void BindPeremToModbusTags() {
  const int32_t devices = std::min(ModBusDevCount, kModBusDevCapacity);
  for (int32_t d = 1; d <= devices; ++d) BindDevice(d);
  MarkPeremBound();
}

}  // namespace polling
