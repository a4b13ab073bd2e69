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
  int32_t iec_type = itSingle;
  uint8_t kind = pkPlain;
};

// Fills the variable table and the two mapping tables for the given
// variables (common address 1), as the project loader would.
inline void DescribeIecVariables(const std::vector<IecVar>& vars) {
  StationAddress = 1;
  MBConnTS.assign(1, {});
  MBConnTIT.assign(1, {});
  PeremCount = 0;
  for (const IecVar& v : vars) {
    TMBConnections c;
    c.Name = v.name;
    c.Address = v.ioa;
    c.TuAddress = v.tu_ioa;
    c.IecType = v.iec_type;
    (v.table == IecVar::Discrete ? MBConnTS : MBConnTIT).push_back(c);
    if (PeremCount >= kPeremCapacity) continue;  // a mapping may name more than the table holds
    Tx2& p = Perem[static_cast<size_t>(++PeremCount)];
    p.Name = v.name;
    p.Kind = v.kind;
    p.PublishMode = pmBoth;
    p.SlaveTable = v.table == IecVar::Discrete ? stInputs : stRegisters;
    p.SlaveAddress = v.ioa;
    p.IecType = v.iec_type;
  }
  MBConnTSCount = static_cast<int32_t>(MBConnTS.size()) - 1;
  MBConnTITCount = static_cast<int32_t>(MBConnTIT.size()) - 1;
  RebuildPeremNameIndex();
}

}  // namespace iec104_test
