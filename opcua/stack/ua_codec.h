#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// UA binary encoding of the built-in types: little-endian numbers, texts and
// byte strings with a 32-bit length (-1 for null), node ids in their compact
// forms. Pure functions over bytes; the Reader bounds every length and count
// by the bytes that are actually left before it uses them.
namespace opcua {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Built-in type ids, as they appear in a Variant's encoding byte.
enum class BuiltinType : uint8_t {
  kNull = 0,
  kBoolean = 1,
  kSByte = 2,
  kByte = 3,
  kInt16 = 4,
  kUInt16 = 5,
  kInt32 = 6,
  kUInt32 = 7,
  kInt64 = 8,
  kUInt64 = 9,
  kFloat = 10,
  kDouble = 11,
  kString = 12,
  kDateTime = 13,
  kGuid = 14,
  kByteString = 15,
  kXmlElement = 16,
  kNodeId = 17,
  kExpandedNodeId = 18,
  kStatusCode = 19,
  kQualifiedName = 20,
  kLocalizedText = 21,
  kExtensionObject = 22,
  kDataValue = 23,
  kVariant = 24,
  kDiagnosticInfo = 25,
};

struct NodeId {
  enum class Kind : uint8_t { kNumeric, kString, kGuid, kOpaque };
  uint16_t ns = 0;
  Kind kind = Kind::kNumeric;
  uint32_t numeric = 0;
  std::string text;  // the string, the 16 guid bytes or the opaque bytes

  static NodeId Numeric(uint16_t ns, uint32_t id) { return {ns, Kind::kNumeric, id, {}}; }
  static NodeId String(uint16_t ns, std::string s) { return {ns, Kind::kString, 0, std::move(s)}; }
  bool IsNull() const { return ns == 0 && kind == Kind::kNumeric && numeric == 0; }
  bool operator==(const NodeId&) const = default;
};

struct ExpandedNodeId {
  NodeId node;
  std::string namespace_uri;  // empty when absent
  uint32_t server_index = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::string locale;  // empty when absent
  std::string text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure carried opaquely: its binary encoding id and its body bytes.
struct ExtensionObject {
  static constexpr uint8_t kNoBody = 0;
  static constexpr uint8_t kBinaryBody = 1;
  NodeId type;
  uint8_t encoding = kNoBody;
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

// One scalar of a Variant. DateTime is an int64 and StatusCode a uint32 told
// apart by the Variant's type; String, ByteString, XmlElement and Guid are
// bytes.
using Scalar = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t,
                            uint32_t, int64_t, uint64_t, float, double, std::string, NodeId,
                            ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject>;

struct Variant {
  BuiltinType type = BuiltinType::kNull;
  bool is_array = false;
  std::vector<Scalar> values;  // one for a scalar, none for null
  std::vector<int32_t> dimensions;

  static Variant Of(BuiltinType type, Scalar value) {
    return {type, false, {std::move(value)}, {}};
  }
  static Variant ArrayOf(BuiltinType type, std::vector<Scalar> values) {
    return {type, true, std::move(values), {}};
  }
  bool operator==(const Variant&) const = default;
};

struct DataValue {
  static constexpr uint8_t kHasValue = 0x01;
  static constexpr uint8_t kHasStatus = 0x02;
  static constexpr uint8_t kHasSourceTime = 0x04;
  static constexpr uint8_t kHasServerTime = 0x08;
  static constexpr uint8_t kHasSourcePico = 0x10;
  static constexpr uint8_t kHasServerPico = 0x20;
  bool has_value = false;
  Variant value;
  uint32_t status = 0;  // Good when absent
  int64_t source_time = 0;
  int64_t server_time = 0;
  uint16_t source_pico = 0;
  uint16_t server_pico = 0;
  bool operator==(const DataValue&) const = default;
};

// Reads the encoding of one message body. Throws DecodeError when the bytes
// end early or a length or count cannot fit in what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t Remaining() const { return bytes_.size() - pos_; }
  size_t Position() const { return pos_; }

  bool Boolean() { return Byte() != 0; }
  uint8_t Byte();
  int8_t SByte() { return static_cast<int8_t>(Byte()); }
  uint16_t UInt16();
  int16_t Int16() { return static_cast<int16_t>(UInt16()); }
  uint32_t UInt32();
  int32_t Int32() { return static_cast<int32_t>(UInt32()); }
  uint64_t UInt64();
  int64_t Int64() { return static_cast<int64_t>(UInt64()); }
  float Float();
  double Double();
  int64_t DateTime() { return Int64(); }
  uint32_t StatusCode() { return UInt32(); }
  // A null text reads as empty.
  std::string String();
  std::string ByteString() { return String(); }
  std::string Guid() { return std::string(Take(kGuidSize)); }
  NodeId ReadNodeId();
  ExpandedNodeId ReadExpandedNodeId();
  QualifiedName ReadQualifiedName();
  LocalizedText ReadLocalizedText();
  ExtensionObject ReadExtensionObject();
  Variant ReadVariant();
  DataValue ReadDataValue();
  // Diagnostic infos carry nothing the server uses; they are read and dropped.
  void SkipDiagnosticInfo();
  // The count of an array whose elements take at least min_element_size
  // bytes each; -1 (null) reads as 0.
  size_t ArrayLength(size_t min_element_size = 1);
  std::string_view Take(size_t n);

  static constexpr size_t kGuidSize = 16;

 private:
  Scalar ReadScalar(BuiltinType type);
  void SkipDiagnosticInfo(int depth);

  std::string_view bytes_;
  size_t pos_ = 0;
};

// Appends encodings to a byte string.
class Writer {
 public:
  std::string& Bytes() { return out_; }
  std::string Take() { return std::move(out_); }
  size_t Size() const { return out_.size(); }

  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void UInt16(uint16_t v);
  void Int16(int16_t v) { UInt16(static_cast<uint16_t>(v)); }
  void UInt32(uint32_t v);
  void Int32(int32_t v) { UInt32(static_cast<uint32_t>(v)); }
  void UInt64(uint64_t v);
  void Int64(int64_t v) { UInt64(static_cast<uint64_t>(v)); }
  void Float(float v);
  void Double(double v);
  void DateTime(int64_t v) { Int64(v); }
  void StatusCode(uint32_t v) { UInt32(v); }
  void String(std::string_view s);
  void NullString() { Int32(-1); }
  void ByteString(std::string_view s) { String(s); }
  void Raw(std::string_view bytes) { out_.append(bytes); }
  void WriteNodeId(const NodeId& id);
  void WriteExpandedNodeId(const ExpandedNodeId& id);
  void WriteQualifiedName(const QualifiedName& q);
  void WriteLocalizedText(const LocalizedText& t);
  void WriteExtensionObject(const ExtensionObject& e);
  void WriteVariant(const Variant& v);
  void WriteDataValue(const DataValue& v);
  void EmptyDiagnosticInfo() { Byte(0); }
  // Overwrites 4 bytes at pos (for lengths known only at the end).
  void PatchUInt32(size_t pos, uint32_t v);

 private:
  void WriteScalar(BuiltinType type, const Scalar& value);
  std::string out_;
};

}  // namespace opcua
