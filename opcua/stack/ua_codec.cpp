/*
 * Encodes and decodes the UA binary forms declared in the header. Reader walks a string_view with
 * a single cursor, and every fixed-size or length-prefixed read goes through Take, which throws
 * DecodeError before it moves past the end. Composite readers such as ReadDataValue and
 * ReadVariant call the smaller ones in wire order, so a field is consumed exactly when its mask
 * bit says it is present. Writer appends to one string in the same order, and each mask it builds
 * on write mirrors the test made on read, so omitted fields decode back to the same defaults. The
 * plain and expanded node id writers share the form byte that NodeForm computes.
 */
#include "opcua/stack/ua_codec.h"

#include <bit>
#include <cstring>

namespace opcua {
namespace {

constexpr uint8_t kNodeTwoByte = 0x00;
constexpr uint8_t kNodeFourByte = 0x01;
constexpr uint8_t kNodeNumeric = 0x02;
constexpr uint8_t kNodeString = 0x03;
constexpr uint8_t kNodeGuid = 0x04;
constexpr uint8_t kNodeOpaque = 0x05;
// The low six bits select the form; the top two flag bits appear only in expanded node ids.
constexpr uint8_t kNodeFormMask = 0x3f;
constexpr uint8_t kNodeHasUri = 0x80;
constexpr uint8_t kNodeHasServer = 0x40;

constexpr uint8_t kTextHasLocale = 0x01;
constexpr uint8_t kTextHasText = 0x02;

constexpr uint8_t kVariantTypeMask = 0x3f;
constexpr uint8_t kVariantArray = 0x80;
constexpr uint8_t kVariantDimensions = 0x40;

constexpr uint8_t kDiagSymbolicId = 0x01;
constexpr uint8_t kDiagNamespace = 0x02;
constexpr uint8_t kDiagLocalizedText = 0x04;
constexpr uint8_t kDiagLocale = 0x08;
constexpr uint8_t kDiagAdditional = 0x10;
constexpr uint8_t kDiagInnerStatus = 0x20;
constexpr uint8_t kDiagInner = 0x40;
// Depth counts nested inner diagnostics from 0, so five levels are accepted and a sixth throws;
// this bounds the recursion whatever the message claims.
constexpr int kMaxDiagnosticDepth = 4;

constexpr uint32_t kByteMax = 0xff;
constexpr uint32_t kUInt16Max = 0xffff;

}  // namespace

std::string_view Reader::Take(size_t n) {
  // Every read funnels through here, so this one check keeps all decoding inside the bytes; the
  // cursor moves only after it passes.
  if (n > Remaining()) throw DecodeError("message ends early");
  const std::string_view part = bytes_.substr(pos_, n);
  pos_ += n;
  return part;
}

uint8_t Reader::Byte() {
  return static_cast<uint8_t>(Take(1)[0]);
}

uint16_t Reader::UInt16() {
  const std::string_view b = Take(2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
}

uint32_t Reader::UInt32() {
  const std::string_view b = Take(4);
  uint32_t v = 0;
  // Least significant byte first: bytes 01 02 03 04 give 0x04030201, built by shifting in from the
  // last byte down.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return v;
}

uint64_t Reader::UInt64() {
  // The low word comes first on the wire, so these two reads cannot be swapped.
  const uint64_t low = UInt32();
  const uint64_t high = UInt32();
  return low | (high << 32);
}

float Reader::Float() {
  return std::bit_cast<float>(UInt32());
}
double Reader::Double() {
  return std::bit_cast<double>(UInt64());
}

std::string Reader::String() {
  const int32_t length = Int32();
  // Any negative length, not only -1, yields an empty string and consumes just the four length
  // bytes.
  if (length < 0) return {};
  return std::string(Take(static_cast<size_t>(length)));
}

size_t Reader::ArrayLength(size_t min_element_size) {
  const int32_t length = Int32();
  if (length < 0) return 0;
  const size_t count = static_cast<size_t>(length);
  // Dividing instead of multiplying keeps the comparison from overflowing: with 10 bytes left and
  // 4-byte elements at most 2 fit, so a count of 3 throws. A minimum size of 0 skips the check.
  if (min_element_size > 0 && count > Remaining() / min_element_size) {
    throw DecodeError("array longer than the message");
  }
  return count;
}

NodeId Reader::ReadNodeId() {
  const uint8_t form = Byte();
  // Flag bits are masked out before the range check so an expanded node id's form byte passes;
  // anything above the opaque form is rejected, which leaves the default case below meaning opaque
  // only.
  if ((form & ~(kNodeHasUri | kNodeHasServer)) > kNodeOpaque) throw DecodeError("bad node id");
  NodeId id;
  switch (form & kNodeFormMask) {
    case kNodeTwoByte:
      // The two-byte form implies namespace 0, so ns keeps its default.
      id.numeric = Byte();
      break;
    case kNodeFourByte:
      id.ns = Byte();
      id.numeric = UInt16();
      break;
    case kNodeNumeric:
      id.ns = UInt16();
      id.numeric = UInt32();
      break;
    case kNodeString:
      id.ns = UInt16();
      id.kind = NodeId::Kind::kString;
      id.text = String();
      break;
    case kNodeGuid:
      id.ns = UInt16();
      id.kind = NodeId::Kind::kGuid;
      id.text = Guid();
      break;
    default:
      id.ns = UInt16();
      id.kind = NodeId::Kind::kOpaque;
      id.text = ByteString();
      break;
  }
  return id;
}

ExpandedNodeId Reader::ReadExpandedNodeId() {
  // The form byte is peeked and the cursor rewound so ReadNodeId reads the same byte; the flags
  // kept here decide what follows the node body.
  const size_t start = pos_;
  const uint8_t form = Byte();
  pos_ = start;
  // The node id reader takes the flag bits along with the form.
  ExpandedNodeId id;
  id.node = ReadNodeId();
  // The namespace uri comes before the server index on the wire.
  if (form & kNodeHasUri) id.namespace_uri = String();
  if (form & kNodeHasServer) id.server_index = UInt32();
  return id;
}

QualifiedName Reader::ReadQualifiedName() {
  QualifiedName q;
  q.ns = UInt16();
  q.name = String();
  return q;
}

LocalizedText Reader::ReadLocalizedText() {
  const uint8_t mask = Byte();
  LocalizedText t;
  if (mask & kTextHasLocale) t.locale = String();
  if (mask & kTextHasText) t.text = String();
  return t;
}

ExtensionObject Reader::ReadExtensionObject() {
  ExtensionObject e;
  e.type = ReadNodeId();
  e.encoding = Byte();
  // Any encoding other than no-body is read as a length-prefixed body.
  if (e.encoding != ExtensionObject::kNoBody) e.body = ByteString();
  return e;
}

Scalar Reader::ReadScalar(BuiltinType type) {
  switch (type) {
    case BuiltinType::kBoolean:
      return Boolean();
    case BuiltinType::kSByte:
      return SByte();
    case BuiltinType::kByte:
      return Byte();
    case BuiltinType::kInt16:
      return Int16();
    case BuiltinType::kUInt16:
      return UInt16();
    case BuiltinType::kInt32:
      return Int32();
    case BuiltinType::kUInt32:
    // Status codes and date times share the readers of their integer widths; only the Variant's
    // type tells them apart.
    case BuiltinType::kStatusCode:
      return UInt32();
    case BuiltinType::kInt64:
    case BuiltinType::kDateTime:
      return Int64();
    case BuiltinType::kUInt64:
      return UInt64();
    case BuiltinType::kFloat:
      return Float();
    case BuiltinType::kDouble:
      return Double();
    case BuiltinType::kString:
    case BuiltinType::kByteString:
    case BuiltinType::kXmlElement:
      return String();
    // A Guid is 16 raw bytes with no length prefix.
    case BuiltinType::kGuid:
      return Guid();
    case BuiltinType::kNodeId:
      return ReadNodeId();
    case BuiltinType::kExpandedNodeId:
      return ReadExpandedNodeId();
    case BuiltinType::kQualifiedName:
      return ReadQualifiedName();
    case BuiltinType::kLocalizedText:
      return ReadLocalizedText();
    case BuiltinType::kExtensionObject:
      return ReadExtensionObject();
    default:
      // Nested DataValue, Variant and DiagnosticInfo values are not taken.
      throw DecodeError("variant type not supported");
  }
}

Variant Reader::ReadVariant() {
  const uint8_t mask = Byte();
  Variant v;
  // Six bits of type allow ids up to 63; ids past the built-in table, and the nested kinds, reach
  // the throwing default in ReadScalar.
  v.type = static_cast<BuiltinType>(mask & kVariantTypeMask);
  if (v.type == BuiltinType::kNull) return v;
  if (mask & kVariantArray) {
    v.is_array = true;
    // Each element takes at least one byte, so the count is bounded by the bytes left before
    // reserve allocates for it.
    const size_t count = ArrayLength(1);
    v.values.reserve(count);
    for (size_t i = 0; i < count; ++i) v.values.push_back(ReadScalar(v.type));
    if (mask & kVariantDimensions) {
      // Each dimension is an int32, hence the 4-byte minimum.
      const size_t dims = ArrayLength(4);
      for (size_t i = 0; i < dims; ++i) v.dimensions.push_back(Int32());
    }
  } else {
    v.values.push_back(ReadScalar(v.type));
  }
  return v;
}

DataValue Reader::ReadDataValue() {
  const uint8_t mask = Byte();
  DataValue d;
  if (mask & DataValue::kHasValue) {
    d.has_value = true;
    d.value = ReadVariant();
  }
  // Fields follow the encoding order, not bit order: source picoseconds (0x10) are read before
  // server time (0x08).
  if (mask & DataValue::kHasStatus) d.status = StatusCode();
  if (mask & DataValue::kHasSourceTime) d.source_time = DateTime();
  if (mask & DataValue::kHasSourcePico) d.source_pico = UInt16();
  if (mask & DataValue::kHasServerTime) d.server_time = DateTime();
  if (mask & DataValue::kHasServerPico) d.server_pico = UInt16();
  return d;
}

void Reader::SkipDiagnosticInfo() {
  SkipDiagnosticInfo(0);
}

void Reader::SkipDiagnosticInfo(int depth) {
  if (depth > kMaxDiagnosticDepth) throw DecodeError("diagnostic info nested too deep");
  const uint8_t mask = Byte();
  // All four indexes are int32, so the order of this list does not change how many bytes are
  // skipped.
  for (uint8_t bit : {kDiagSymbolicId, kDiagNamespace, kDiagLocale, kDiagLocalizedText}) {
    if (mask & bit) Int32();
  }
  if (mask & kDiagAdditional) String();
  if (mask & kDiagInnerStatus) StatusCode();
  if (mask & kDiagInner) SkipDiagnosticInfo(depth + 1);
}

// ---- Writer

void Writer::UInt16(uint16_t v) {
  Byte(static_cast<uint8_t>(v));
  Byte(static_cast<uint8_t>(v >> 8));
}

void Writer::UInt32(uint32_t v) {
  // Writes least significant byte first, matching Reader::UInt32.
  for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::UInt64(uint64_t v) {
  UInt32(static_cast<uint32_t>(v));
  UInt32(static_cast<uint32_t>(v >> 32));
}

void Writer::Float(float v) {
  UInt32(std::bit_cast<uint32_t>(v));
}
void Writer::Double(double v) {
  UInt64(std::bit_cast<uint64_t>(v));
}

void Writer::String(std::string_view s) {
  // The size is cast to int32, so this never writes the -1 of a null string; NullString does that.
  Int32(static_cast<int32_t>(s.size()));
  out_.append(s);
}

void Writer::PatchUInt32(size_t pos, uint32_t v) {
  // pos plus 4 must not exceed Size(): out_ is indexed directly, so only bytes already written can
  // be patched.
  for (size_t i = 0; i < 4; ++i)
    out_[pos + i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
}

namespace {

uint8_t NodeForm(const NodeId& id) {
  switch (id.kind) {
    case NodeId::Kind::kNumeric:
      // Picks the shortest numeric form: ns 0 with id 85 fits two bytes; ns 2 with id 1000 takes
      // four; ns 300 or an id above 65535 needs the full form.
      if (id.ns == 0 && id.numeric <= kByteMax) return kNodeTwoByte;
      if (id.ns <= kByteMax && id.numeric <= kUInt16Max) return kNodeFourByte;
      return kNodeNumeric;
    case NodeId::Kind::kString:
      return kNodeString;
    case NodeId::Kind::kGuid:
      return kNodeGuid;
    default:
      // Opaque ids share the string form's body layout: a namespace and a length-prefixed text.
      return kNodeOpaque;
  }
}

void WriteNodeIdBody(Writer& w, const NodeId& id, uint8_t form) {
  switch (form) {
    case kNodeTwoByte:
      w.Byte(static_cast<uint8_t>(id.numeric));
      break;
    case kNodeFourByte:
      w.Byte(static_cast<uint8_t>(id.ns));
      w.UInt16(static_cast<uint16_t>(id.numeric));
      break;
    case kNodeNumeric:
      w.UInt16(id.ns);
      w.UInt32(id.numeric);
      break;
    case kNodeGuid: {
      w.UInt16(id.ns);
      // The guid text is zero-padded or cut to exactly 16 bytes, since the reader takes a fixed
      // 16.
      std::string guid = id.text;
      guid.resize(Reader::kGuidSize, '\0');
      w.Raw(guid);
      break;
    }
    default:
      w.UInt16(id.ns);
      w.String(id.text);
      break;
  }
}

}  // namespace

void Writer::WriteNodeId(const NodeId& id) {
  const uint8_t form = NodeForm(id);
  Byte(form);
  WriteNodeIdBody(*this, id, form);
}

void Writer::WriteExpandedNodeId(const ExpandedNodeId& id) {
  const uint8_t form = NodeForm(id.node);
  uint8_t flags = 0;
  if (!id.namespace_uri.empty()) flags |= kNodeHasUri;
  if (id.server_index != 0) flags |= kNodeHasServer;
  // Flags go only into the leading byte; the body is written from the plain form so
  // WriteNodeIdBody's switch matches a case.
  Byte(form | flags);
  WriteNodeIdBody(*this, id.node, form);
  if (flags & kNodeHasUri) String(id.namespace_uri);
  if (flags & kNodeHasServer) UInt32(id.server_index);
}

void Writer::WriteQualifiedName(const QualifiedName& q) {
  UInt16(q.ns);
  String(q.name);
}

void Writer::WriteLocalizedText(const LocalizedText& t) {
  // The text bit is always set, so an empty text is written as a zero-length string rather than
  // left out; both read back as empty.
  uint8_t mask = kTextHasText;
  if (!t.locale.empty()) mask |= kTextHasLocale;
  Byte(mask);
  if (mask & kTextHasLocale) String(t.locale);
  String(t.text);
}

void Writer::WriteExtensionObject(const ExtensionObject& e) {
  WriteNodeId(e.type);
  Byte(e.encoding);
  if (e.encoding != ExtensionObject::kNoBody) ByteString(e.body);
}

void Writer::WriteScalar(BuiltinType type, const Scalar& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A value-less Scalar cannot be encoded, so it is a programming error rather than a
        // DecodeError.
        if constexpr (std::is_same_v<T, std::monostate>) {
          throw std::logic_error("empty variant value");
        } else if constexpr (std::is_same_v<T, bool>) {
          Boolean(v);
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
          Byte(static_cast<uint8_t>(v));
        } else if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t>) {
          UInt16(static_cast<uint16_t>(v));
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) {
          UInt32(static_cast<uint32_t>(v));
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          UInt64(static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, float>) {
          Float(v);
        } else if constexpr (std::is_same_v<T, double>) {
          Double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The held alternative alone picks the encoding except here, where a std::string becomes
          // a Guid's raw 16 bytes or a length-prefixed text depending on the Variant's type.
          if (type == BuiltinType::kGuid) {
            std::string guid = v;
            guid.resize(Reader::kGuidSize, '\0');
            Raw(guid);
          } else {
            String(v);
          }
        } else if constexpr (std::is_same_v<T, NodeId>) {
          WriteNodeId(v);
        } else if constexpr (std::is_same_v<T, ExpandedNodeId>) {
          WriteExpandedNodeId(v);
        } else if constexpr (std::is_same_v<T, QualifiedName>) {
          WriteQualifiedName(v);
        } else if constexpr (std::is_same_v<T, LocalizedText>) {
          WriteLocalizedText(v);
        } else {
          WriteExtensionObject(v);
        }
      },
      value);
}

void Writer::WriteVariant(const Variant& v) {
  // The mask's low bits are the type id itself.
  uint8_t mask = static_cast<uint8_t>(v.type);
  if (v.type == BuiltinType::kNull) {
    // A null variant is a single zero byte, whatever values it holds.
    Byte(0);
    return;
  }
  if (v.is_array) mask |= kVariantArray;
  // Dimensions are written only for arrays and only when some are given, matching the reader,
  // which reads them only under this bit.
  if (v.is_array && !v.dimensions.empty()) mask |= kVariantDimensions;
  Byte(mask);
  if (v.is_array) {
    // The count comes from values, so an array with no values is written as empty rather than
    // null.
    Int32(static_cast<int32_t>(v.values.size()));
    for (const Scalar& s : v.values) WriteScalar(v.type, s);
    if (mask & kVariantDimensions) {
      Int32(static_cast<int32_t>(v.dimensions.size()));
      for (int32_t d : v.dimensions) Int32(d);
    }
  } else {
    // A scalar is written from its first value; any further values are not encoded.
    if (v.values.empty()) throw std::logic_error("scalar variant without a value");
    WriteScalar(v.type, v.values.front());
  }
}

void Writer::WriteDataValue(const DataValue& d) {
  uint8_t mask = 0;
  if (d.has_value) mask |= DataValue::kHasValue;
  // Zero fields are left out and the reader fills omitted fields with zero, so these numbers
  // decode back to what was written.
  if (d.status != 0) mask |= DataValue::kHasStatus;
  if (d.source_time != 0) mask |= DataValue::kHasSourceTime;
  if (d.source_pico != 0) mask |= DataValue::kHasSourcePico;
  if (d.server_time != 0) mask |= DataValue::kHasServerTime;
  if (d.server_pico != 0) mask |= DataValue::kHasServerPico;
  Byte(mask);
  if (mask & DataValue::kHasValue) WriteVariant(d.value);
  if (mask & DataValue::kHasStatus) StatusCode(d.status);
  if (mask & DataValue::kHasSourceTime) DateTime(d.source_time);
  if (mask & DataValue::kHasSourcePico) UInt16(d.source_pico);
  if (mask & DataValue::kHasServerTime) DateTime(d.server_time);
  if (mask & DataValue::kHasServerPico) UInt16(d.server_pico);
}

}  // namespace opcua
