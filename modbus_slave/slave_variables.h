#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Which variables a master's write reaches: those bound to the written table
// and address, in table order. Looked up in an index built once the bindings
// are final (after the pair linking of the start), so that a write costs
// what it writes and not a pass over the whole variable table; until then,
// and for a table that changed size since, by a pass over the table.

namespace modbus_slave {

// Indexes the variables bound to coils and registers as they are now.
void BuildSlaveVariableIndex();
// Back to passes over the table (tests change the bindings).
void ForgetSlaveVariableIndex();

// The indices of the variables bound to the table (stCoils, stRegisters) and
// address, in table order. `scratch` holds them when there is no index; the
// result is valid while `scratch` and the index it was read from are.
class BoundVariables {
 public:
  BoundVariables();
  std::span<const int32_t> At(int32_t table, int32_t address);

  struct Index;  // built by BuildSlaveVariableIndex

 private:
  std::shared_ptr<const Index> index_;
  std::vector<int32_t> scratch_;
};

}  // namespace modbus_slave
