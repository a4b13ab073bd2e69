// The Server object's nodes that a client reads when it connects, beyond
// the status: the build information, the service level, the capabilities
// with the limits the services enforce (0 where a service sets none or is
// not offered), and the redundancy of a single server.
#include <cstdint>
#include <string>

#include "opcua/stack/address_space.h"
#include "opcua/stack/node_builders.h"
#include "opcua/stack/ua_limits.h"

namespace opcua {
namespace {

using nodes::kValueRankArray;
using nodes::kValueRankScalar;
using nodes::Ns0;
using nodes::Object;
using nodes::Strings;
using nodes::Variable;

// These five texts feed both the encoded BuildInfo body and the separate BuildInfo component
// nodes, so a client sees the same values either way.
constexpr const char* kProductUri = "urn:brovane";
constexpr const char* kManufacturerName = "brovane";
constexpr const char* kProductName = "brovane OPC UA server";
constexpr const char* kSoftwareVersion = "1.0";
constexpr const char* kBuildNumber = "1";
// The server serves with full service, as one server alone.
constexpr uint8_t kServiceLevelFull = 255;
constexpr int32_t kRedundancyNone = 0;
// Security policy None, the core services, subscriptions to data changes:
// the smallest profile, which claims nothing the server does not offer.
constexpr const char* kServerProfile =
    "http://opcfoundation.org/UA-Profile/Server/NanoEmbeddedDevice2017";
// Monitored items report every change they see: the server samples nothing.
constexpr double kMinSupportedSampleRateMs = 0;
// Unset limits: no service offered (history, methods, node management,
// queries), or none of its own beyond the message size (arrays, texts).
constexpr uint32_t kNoLimit = 0;

// A limit of the server as a client reads it.
struct Limit {
  // A numeric id in namespace 0, used as given; the name serves as both browse name and display
  // name.
  uint32_t id;
  const char* name;
  uint32_t value;
};

// The per-request cap the services enforce, cast to the UInt32 the limit properties carry. Every
// operation limit reading kOperations changes together with kMaxOperationsPerRequest.
constexpr auto kOperations = static_cast<uint32_t>(kMaxOperationsPerRequest);

// Each entry becomes a UInt32 property linked under OperationLimits, in the order listed.
constexpr Limit kOperationLimits[] = {
    {11705, "MaxNodesPerRead", kOperations},
    {12165, "MaxNodesPerHistoryReadData", kNoLimit},
    {12166, "MaxNodesPerHistoryReadEvents", kNoLimit},
    {11707, "MaxNodesPerWrite", kOperations},
    {12167, "MaxNodesPerHistoryUpdateData", kNoLimit},
    {12168, "MaxNodesPerHistoryUpdateEvents", kNoLimit},
    {11709, "MaxNodesPerMethodCall", kNoLimit},
    {11710, "MaxNodesPerBrowse", kOperations},
    {11711, "MaxNodesPerRegisterNodes", kOperations},
    {11712, "MaxNodesPerTranslateBrowsePathsToNodeIds", kOperations},
    {11713, "MaxNodesPerNodeManagement", kNoLimit},
    {11714, "MaxMonitoredItemsPerCall", kOperations},
};

// Served as UInt32 properties directly under ServerCapabilities, not under OperationLimits.
constexpr Limit kLengthLimits[] = {
    {ids::kMaxArrayLength, "MaxArrayLength", kNoLimit},
    {ids::kMaxStringLength, "MaxStringLength", kNoLimit},
    {ids::kMaxByteStringLength, "MaxByteStringLength", kNoLimit},
};

// Served as UInt16, so each value must fit in 16 bits. AddCapabilityNodes narrows it with
// static_cast, and 65536 would be served as 0.
constexpr Limit kContinuationLimits[] = {
    {ids::kMaxBrowseContinuationPoints, "MaxBrowseContinuationPoints",
     static_cast<uint32_t>(kMaxBrowseContinuationPoints)},
    {ids::kMaxQueryContinuationPoints, "MaxQueryContinuationPoints", kNoLimit},
    {ids::kMaxHistoryContinuationPoints, "MaxHistoryContinuationPoints", kNoLimit},
};

// The lambda holds its own copy of the value and ignores the read time, so every read returns the
// same scalar Variant.
template <typename T>
Node Constant(uint32_t id, const char* name, uint32_t type, uint32_t data_type, BuiltinType as,
              T value) {
  return Variable(id, name, type, data_type, kValueRankScalar,
                  [as, value](int64_t) { return Variant::Of(as, value); });
}

// A constant typed PropertyType; linking it with HasProperty is left to the caller.
Node Property(uint32_t id, const char* name, uint32_t data_type, BuiltinType as, Scalar value) {
  return Constant(id, name, ids::kPropertyType, data_type, as, std::move(value));
}

// A constant typed BaseDataVariableType, for the children linked with HasComponent.
Node Component(uint32_t id, const char* name, uint32_t data_type, BuiltinType as, Scalar value) {
  return Constant(id, name, ids::kBaseDataVariableType, data_type, as, std::move(value));
}

// An array-ranked property that always reads as zero elements of the given builtin type.
Node EmptyArray(uint32_t id, const char* name, uint32_t data_type, BuiltinType as) {
  return Variable(id, name, ids::kPropertyType, data_type, kValueRankArray,
                  [as](int64_t) { return Variant::ArrayOf(as, {}); });
}

}  // namespace

// The fields are written in the order a BuildInfo structure is decoded: four texts, the build
// number, then the date. Reordering them would shift every later field for a reader.
std::string BuildInfoBody(int64_t build_date) {
  Writer w;
  w.String(kProductUri);
  w.String(kManufacturerName);
  w.String(kProductName);
  w.String(kSoftwareVersion);
  w.String(kBuildNumber);
  w.DateTime(build_date);
  return w.Take();
}

void AddressSpace::AddServerObjectNodes() {
  // Copying start_time_ lets the lambda capture a plain value instead of this. The body is rebuilt
  // on each read, but its bytes never change.
  const int64_t start = start_time_;
  // The value is an ExtensionObject whose binary body is tagged with the BuildInfo encoding id.
  AddNode(Variable(ids::kServerStatusBuildInfo, "BuildInfo", ids::kBuildInfoType, ids::kBuildInfo,
                   kValueRankScalar, [start](int64_t) {
                     return Variant::Of(
                         BuiltinType::kExtensionObject,
                         ExtensionObject{Ns0(ids::kBuildInfoEncoding), ExtensionObject::kBinaryBody,
                                         BuildInfoBody(start)});
                   }));
  // kServerStatus and kServer are not created in this file; every link into them here expects them
  // to exist already.
  Link(ids::kServerStatus, ids::kHasComponent, ids::kServerStatusBuildInfo);
  // These reuse the same constants as BuildInfoBody, so each component matches the corresponding
  // field of the encoded structure.
  const struct {
    uint32_t id;
    const char* name;
    const char* value;
  } build_texts[] = {{2262, "ProductUri", kProductUri},
                     {2263, "ManufacturerName", kManufacturerName},
                     {2261, "ProductName", kProductName},
                     {2264, "SoftwareVersion", kSoftwareVersion},
                     {2265, "BuildNumber", kBuildNumber}};
  for (const auto& t : build_texts) {
    AddNode(Component(t.id, t.name, ids::kString, BuiltinType::kString, std::string(t.value)));
    Link(ids::kServerStatusBuildInfo, ids::kHasComponent, t.id);
  }
  // BuildDate also comes from start, so it agrees with the date inside the encoded body.
  AddNode(Component(2266, "BuildDate", ids::kUtcTime, BuiltinType::kDateTime, start));
  Link(ids::kServerStatusBuildInfo, ids::kHasComponent, 2266);
  // Fixed readings: no shutdown is ever announced, so the seconds stay 0 and the reason stays an
  // empty text.
  AddNode(Component(ids::kServerStatusSecondsTillShutdown, "SecondsTillShutdown", ids::kUInt32,
                    BuiltinType::kUInt32, uint32_t{0}));
  AddNode(Component(ids::kServerStatusShutdownReason, "ShutdownReason", ids::kLocalizedText,
                    BuiltinType::kLocalizedText, LocalizedText{}));
  Link(ids::kServerStatus, ids::kHasComponent, ids::kServerStatusSecondsTillShutdown);
  Link(ids::kServerStatus, ids::kHasComponent, ids::kServerStatusShutdownReason);

  // Both are constants, so the server always reports full service level and no auditing.
  AddNode(Property(ids::kServiceLevel, "ServiceLevel", ids::kByte, BuiltinType::kByte,
                   kServiceLevelFull));
  AddNode(Property(ids::kAuditing, "Auditing", ids::kBoolean, BuiltinType::kBoolean, false));
  Link(ids::kServer, ids::kHasProperty, ids::kServiceLevel);
  Link(ids::kServer, ids::kHasProperty, ids::kAuditing);
  AddCapabilityNodes();

  // VendorServerInfo gets no children; only ServerRedundancy gets a property.
  AddNode(Object(ids::kServerRedundancy, "ServerRedundancy", ids::kServerRedundancyType));
  AddNode(Property(ids::kRedundancySupportValue, "RedundancySupport", ids::kRedundancySupport,
                   BuiltinType::kInt32, kRedundancyNone));
  AddNode(Object(ids::kVendorServerInfo, "VendorServerInfo", ids::kVendorServerInfoType));
  Link(ids::kServer, ids::kHasComponent, ids::kServerRedundancy);
  Link(ids::kServerRedundancy, ids::kHasProperty, ids::kRedundancySupportValue);
  Link(ids::kServer, ids::kHasComponent, ids::kVendorServerInfo);
}

void AddressSpace::AddCapabilityNodes() {
  AddNode(Object(ids::kServerCapabilities, "ServerCapabilities", ids::kServerCapabilitiesType));
  Link(ids::kServer, ids::kHasComponent, ids::kServerCapabilities);
  // The id is read before the move because node may be left empty once AddNode takes it.
  const auto property = [this](Node node) {
    const uint32_t id = node.id.numeric;
    AddNode(std::move(node));
    Link(ids::kServerCapabilities, ids::kHasProperty, id);
  };
  // A one-element string array naming the single profile the server claims.
  property(Variable(ids::kServerProfileArray, "ServerProfileArray", ids::kPropertyType,
                    ids::kString, kValueRankArray,
                    [](int64_t) { return Strings({kServerProfile}); }));
  // Texts carry no locale.
  property(EmptyArray(ids::kLocaleIdArray, "LocaleIdArray", ids::kLocaleId, BuiltinType::kString));
  property(Property(ids::kMinSupportedSampleRate, "MinSupportedSampleRate", ids::kDuration,
                    BuiltinType::kDouble, kMinSupportedSampleRateMs));
  // Each limit is narrowed to UInt16 to match the property's data type.
  for (const Limit& l : kContinuationLimits)
    property(
        Property(l.id, l.name, ids::kUInt16, BuiltinType::kUInt16, static_cast<uint16_t>(l.value)));
  // No signed certificates are offered, so this is an empty ExtensionObject array.
  property(EmptyArray(ids::kSoftwareCertificates, "SoftwareCertificates",
                      ids::kSignedSoftwareCertificate, BuiltinType::kExtensionObject));
  // All three length limits are kNoLimit, so each reads 0.
  for (const Limit& l : kLengthLimits)
    property(Property(l.id, l.name, ids::kUInt32, BuiltinType::kUInt32, l.value));

  // The operation limits hang under their own object, so they are linked there directly instead of
  // through the property helper.
  AddNode(Object(ids::kOperationLimits, "OperationLimits", ids::kOperationLimitsType));
  Link(ids::kServerCapabilities, ids::kHasComponent, ids::kOperationLimits);
  for (const Limit& l : kOperationLimits) {
    AddNode(Property(l.id, l.name, ids::kUInt32, BuiltinType::kUInt32, l.value));
    Link(ids::kOperationLimits, ids::kHasProperty, l.id);
  }
  // No modelling rules and no aggregates: the folders are there, empty.
  AddNode(Object(ids::kModellingRules, "ModellingRules", ids::kFolderType));
  // Both folders use FolderType and get no children, so browsing them finds only their type
  // definition.
  AddNode(Object(ids::kAggregateFunctions, "AggregateFunctions", ids::kFolderType));
  Link(ids::kServerCapabilities, ids::kHasComponent, ids::kModellingRules);
  Link(ids::kServerCapabilities, ids::kHasComponent, ids::kAggregateFunctions);
}

}  // namespace opcua
