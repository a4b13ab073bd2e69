/*
 * Builders of namespace-0 standard nodes. Ns0 wraps a numeric id. Object fills the id, the browse
 * and display names and the type definition. Variable starts from Object, then turns the node into
 * a variable with a data type, a value rank and a value function. Strings packs texts into a
 * String array Variant. The rank constants are the values Variable's rank parameter takes.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "opcua/stack/address_space.h"

// Small builders of the standard nodes of namespace 0, shared by the files
// that make up the address space.
namespace opcua::nodes {

inline NodeId Ns0(uint32_t id) {
  return NodeId::Numeric(0, id);
}

inline Node Object(uint32_t id, const char* name, uint32_t type) {
  Node n;
  n.id = Ns0(id);
  n.node_class = node_class::kObject;
  n.browse_name = {0, name};
  // The display name carries an empty locale, matching the texts served elsewhere.
  n.display_name = {"", name};
  n.type_definition = Ns0(type);
  return n;
}

inline Node Variable(uint32_t id, const char* name, uint32_t type, uint32_t data_type, int32_t rank,
                     std::function<Variant(int64_t)> value) {
  Node n = Object(id, name, type);
  n.node_class = node_class::kVariable;
  n.data_type = Ns0(data_type);
  n.value_rank = rank;
  n.fixed_value = std::move(value);
  return n;
}

inline Variant Strings(std::vector<std::string> texts) {
  std::vector<Scalar> values(texts.begin(), texts.end());
  return Variant::ArrayOf(BuiltinType::kString, std::move(values));
}

inline constexpr int32_t kValueRankScalar = -1;
inline constexpr int32_t kValueRankArray = 1;
inline constexpr int32_t kValueRankAny = -2;

}  // namespace opcua::nodes
