#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "iec104/link_params.h"
#include "iec104/type_ident.h"

namespace iec104 {

// An ASDU that cannot be decoded: shorter than its header and first object
// address, or (for a known type) shorter than the objects it declares.
class AsduError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One ASDU. Decoded, Data holds every byte from the first information object
// address to the end; built, Data holds the bytes after the first address.
struct TIEC_ASDUt {
  int32_t TypeCode = 0;
  uint32_t VSQ = 0;
  uint32_t COT = 0;  // the first cause octet, with its negative and test bits
  std::vector<uint8_t> Data;
  const TTypeIdent* TypeIdent = nullptr;  // none for an unknown code
  uint32_t IOA = 0;
  uint32_t Originator = 0;
  uint32_t CommonAddress = 0;
  uint32_t ObjectCount = 0;
  TPrmn Prm;

  // The ASDU of length bytes from start; throws AsduError.
  static TIEC_ASDUt CreateFromBuf(std::span<const uint8_t> bytes, size_t start, size_t length,
                                  const TPrmn& prm);
  static TIEC_ASDUt CreateNew(int32_t type_code, uint32_t vsq, uint32_t cot,
                              uint32_t common_address, uint32_t ioa, size_t data_len,
                              std::span<const uint8_t> data, const TPrmn& prm);

  int32_t DataLen() const { return static_cast<int32_t>(Data.size()); }
  // The information element of object index of a decoded ASDU of a known
  // type, or an empty view when the data do not hold it.
  std::span<const uint8_t> Element(uint32_t index) const;
  // Turns decoded data into data to build: drops the first object address.
  void DropFirstAddress();
};

// The ASDU octets as the station sends them.
std::vector<uint8_t> BuildAsduBytes(const TIEC_ASDUt& asdu);

}  // namespace iec104
