/*
 * Builds an address-sorted index of the variables bound to coils and registers and swaps it in
 * under a mutex as a shared_ptr. Each BoundVariables takes its own reference when constructed, so
 * a rebuild or a forget leaves the spans it hands out valid. At searches that index while it
 * matches the current PeremCount; otherwise it passes over the table into its scratch vector.
 */
#include "modbus_slave/slave_variables.h"

#include <algorithm>
#include <mutex>

#include "core/perem.h"

namespace modbus_slave {

using core::Perem;
using core::PeremCount;
using core::stCoils;
using core::stRegisters;

// Per table, the bound variables sorted by address and then by table order,
// with their addresses alongside.
struct BoundVariables::Index {
  struct Table {
    std::vector<int32_t> addresses;
    std::vector<int32_t> variables;
  };
  // The PeremCount at build time; At passes over the table instead once the count differs.
  int32_t perem_count = 0;
  Table coils;
  Table registers;

  const Table* Of(int32_t table) const {
    if (table == stCoils) return &coils;
    if (table == stRegisters) return &registers;
    return nullptr;
  }
};

namespace {

struct Current {
  std::mutex mutex;
  std::shared_ptr<const BoundVariables::Index> index;
};
Current& TheIndex() {
  static auto* current = new Current;
  return *current;
}

}  // namespace

void BuildSlaveVariableIndex() {
  auto index = std::make_shared<BoundVariables::Index>();
  index->perem_count = PeremCount;
  for (const int32_t table : {stCoils, stRegisters}) {
    auto& t = table == stCoils ? index->coils : index->registers;
    std::vector<std::pair<int32_t, int32_t>> bound;
    for (int32_t i = 1; i <= PeremCount; ++i)
      if (Perem[i].SlaveTable == table) bound.emplace_back(Perem[i].SlaveAddress, i);
    // Pairs sort by address, then by variable index, so one address keeps table order:
    // (5,9),(3,2),(5,4) becomes 3→2, 5→4, 5→9.
    std::sort(bound.begin(), bound.end());
    for (const auto& [address, variable] : bound) {
      t.addresses.push_back(address);
      t.variables.push_back(variable);
    }
  }
  std::lock_guard lock(TheIndex().mutex);
  TheIndex().index = std::move(index);
}

void ForgetSlaveVariableIndex() {
  std::lock_guard lock(TheIndex().mutex);
  TheIndex().index.reset();
}

BoundVariables::BoundVariables() {
  std::lock_guard lock(TheIndex().mutex);
  index_ = TheIndex().index;
}

std::span<const int32_t> BoundVariables::At(int32_t table, int32_t address) {
  if (index_ && index_->perem_count == PeremCount) {
    const Index::Table* t = index_->Of(table);
    if (t == nullptr) return {};
    // The equal run of one address gives the offsets into variables; an unbound address gives an
    // empty span.
    const auto [from, to] = std::equal_range(t->addresses.begin(), t->addresses.end(), address);
    return std::span(t->variables)
        .subspan(static_cast<size_t>(from - t->addresses.begin()), static_cast<size_t>(to - from));
  }
  scratch_.clear();
  for (int32_t i = 1; i <= PeremCount; ++i)
    if (Perem[i].SlaveTable == table && Perem[i].SlaveAddress == address) scratch_.push_back(i);
  return scratch_;
}

}  // namespace modbus_slave
