/*
 * Decodes received ASDUs, builds new ones and writes them out as octets. CreateFromBuf checks the
 * field sizes and lengths before it reads any byte, and keeps in Data every byte from the first
 * object address on. PlaceOf finds an object's element in that Data, both for a sequence and for
 * objects that each carry their own address; Element and the length check rely on it.
 * DropFirstAddress turns decoded Data into the built form, and BuildAsduBytes writes that form
 * after the header and the first address.
 */
#include "iec104/asdu.h"

#include <algorithm>

namespace iec104 {

namespace {

// VSQ: the low seven bits count the objects, and the top bit marks a sequence, in which only the
// first object carries an address.
constexpr uint32_t kObjectCountMask = 0x7F;
constexpr uint32_t kSequenceBit = 0x80;
constexpr int32_t kMaxCommonAddressOctets = 2;
constexpr int32_t kMaxObjectAddressOctets = 3;
constexpr int32_t kMaxCauseOctets = 2;

// Throws before any byte is read unless the cause takes 1–2 octets, the common address 0–2 and the
// object address 0–3.
void CheckSizes(const TPrmn& prm) {
  if (prm.sz_COT < 1 || prm.sz_COT > kMaxCauseOctets || prm.sz_ASDUAddress < 0 ||
      prm.sz_ASDUAddress > kMaxCommonAddressOctets || prm.sz_InfObjAddress < 0 ||
      prm.sz_InfObjAddress > kMaxObjectAddressOctets)
    throw AsduError("unsupported ASDU field sizes");
}

// Low octet first, and 0 octets give 0. The caller must keep at + octets within bytes.
uint32_t ReadLittle(std::span<const uint8_t> bytes, size_t at, int32_t octets) {
  uint32_t v = 0;
  for (int32_t i = 0; i < octets; ++i) v |= uint32_t{bytes[at + static_cast<size_t>(i)]} << (8 * i);
  return v;
}

void WriteLittle(std::vector<uint8_t>& out, uint32_t v, int32_t octets) {
  for (int32_t i = 0; i < octets; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Offset of object index's element in decoded data, and the data length that
// holds objects 0..index whole (element and time tag).
struct ObjectPlace {
  size_t element = 0;
  size_t end = 0;
};

// Example with 3-octet addresses, a 1-octet element and no time tag: in a sequence, object 2 sits
// at 3 + 2*1 = 5 (end 6). Without the sequence bit every object has its own address, so object 2
// sits at 2*4 + 3 = 11 (end 12).
ObjectPlace PlaceOf(const TIEC_ASDUt& a, uint32_t index) {
  const auto address = static_cast<size_t>(a.Prm.sz_InfObjAddress);
  const auto element = static_cast<size_t>(a.TypeIdent->ElemLen);
  const auto tagged = element + static_cast<size_t>(a.TypeIdent->TimeLen);
  ObjectPlace p;
  if ((a.VSQ & kSequenceBit) != 0) {
    p.element = address + index * tagged;
  } else {
    p.element = index * (address + tagged) + address;
  }
  p.end = p.element + tagged;
  return p;
}

}  // namespace

TIEC_ASDUt TIEC_ASDUt::CreateFromBuf(std::span<const uint8_t> bytes, size_t start, size_t length,
                                     const TPrmn& prm) {
  CheckSizes(prm);
  if (start > bytes.size() || length > bytes.size() - start)
    throw AsduError("ASDU beyond its buffer");
  // Type, VSQ, the cause octets and the common address: 6 octets with a 2-octet cause and a
  // 2-octet address.
  const size_t header = 2 + static_cast<size_t>(prm.sz_COT + prm.sz_ASDUAddress);
  if (length < header + static_cast<size_t>(prm.sz_InfObjAddress))
    throw AsduError("ASDU shorter than its header");
  const std::span<const uint8_t> asdu = bytes.subspan(start, length);
  TIEC_ASDUt a;
  a.Prm = prm;
  a.TypeCode = asdu[0];
  a.TypeIdent = TypeIdentList().FindByCode(a.TypeCode);
  a.VSQ = asdu[1];
  a.COT = asdu[2];
  size_t p = 3;
  // The originator octet is there only when the cause has two octets.
  if (prm.sz_COT > 1) a.Originator = asdu[p++];
  a.ObjectCount = a.VSQ & kObjectCountMask;
  a.CommonAddress = ReadLittle(asdu, p, prm.sz_ASDUAddress);
  p += static_cast<size_t>(prm.sz_ASDUAddress);
  a.IOA = ReadLittle(asdu, p, prm.sz_InfObjAddress);
  // Data starts at the first object address, which IOA also holds.
  a.Data.assign(asdu.begin() + static_cast<std::ptrdiff_t>(header), asdu.end());
  // A known type must carry every object it declares, and at least the first
  // one, whose element the station acts on.
  if (a.TypeIdent != nullptr &&
      PlaceOf(a, std::max<uint32_t>(a.ObjectCount, 1) - 1).end > a.Data.size())
    throw AsduError("ASDU shorter than its objects");
  return a;
}

TIEC_ASDUt TIEC_ASDUt::CreateNew(int32_t type_code, uint32_t vsq, uint32_t cot,
                                 uint32_t common_address, uint32_t ioa, size_t data_len,
                                 std::span<const uint8_t> data, const TPrmn& prm) {
  TIEC_ASDUt a;
  a.Prm = prm;
  a.TypeCode = type_code;
  a.TypeIdent = TypeIdentList().FindByCode(type_code);
  a.VSQ = vsq;
  a.COT = cot;
  a.CommonAddress = common_address;
  a.IOA = ioa;
  a.ObjectCount = vsq & kObjectCountMask;
  // Copies at most data_len bytes, and never more than data holds.
  const size_t n = std::min(data_len, data.size());
  a.Data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return a;
}

std::span<const uint8_t> TIEC_ASDUt::Element(uint32_t index) const {
  if (TypeIdent == nullptr) return {};
  const ObjectPlace p = PlaceOf(*this, index);
  // An index beyond the data gives an empty view rather than an exception.
  if (p.end > Data.size()) return {};
  return std::span<const uint8_t>(Data).subspan(p.element, static_cast<size_t>(TypeIdent->ElemLen));
}

void TIEC_ASDUt::DropFirstAddress() {
  // A negative size drops nothing, and Data shorter than one address is emptied.
  const size_t n = std::min(Data.size(), static_cast<size_t>(std::max(Prm.sz_InfObjAddress, 0)));
  Data.erase(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> BuildAsduBytes(const TIEC_ASDUt& asdu) {
  // The sizes are clamped to the decodable ranges, so a bad record cannot write extra address
  // octets.
  const int32_t ca_octets = std::clamp(asdu.Prm.sz_ASDUAddress, 0, kMaxCommonAddressOctets);
  const int32_t ioa_octets = std::clamp(asdu.Prm.sz_InfObjAddress, 0, kMaxObjectAddressOctets);
  std::vector<uint8_t> out;
  out.reserve(4 + static_cast<size_t>(ca_octets + ioa_octets) + asdu.Data.size());
  out.push_back(static_cast<uint8_t>(asdu.TypeCode));
  out.push_back(static_cast<uint8_t>(asdu.VSQ));
  out.push_back(static_cast<uint8_t>(asdu.COT));
  // The originator comes from Prm.OriginatorAddress, not from the Originator field.
  out.push_back(static_cast<uint8_t>(asdu.Prm.OriginatorAddress));
  WriteLittle(out, asdu.CommonAddress, ca_octets);
  WriteLittle(out, asdu.IOA, ioa_octets);
  out.insert(out.end(), asdu.Data.begin(), asdu.Data.end());
  return out;
}

}  // namespace iec104
