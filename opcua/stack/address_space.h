#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/stack/ua_codec.h"

// The nodes the server offers: the standard Root, Objects, Types, Views and
// the minimal Server object, one folder per group, and one variable per
// process variable, Boolean or Double, known by its index. The node structure
// is built before the server thread starts and only read afterwards; the
// values change from any thread under a short lock of their own.
namespace opcua {

namespace node_class {
inline constexpr int32_t kObject = 1;
inline constexpr int32_t kVariable = 2;
inline constexpr int32_t kObjectType = 8;
inline constexpr int32_t kVariableType = 16;
inline constexpr int32_t kDataType = 64;
}  // namespace node_class

namespace ids {
inline constexpr uint32_t kRootFolder = 84;
inline constexpr uint32_t kObjectsFolder = 85;
inline constexpr uint32_t kTypesFolder = 86;
inline constexpr uint32_t kViewsFolder = 87;
inline constexpr uint32_t kObjectTypesFolder = 88;
inline constexpr uint32_t kVariableTypesFolder = 89;
inline constexpr uint32_t kDataTypesFolder = 90;
inline constexpr uint32_t kBaseObjectType = 58;
inline constexpr uint32_t kBaseVariableType = 62;
inline constexpr uint32_t kFolderType = 61;
inline constexpr uint32_t kBaseDataVariableType = 63;
inline constexpr uint32_t kPropertyType = 68;
inline constexpr uint32_t kReferences = 31;
inline constexpr uint32_t kNonHierarchical = 32;
inline constexpr uint32_t kHierarchical = 33;
inline constexpr uint32_t kHasChild = 34;
inline constexpr uint32_t kOrganizes = 35;
inline constexpr uint32_t kHasTypeDefinition = 40;
inline constexpr uint32_t kAggregates = 44;
inline constexpr uint32_t kHasSubtype = 45;
inline constexpr uint32_t kHasProperty = 46;
inline constexpr uint32_t kHasComponent = 47;
inline constexpr uint32_t kBoolean = 1;
inline constexpr uint32_t kInt32 = 6;
inline constexpr uint32_t kDouble = 11;
inline constexpr uint32_t kString = 12;
inline constexpr uint32_t kDateTime = 13;
inline constexpr uint32_t kStructure = 22;
inline constexpr uint32_t kNumber = 26;
inline constexpr uint32_t kEnumeration = 29;
inline constexpr uint32_t kUtcTime = 294;
inline constexpr uint32_t kServer = 2253;
inline constexpr uint32_t kServerType = 2004;
inline constexpr uint32_t kServerArray = 2254;
inline constexpr uint32_t kNamespaceArray = 2255;
inline constexpr uint32_t kServerStatus = 2256;
inline constexpr uint32_t kServerStatusStartTime = 2257;
inline constexpr uint32_t kServerStatusCurrentTime = 2258;
inline constexpr uint32_t kServerStatusState = 2259;
inline constexpr uint32_t kServerStatusType = 2138;
inline constexpr uint32_t kServerStatusDataType = 862;
inline constexpr uint32_t kServerStatusEncoding = 864;
inline constexpr uint32_t kServerState = 852;
inline constexpr uint32_t kBaseDataType = 24;
// The rest of the Server object that clients read when they connect.
inline constexpr uint32_t kByte = 3;
inline constexpr uint32_t kUInt16 = 5;
inline constexpr uint32_t kUInt32 = 7;
inline constexpr uint32_t kLocalizedText = 21;
inline constexpr uint32_t kUInteger = 28;
inline constexpr uint32_t kDuration = 290;
inline constexpr uint32_t kLocaleId = 295;
inline constexpr uint32_t kBuildInfo = 338;
inline constexpr uint32_t kBuildInfoEncoding = 340;
inline constexpr uint32_t kSignedSoftwareCertificate = 344;
inline constexpr uint32_t kRedundancySupport = 851;
inline constexpr uint32_t kServerCapabilitiesType = 2013;
inline constexpr uint32_t kVendorServerInfoType = 2033;
inline constexpr uint32_t kServerRedundancyType = 2034;
inline constexpr uint32_t kBuildInfoType = 3051;
inline constexpr uint32_t kOperationLimitsType = 11564;
inline constexpr uint32_t kServerStatusBuildInfo = 2260;
inline constexpr uint32_t kServerStatusSecondsTillShutdown = 2992;
inline constexpr uint32_t kServerStatusShutdownReason = 2993;
inline constexpr uint32_t kServiceLevel = 2267;
inline constexpr uint32_t kAuditing = 2994;
inline constexpr uint32_t kServerCapabilities = 2268;
inline constexpr uint32_t kServerProfileArray = 2269;
inline constexpr uint32_t kLocaleIdArray = 2271;
inline constexpr uint32_t kMinSupportedSampleRate = 2272;
inline constexpr uint32_t kMaxBrowseContinuationPoints = 2735;
inline constexpr uint32_t kMaxQueryContinuationPoints = 2736;
inline constexpr uint32_t kMaxHistoryContinuationPoints = 2737;
inline constexpr uint32_t kModellingRules = 2996;
inline constexpr uint32_t kAggregateFunctions = 2997;
inline constexpr uint32_t kSoftwareCertificates = 3704;
inline constexpr uint32_t kMaxArrayLength = 11702;
inline constexpr uint32_t kMaxStringLength = 11703;
inline constexpr uint32_t kMaxByteStringLength = 12911;
inline constexpr uint32_t kOperationLimits = 11704;
inline constexpr uint32_t kVendorServerInfo = 2295;
inline constexpr uint32_t kServerRedundancy = 2296;
inline constexpr uint32_t kRedundancySupportValue = 3709;
}  // namespace ids

namespace attr {
inline constexpr uint32_t kNodeId = 1;
inline constexpr uint32_t kNodeClass = 2;
inline constexpr uint32_t kBrowseName = 3;
inline constexpr uint32_t kDisplayName = 4;
inline constexpr uint32_t kDescription = 5;
inline constexpr uint32_t kWriteMask = 6;
inline constexpr uint32_t kUserWriteMask = 7;
inline constexpr uint32_t kIsAbstract = 8;
inline constexpr uint32_t kEventNotifier = 12;
inline constexpr uint32_t kValue = 13;
inline constexpr uint32_t kDataType = 14;
inline constexpr uint32_t kValueRank = 15;
inline constexpr uint32_t kArrayDimensions = 16;
inline constexpr uint32_t kAccessLevel = 17;
inline constexpr uint32_t kUserAccessLevel = 18;
inline constexpr uint32_t kMinimumSamplingInterval = 19;
inline constexpr uint32_t kHistorizing = 20;
}  // namespace attr

// The library's value types of a variable.
inline constexpr int32_t kTypeBoolean = 0;
inline constexpr int32_t kTypeDouble = 10;

inline constexpr uint16_t kOwnNamespace = 1;
inline constexpr const char* kOwnNamespaceUri = "urn:brovane:gateway";
inline constexpr const char* kApplicationUri = "urn:brovane:gateway:server";

struct Reference {
  NodeId type;
  bool forward = true;
  NodeId target;
};

struct Node {
  NodeId id;
  int32_t node_class = node_class::kObject;
  QualifiedName browse_name;
  LocalizedText display_name;
  // Objects and variables; browsed as their HasTypeDefinition reference.
  NodeId type_definition;
  std::vector<Reference> references;
  bool is_abstract = false;  // types only
  // Variables and variable types.
  NodeId data_type;
  int32_t value_rank = -1;
  int32_t variable_index = 0;                       // a process variable's index, else 0
  std::function<Variant(int64_t now)> fixed_value;  // a standard variable's value
};

// What a client wrote into a variable, as the three readings the write
// callback asks for.
struct WrittenValue {
  int32_t as_int32 = 0;
  double as_double = 0;
  bool as_bool = false;
};

class AddressSpace {
 public:
  explicit AddressSpace(int64_t start_time);

  // Room for variable indices 0 .. count-1.
  void Reserve(int32_t variables, int32_t groups);
  // A folder under Objects; false for a duplicate id.
  bool AddGroup(const std::string& name, int32_t group_id);
  // A variable of the group; false when the index is out of the reserved
  // room, the group is unknown or the name is taken.
  bool AddVariable(const std::string& name, int32_t index, int32_t type, int32_t group_id,
                   bool readable, bool writable);

  const Node* Find(const NodeId& id) const;
  // Reference type a is b or one of its subtypes.
  static bool IsSubtypeOf(const NodeId& a, const NodeId& b);

  // ---- Values, from any thread.
  void SetValue(int32_t index, int32_t type, int32_t int_value, double value, uint32_t quality,
                int64_t source_time, int64_t server_time);
  void SetQuality(int32_t index, uint32_t quality, int64_t source_time, int64_t server_time);
  // The current value and its change count.
  DataValue ValueOf(int32_t index, uint64_t* serial = nullptr) const;
  uint64_t Serial(int32_t index) const;
  // Stores a client's value when the variable takes it; the status says why
  // not otherwise. The caller then calls the write callback, without a lock.
  uint32_t Write(int32_t index, const Variant& value);
  WrittenValue Written(int32_t index) const;

  // Attribute of a node as a client reads it (Value of process variables
  // included); a status in DataValue::status when it has none.
  DataValue ReadAttribute(const Node& node, uint32_t attribute_id, int64_t now) const;

  int64_t StartTime() const { return start_time_; }

 private:
  struct Slot {
    bool used = false;
    int32_t type = kTypeDouble;
    bool readable = true;
    bool writable = false;
    DataValue value;
    uint64_t serial = 0;
    WrittenValue written;
  };
  Node& AddNode(Node node);
  // A reference both ways between two standard nodes.
  void Link(uint32_t from, uint32_t type, uint32_t to);
  void AddStandardNodes();
  // The Server object beyond its status: capabilities with the limits the
  // services enforce, service level, redundancy (server_object.cpp).
  void AddServerObjectNodes();
  void AddCapabilityNodes();
  void AddTypeNodes();
  static DataValue ReadTypeOrObjectAttribute(const Node& node, uint32_t attribute_id);
  bool ValidIndex(int32_t index) const;

  const int64_t start_time_;
  std::unordered_map<std::string, Node> nodes_;  // by the node id's encoding
  std::vector<Slot> slots_;
  mutable std::mutex values_lock_;  // leaf lock: held only to copy a value
};

// The encoding of this server's BuildInfo, built at build_date.
std::string BuildInfoBody(int64_t build_date);

// The encoding of a node id, as a key of a map.
std::string NodeKey(const NodeId& id);

}  // namespace opcua
