/*
 * Sends a master's write to the value entry points when core/values.h is present; otherwise both
 * roads only store the text in the variable table.
 */
#include "modbus_slave/value_calls.h"

#if __has_include("core/values.h")
#include "core/values.h"
#define BROVANE_HAVE_VALUES 1
#else
#include <string>
#include "core/perem.h"
#endif

namespace modbus_slave {

#if BROVANE_HAVE_VALUES
void UpdateFromSource(std::string_view name, int32_t index, std::string_view value) {
  UpdatePeremByIndex(name, index, value);
}
void SetFromMaster(std::string_view name, std::string_view value) {
  SetNewValueToPerem(name, value);
}
#else
// TEMPORARY until the value entry points land: store the text only.
void UpdateFromSource(std::string_view, int32_t index, std::string_view value) {
  Perem[index].Value.Set(value);
}
void SetFromMaster(std::string_view name, std::string_view value) {
  // A name for which FindPeremIndex gives no positive index changes nothing.
  if (const int32_t i = FindPeremIndex(name); i > 0) Perem[i].Value.Set(value);
}
#endif

}  // namespace modbus_slave
