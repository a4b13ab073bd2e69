/*
 * Exercises the OPC UA binary codec by running Writer calls through Encode, comparing the bytes
 * with expected hex, then decoding them with Reader and checking the value round-trips and no
 * bytes are left over. Cases cover each NodeId form, ExpandedNodeId, strings, qualified names,
 * localized text, variants, data values and skipping diagnostic info. The last test feeds short or
 * malformed input and expects DecodeError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "opcua/stack/ua_codec.h"
#include "tests/peers/hex.h"

namespace opcua {
namespace {

// Runs put on a fresh Writer and returns what Take yields, so each case starts from empty output.
std::string Encode(const std::function<void(Writer&)>& put) {
  Writer w;
  put(w);
  return w.Take();
}

struct NodeIdCase {
  const char* name;
  NodeId id;
  const char* hex;
};

TEST(UaCodec, NodeIdTakesItsShortestForm) {
  // Form follows the values: namespace 0 with id 85 fits the two-byte form. 80000 & 0xffff is
  // 0x3880, which fits the four-byte form as 01, then namespace 01, then 80 38. The full 80000
  // (0x13880) or namespace 300 (0x12C) forces the numeric form with a two-byte namespace and a
  // four-byte id.
  const NodeIdCase cases[] = {
      {"two byte", NodeId::Numeric(0, 85), "00 55"},
      {"four byte", NodeId::Numeric(1, 80000 & 0xffff), "01 01 80 38"},
      {"numeric", NodeId::Numeric(1, 80000), "02 01 00 80 38 01 00"},
      {"large namespace", NodeId::Numeric(300, 5), "02 2C 01 05 00 00 00"},
      {"string", NodeId::String(1, "ab"), "03 01 00 02 00 00 00 61 62"},
      {"guid",
       {2, NodeId::Kind::kGuid, 0, std::string(16, '\x11')},
       "04 02 00 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"},
      {"opaque", {1, NodeId::Kind::kOpaque, 0, "\x01\x02"}, "05 01 00 02 00 00 00 01 02"},
  };
  for (const NodeIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Encode([&](Writer& w) { w.WriteNodeId(c.id); });
    EXPECT_EQ(test_peers::Hex(bytes), c.hex);
    Reader r(bytes);
    EXPECT_EQ(r.ReadNodeId(), c.id);
    // Zero remaining proves the reader consumed exactly what the writer produced.
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(UaCodec, ExpandedNodeIdCarriesUriAndServerIndex) {
  // Expected first byte C1 is the four-byte form 0x01 with the 0x80 URI and 0x40 server-index
  // flags set. The bytes that follow are 2253 as CD 08, the five-byte "urn:x" and server index 3.
  ExpandedNodeId id{NodeId::Numeric(0, 2253), "urn:x", 3};
  const std::string bytes = Encode([&](Writer& w) { w.WriteExpandedNodeId(id); });
  EXPECT_EQ(test_peers::Hex(bytes), "C1 00 CD 08 05 00 00 00 75 72 6E 3A 78 03 00 00 00");
  Reader r(bytes);
  EXPECT_EQ(r.ReadExpandedNodeId(), id);
}

TEST(UaCodec, TextsAndNames) {
  // A null string is written as length -1.
  EXPECT_EQ(test_peers::Hex(Encode([](Writer& w) { w.NullString(); })), "FF FF FF FF");
  const auto name = [](Writer& w) { w.WriteQualifiedName({1, "Ab"}); };
  EXPECT_EQ(test_peers::Hex(Encode(name)), "01 00 02 00 00 00 41 62");
  const auto text = [](Writer& w) { w.WriteLocalizedText({"en", "A"}); };
  // The leading mask byte 03 marks both locale and text present. An empty locale drops to 02, text
  // only.
  EXPECT_EQ(test_peers::Hex(Encode(text)), "03 02 00 00 00 65 6E 01 00 00 00 41");
  const auto bare_text = [](Writer& w) { w.WriteLocalizedText({"", "A"}); };
  EXPECT_EQ(test_peers::Hex(Encode(bare_text)), "02 01 00 00 00 41");
  // Mask 01 carries only a locale, so the text decodes as empty.
  const std::string r_bytes = test_peers::Bytes("01 02 00 00 00 65 6E");
  Reader r(r_bytes);
  EXPECT_EQ(r.ReadLocalizedText(), (LocalizedText{"en", ""}));
}

TEST(UaCodec, VariantScalarsAndArrays) {
  struct Case {
    Variant v;
    const char* hex;
  };
  // The first byte is the type id. 0x8C is the 0x80 array flag on type 12, followed by a count of
  // 2. In the extension object, the NodeId 864 (0x360) comes first, then encoding byte 01, a
  // length of 1 and the body 05.
  const Case cases[] = {
      {Variant{}, "00"},
      {Variant::Of(BuiltinType::kBoolean, true), "01 01"},
      {Variant::Of(BuiltinType::kDouble, 12.5), "0B 00 00 00 00 00 00 29 40"},
      {Variant::Of(BuiltinType::kInt32, int32_t{-2}), "06 FE FF FF FF"},
      {Variant::Of(BuiltinType::kDateTime, int64_t{116444736000000000}),
       "0D 00 80 3E D5 DE B1 9D 01"},
      {Variant::Of(BuiltinType::kStatusCode, uint32_t{0x80000000}), "13 00 00 00 80"},
      {Variant::ArrayOf(BuiltinType::kString, {std::string("a"), std::string("")}),
       "8C 02 00 00 00 01 00 00 00 61 00 00 00 00"},
      {Variant::Of(BuiltinType::kExtensionObject,
                   ExtensionObject{NodeId::Numeric(0, 864), 1, "\x05"}),
       "16 01 00 60 03 01 01 00 00 00 05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = Encode([&](Writer& w) { w.WriteVariant(c.v); });
    EXPECT_EQ(test_peers::Hex(bytes), c.hex);
    Reader r(bytes);
    EXPECT_EQ(r.ReadVariant(), c.v);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(UaCodec, DataValueWritesOnlyWhatIsThere) {
  DataValue d;
  d.has_value = true;
  d.value = Variant::Of(BuiltinType::kBoolean, false);
  d.status = 0x80000000;
  d.source_time = 1;
  d.server_time = 2;
  const std::string bytes = Encode([&](Writer& w) { w.WriteDataValue(d); });
  // Mask 0F sets value, status, source time and server time. Each field follows in that order.
  EXPECT_EQ(test_peers::Hex(bytes),
            "0F 01 00 00 00 00 80 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
  Reader r(bytes);
  EXPECT_EQ(r.ReadDataValue(), d);
  // A default DataValue writes only an empty mask.
  EXPECT_EQ(test_peers::Hex(Encode([](Writer& w) { w.WriteDataValue({}); })), "00");
}

TEST(UaCodec, DiagnosticInfoIsSkippedWhole) {
  const std::string r_bytes = test_peers::Bytes(
      "7F 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 "
      "01 00 00 00 41 00 00 00 80 01 05 00 00 00 09");
  Reader r(r_bytes);
  r.SkipDiagnosticInfo();
  EXPECT_EQ(r.Byte(), 0x09);
}

TEST(UaCodec, LengthsBeyondTheMessageAreRefused) {
  const char* hostile[] = {
      "FF FF FF 7F 41",        // text longer than the message
      "03 00 00 10 00 00 00",  // string node id, length past the end
      "8B FF FF FF 7F",        // array count beyond the bytes left
      "99",                    // unsupported variant type
      "40 40 40 40 40 40 40",  // diagnostic infos nested without end
  };
  const std::string text_bytes = test_peers::Bytes(hostile[0]);
  Reader text(text_bytes);
  EXPECT_THROW(text.String(), DecodeError);
  const std::string node_bytes = test_peers::Bytes(hostile[1]);
  Reader node(node_bytes);
  EXPECT_THROW(node.ReadNodeId(), DecodeError);
  const std::string array_bytes = test_peers::Bytes(hostile[2]);
  Reader array(array_bytes);
  EXPECT_THROW(array.ReadVariant(), DecodeError);
  const std::string type_bytes = test_peers::Bytes(hostile[3]);
  Reader type(type_bytes);
  EXPECT_THROW(type.ReadVariant(), DecodeError);
  const std::string diag_bytes = test_peers::Bytes(hostile[4]);
  Reader diag(diag_bytes);
  EXPECT_THROW(diag.SkipDiagnosticInfo(), DecodeError);
  // An empty view has no four bytes for a UInt32.
  Reader none{std::string_view{}};
  EXPECT_THROW(none.UInt32(), DecodeError);
  // A NaN bit pattern decodes as NaN rather than raising DecodeError.
  const std::string nan_bytes = test_peers::Bytes("00 00 00 00 00 00 F8 7F");
  Reader nan(nan_bytes);
  EXPECT_TRUE(std::isnan(nan.Double()));
}

}  // namespace
}  // namespace opcua
