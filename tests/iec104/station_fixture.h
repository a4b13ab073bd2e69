#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"

namespace iec104_test {

// One variable of a test project published over IEC-104.
struct IecVar {
  std::string name;
  int32_t ioa = 0;
  enum Table { Discrete, Measured } table = Discrete;
  int32_t tu_ioa = 0;  // command object; 0 none
  int32_t iec_type = core::itSingle;
  uint8_t kind = core::pkPlain;
};

// Fills the variable table and the two mapping tables for the given
// variables (common address 1), as the project loader would.
inline void DescribeIecVariables(const std::vector<IecVar>& vars) {
  core::StationAddress = 1;
  core::MBConnTS.assign(1, {});
  core::MBConnTIT.assign(1, {});
  core::PeremCount = 0;
  for (const IecVar& v : vars) {
    core::TMBConnections c;
    c.Name = v.name;
    c.Address = v.ioa;
    c.TuAddress = v.tu_ioa;
    c.IecType = v.iec_type;
    (v.table == IecVar::Discrete ? core::MBConnTS : core::MBConnTIT).push_back(c);
    if (core::PeremCount >= core::kPeremCapacity)
      continue;  // a mapping may name more than the table holds
    core::Tx2& p = core::Perem[static_cast<size_t>(++core::PeremCount)];
    p.Name = v.name;
    p.Kind = v.kind;
    p.PublishMode = core::pmBoth;
    p.SlaveTable = v.table == IecVar::Discrete ? core::stInputs : core::stRegisters;
    p.SlaveAddress = v.ioa;
    p.IecType = v.iec_type;
  }
  core::MBConnTSCount = static_cast<int32_t>(core::MBConnTS.size()) - 1;
  core::MBConnTITCount = static_cast<int32_t>(core::MBConnTIT.size()) - 1;
  core::RebuildPeremNameIndex();
}

}  // namespace iec104_test
