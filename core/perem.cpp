/*
 * Keeps the variable count and a name-to-index map over the variable table, and returns a variable
 * to its start state. Only RebuildPeremNameIndex fills the map; FindPeremIndex answers from it and
 * gives 0 for an unknown name.
 */
#include "core/perem.h"

#include <functional>
#include <unordered_map>

namespace core {

int32_t PeremCount = 0;

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::unordered_map<std::string, int32_t, NameHash, std::equal_to<>> g_name_index;

}  // namespace

void Tx2::Reset() {
  static_cast<Tx2Config&>(*this) = Tx2Config{};
  Value.Set("");
  IecLastValue.Set("");
  MBRegImage = 0;
  PairHigh = 0;
  PairLow = 0;
  PairWaitHigh = false;
  PairWaitLow = false;
  TagSignal = nullptr;
}

int32_t FindPeremIndex(std::string_view name) {
  const auto it = g_name_index.find(name);
  return it == g_name_index.end() ? 0 : it->second;
}

void RebuildPeremNameIndex() {
  g_name_index.clear();
  g_name_index.reserve(static_cast<size_t>(PeremCount) * 2);
  // try_emplace keeps the first index of a repeated name.
  for (int32_t i = 1; i <= PeremCount; ++i) g_name_index.try_emplace(Perem[i].Name, i);
}

}  // namespace core
