/*
 * Keeps an in-memory OPC UA address space: the constructor adds the standard namespace-0 nodes
 * (folders, the Server object and its status variables, and the type tree), and AddGroup and
 * AddVariable then add folders and variables in the own namespace. Nodes live in nodes_, keyed by
 * the binary encoding of their NodeId, and every reference is stored on both of the nodes it
 * joins. A published variable's value lives in slots_ at its variable index, under values_lock_.
 * SetValue and SetQuality update the slot, ValueOf, Serial and ReadAttribute read it, and Write
 * keeps a client's accepted write for Written. Reserve must size slots_ before AddVariable, and a
 * group must exist before its variables.
 */
#include "opcua/stack/address_space.h"

#include <cmath>
#include <limits>

#include "opcua/stack/node_builders.h"
#include "opcua/stack/ua_status.h"

namespace opcua {
namespace {

// These are the AccessLevel bits: every variable is readable, and the write bit is added only when
// its slot is writable.
constexpr uint8_t kAccessRead = 0x01;
constexpr uint8_t kAccessWrite = 0x02;
// This is the ServerState value reported by both the State variable and the ServerStatus
// structure.
constexpr int32_t kServerStateRunning = 0;

using nodes::kValueRankAny;
using nodes::kValueRankArray;
using nodes::kValueRankScalar;
using nodes::Ns0;
using nodes::Object;
using nodes::Strings;
using nodes::Variable;

// The fields are encoded in the structure's field order (start time, current time, state, build
// info, seconds till shutdown, shutdown reason), because a client decodes the body field by field
// and any change of order would misread every later field.
std::string ServerStatusBody(int64_t start_time, int64_t now) {
  Writer w;
  w.DateTime(start_time);
  w.DateTime(now);
  w.Int32(kServerStateRunning);
  w.Raw(BuildInfoBody(start_time));
  w.UInt32(0);  // seconds till shutdown
  w.WriteLocalizedText({});
  return w.Take();
}

// Each reference type's parent, for IncludeSubtypes.
constexpr std::pair<uint32_t, uint32_t> kReferenceParents[] = {
    {ids::kHierarchical, ids::kReferences},
    {ids::kNonHierarchical, ids::kReferences},
    {ids::kHasChild, ids::kHierarchical},
    {ids::kOrganizes, ids::kHierarchical},
    {ids::kAggregates, ids::kHasChild},
    {ids::kHasSubtype, ids::kHasChild},
    {ids::kHasProperty, ids::kAggregates},
    {ids::kHasComponent, ids::kAggregates},
    {ids::kHasTypeDefinition, ids::kNonHierarchical},
};

// The standard types the nodes name as their type definition or data type,
// with their supertypes, so that a client can show their names.
struct TypeNode {
  uint32_t id;
  const char* name;
  int32_t node_class;
  uint32_t supertype;  // 0: the root of its folder
  bool is_abstract;
  uint32_t data_type = 0;  // variable types only
  int32_t value_rank = kValueRankAny;
};

// AddTypeNodes links each entry to its supertype with nodes_.at, so a supertype must come earlier
// in this table than its subtypes or the link throws: for example Number precedes Double, which
// precedes Duration.
constexpr TypeNode kTypeNodes[] = {
    {ids::kBaseObjectType, "BaseObjectType", node_class::kObjectType, 0, false},
    {ids::kFolderType, "FolderType", node_class::kObjectType, ids::kBaseObjectType, false},
    {ids::kServerType, "ServerType", node_class::kObjectType, ids::kBaseObjectType, false},
    {ids::kServerCapabilitiesType, "ServerCapabilitiesType", node_class::kObjectType,
     ids::kBaseObjectType, false},
    {ids::kOperationLimitsType, "OperationLimitsType", node_class::kObjectType, ids::kFolderType,
     false},
    {ids::kServerRedundancyType, "ServerRedundancyType", node_class::kObjectType,
     ids::kBaseObjectType, false},
    {ids::kVendorServerInfoType, "VendorServerInfoType", node_class::kObjectType,
     ids::kBaseObjectType, false},
    {ids::kBaseVariableType, "BaseVariableType", node_class::kVariableType, 0, true,
     ids::kBaseDataType},
    {ids::kBaseDataVariableType, "BaseDataVariableType", node_class::kVariableType,
     ids::kBaseVariableType, false, ids::kBaseDataType},
    {ids::kPropertyType, "PropertyType", node_class::kVariableType, ids::kBaseVariableType, false,
     ids::kBaseDataType},
    {ids::kServerStatusType, "ServerStatusType", node_class::kVariableType,
     ids::kBaseDataVariableType, false, ids::kServerStatusDataType, kValueRankScalar},
    {ids::kBuildInfoType, "BuildInfoType", node_class::kVariableType, ids::kBaseDataVariableType,
     false, ids::kBuildInfo, kValueRankScalar},
    {ids::kBaseDataType, "BaseDataType", node_class::kDataType, 0, true},
    {ids::kBoolean, "Boolean", node_class::kDataType, ids::kBaseDataType, false},
    {ids::kNumber, "Number", node_class::kDataType, ids::kBaseDataType, true},
    {ids::kDouble, "Double", node_class::kDataType, ids::kNumber, false},
    {ids::kDuration, "Duration", node_class::kDataType, ids::kDouble, false},
    {ids::kUInteger, "UInteger", node_class::kDataType, ids::kNumber, true},
    {ids::kByte, "Byte", node_class::kDataType, ids::kUInteger, false},
    {ids::kUInt16, "UInt16", node_class::kDataType, ids::kUInteger, false},
    {ids::kUInt32, "UInt32", node_class::kDataType, ids::kUInteger, false},
    {ids::kString, "String", node_class::kDataType, ids::kBaseDataType, false},
    {ids::kLocaleId, "LocaleId", node_class::kDataType, ids::kString, false},
    {ids::kLocalizedText, "LocalizedText", node_class::kDataType, ids::kBaseDataType, false},
    {ids::kDateTime, "DateTime", node_class::kDataType, ids::kBaseDataType, false},
    {ids::kUtcTime, "UtcTime", node_class::kDataType, ids::kDateTime, false},
    {ids::kStructure, "Structure", node_class::kDataType, ids::kBaseDataType, true},
    {ids::kServerStatusDataType, "ServerStatusDataType", node_class::kDataType, ids::kStructure,
     false},
    {ids::kBuildInfo, "BuildInfo", node_class::kDataType, ids::kStructure, false},
    {ids::kSignedSoftwareCertificate, "SignedSoftwareCertificate", node_class::kDataType,
     ids::kStructure, false},
    {ids::kEnumeration, "Enumeration", node_class::kDataType, ids::kBaseDataType, true},
    {ids::kServerState, "ServerState", node_class::kDataType, ids::kEnumeration, false},
    {ids::kRedundancySupport, "RedundancySupport", node_class::kDataType, ids::kEnumeration, false},
};

// Any other class, which in kTypeNodes means a data type, goes to the DataTypes folder.
uint32_t TypesFolderOf(int32_t type_class) {
  if (type_class == node_class::kObjectType) return ids::kObjectTypesFolder;
  if (type_class == node_class::kVariableType) return ids::kVariableTypesFolder;
  return ids::kDataTypesFolder;
}

}  // namespace

// Two NodeIds share a key exactly when they encode the same bytes, so numeric 5 and string "5" are
// different nodes.
std::string NodeKey(const NodeId& id) {
  Writer w;
  w.WriteNodeId(id);
  return w.Take();
}

// The start time is fixed here and is later reported by StartTime and ServerStatus.
AddressSpace::AddressSpace(int64_t start_time) : start_time_(start_time) {
  AddStandardNodes();
}

// If a node with the same id already exists, it is replaced whole, references included.
Node& AddressSpace::AddNode(Node node) {
  const std::string key = NodeKey(node.id);
  return nodes_.insert_or_assign(key, std::move(node)).first->second;
}

// This adds a forward reference on from and an inverse reference on to, both in namespace 0;
// nodes_.at throws std::out_of_range when either node has not been added yet.
void AddressSpace::Link(uint32_t from, uint32_t type, uint32_t to) {
  nodes_.at(NodeKey(Ns0(from))).references.push_back({Ns0(type), true, Ns0(to)});
  nodes_.at(NodeKey(Ns0(to))).references.push_back({Ns0(type), false, Ns0(from)});
}

// Every link below comes after the nodes it joins have been added, as Link requires.
void AddressSpace::AddStandardNodes() {
  AddNode(Object(ids::kRootFolder, "Root", ids::kFolderType));
  AddNode(Object(ids::kObjectsFolder, "Objects", ids::kFolderType));
  AddNode(Object(ids::kTypesFolder, "Types", ids::kFolderType));
  AddNode(Object(ids::kViewsFolder, "Views", ids::kFolderType));
  AddNode(Object(ids::kServer, "Server", ids::kServerType));
  // The order of the namespace array sets the namespace indices: the standard URI is index 0 and
  // the own URI is index 1.
  const auto namespaces = [](int64_t) {
    return Strings({"http://opcfoundation.org/UA/", kOwnNamespaceUri});
  };
  AddNode(Variable(ids::kNamespaceArray, "NamespaceArray", ids::kPropertyType, ids::kString,
                   kValueRankArray, namespaces));
  AddNode(Variable(ids::kServerArray, "ServerArray", ids::kPropertyType, ids::kString,
                   kValueRankArray, [](int64_t) { return Strings({kApplicationUri}); }));
  // The lambdas capture this copy by value, so they do not reach back into the object for the
  // start time.
  const int64_t start = start_time_;
  AddNode(Variable(ids::kServerStatus, "ServerStatus", ids::kServerStatusType,
                   ids::kServerStatusDataType, kValueRankScalar, [start](int64_t now) {
                     return Variant::Of(BuiltinType::kExtensionObject,
                                        ExtensionObject{Ns0(ids::kServerStatusEncoding),
                                                        ExtensionObject::kBinaryBody,
                                                        ServerStatusBody(start, now)});
                   }));
  AddNode(Variable(ids::kServerStatusStartTime, "StartTime", ids::kBaseDataVariableType,
                   ids::kUtcTime, kValueRankScalar,
                   [start](int64_t) { return Variant::Of(BuiltinType::kDateTime, start); }));
  AddNode(Variable(ids::kServerStatusCurrentTime, "CurrentTime", ids::kBaseDataVariableType,
                   ids::kUtcTime, kValueRankScalar,
                   [](int64_t now) { return Variant::Of(BuiltinType::kDateTime, now); }));
  AddNode(Variable(ids::kServerStatusState, "State", ids::kBaseDataVariableType, ids::kServerState,
                   kValueRankScalar, [](int64_t) {
                     return Variant::Of(BuiltinType::kInt32, int32_t{kServerStateRunning});
                   }));
  Link(ids::kRootFolder, ids::kOrganizes, ids::kObjectsFolder);
  Link(ids::kRootFolder, ids::kOrganizes, ids::kTypesFolder);
  Link(ids::kRootFolder, ids::kOrganizes, ids::kViewsFolder);
  Link(ids::kObjectsFolder, ids::kOrganizes, ids::kServer);
  Link(ids::kServer, ids::kHasProperty, ids::kServerArray);
  Link(ids::kServer, ids::kHasProperty, ids::kNamespaceArray);
  Link(ids::kServer, ids::kHasComponent, ids::kServerStatus);
  Link(ids::kServerStatus, ids::kHasComponent, ids::kServerStatusStartTime);
  Link(ids::kServerStatus, ids::kHasComponent, ids::kServerStatusCurrentTime);
  Link(ids::kServerStatus, ids::kHasComponent, ids::kServerStatusState);
  AddServerObjectNodes();
  AddTypeNodes();
}

// The three folders are created and organized under Types first, because root entries of the table
// link into them.
void AddressSpace::AddTypeNodes() {
  for (const uint32_t folder :
       {ids::kObjectTypesFolder, ids::kVariableTypesFolder, ids::kDataTypesFolder}) {
    const char* name = folder == ids::kObjectTypesFolder     ? "ObjectTypes"
                       : folder == ids::kVariableTypesFolder ? "VariableTypes"
                                                             : "DataTypes";
    AddNode(Object(folder, name, ids::kFolderType));
    Link(ids::kTypesFolder, ids::kOrganizes, folder);
  }
  for (const TypeNode& t : kTypeNodes) {
    // Object builds the shared fields; the class is then overwritten and the type definition
    // cleared, since type nodes get none here.
    Node n = Object(t.id, t.name, 0);
    n.node_class = t.node_class;
    n.type_definition = {};
    n.is_abstract = t.is_abstract;
    // Only variable types carry a data type and a value rank, matching what
    // ReadTypeOrObjectAttribute answers.
    if (t.node_class == node_class::kVariableType) {
      n.data_type = Ns0(t.data_type);
      n.value_rank = t.value_rank;
    }
    AddNode(std::move(n));
    if (t.supertype == 0) {
      Link(TypesFolderOf(t.node_class), ids::kOrganizes, t.id);
    } else {
      Link(t.supertype, ids::kHasSubtype, t.id);
    }
  }
}

// slots_ only grows: a zero, negative or smaller count keeps the current size, and groups are
// ignored. Slots are indexed by variable index, so Reserve(10) admits indices 0 to 9.
void AddressSpace::Reserve(int32_t variables, int32_t /*groups*/) {
  std::lock_guard lock(values_lock_);
  if (variables > 0 && static_cast<size_t>(variables) > slots_.size())
    slots_.resize(static_cast<size_t>(variables));
}

// A group is a folder whose numeric id in the own namespace is group_id. A repeated id returns
// false and changes nothing; otherwise the inverse reference is kept on the group and the forward
// one is added to Objects.
bool AddressSpace::AddGroup(const std::string& name, int32_t group_id) {
  const NodeId id = NodeId::Numeric(kOwnNamespace, static_cast<uint32_t>(group_id));
  if (nodes_.contains(NodeKey(id))) return false;
  Node n;
  n.id = id;
  n.browse_name = {kOwnNamespace, name};
  n.display_name = {"", name};
  n.type_definition = Ns0(ids::kFolderType);
  n.references.push_back({Ns0(ids::kOrganizes), false, Ns0(ids::kObjectsFolder)});
  AddNode(std::move(n));
  nodes_.at(NodeKey(Ns0(ids::kObjectsFolder)))
      .references.push_back({Ns0(ids::kOrganizes), true, id});
  return true;
}

// Returns false, leaving nothing changed, on an empty name, an unknown group, a name already used
// as a node id, or an index outside the reserved slots. The node id is the name itself as a string
// id, so names must be unique.
bool AddressSpace::AddVariable(const std::string& name, int32_t index, int32_t type,
                               int32_t group_id, bool readable, bool writable) {
  const NodeId group = NodeId::Numeric(kOwnNamespace, static_cast<uint32_t>(group_id));
  const auto folder = nodes_.find(NodeKey(group));
  const NodeId id = NodeId::String(kOwnNamespace, name);
  if (name.empty() || folder == nodes_.end() || nodes_.contains(NodeKey(id))) return false;
  {
    std::lock_guard lock(values_lock_);
    if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return false;
    Slot& s = slots_[static_cast<size_t>(index)];
    s.used = true;
    // Any type other than boolean is kept as a double.
    s.type = type == kTypeBoolean ? kTypeBoolean : kTypeDouble;
    s.readable = readable;
    s.writable = writable;
    s.value = {};
    // Until the first SetValue the slot holds no value, and reads report BadWaitingForInitialData.
    s.value.status = kBadWaitingForInitialData;
  }
  Node n;
  n.id = id;
  n.node_class = node_class::kVariable;
  n.browse_name = {kOwnNamespace, name};
  n.display_name = {"", name};
  n.type_definition = Ns0(ids::kBaseDataVariableType);
  n.data_type = Ns0(type == kTypeBoolean ? ids::kBoolean : ids::kDouble);
  // ReadAttribute reaches the slot through this index.
  n.variable_index = index;
  n.references.push_back({Ns0(ids::kOrganizes), false, group});
  AddNode(std::move(n));
  folder->second.references.push_back({Ns0(ids::kOrganizes), true, id});
  return true;
}

const Node* AddressSpace::Find(const NodeId& id) const {
  const auto it = nodes_.find(NodeKey(id));
  return it == nodes_.end() ? nullptr : &it->second;
}

// This walks up kReferenceParents from a until it meets b. For example, HasProperty leads to
// Aggregates, then HasChild, then Hierarchical, so it is a subtype of Hierarchical.
// HasTypeDefinition leads to NonHierarchical and then References, which has no parent, so the walk
// ends there and returns false.
bool AddressSpace::IsSubtypeOf(const NodeId& a, const NodeId& b) {
  if (a == b) return true;
  if (a.ns != 0 || a.kind != NodeId::Kind::kNumeric) return false;
  for (const auto& [child, parent] : kReferenceParents)
    if (child == a.numeric) return IsSubtypeOf(Ns0(parent), b);
  return false;
}

// Callers hold values_lock_; a slot that has been reserved but never published is not used, so it
// is refused here.
bool AddressSpace::ValidIndex(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < slots_.size() &&
         slots_[static_cast<size_t>(index)].used;
}

// For a boolean slot the value is true when either number is nonzero: for example int_value 0 with
// value 0.5 gives true.
void AddressSpace::SetValue(int32_t index, int32_t type, int32_t int_value, double value,
                            uint32_t quality, int64_t source_time, int64_t server_time) {
  std::lock_guard lock(values_lock_);
  if (!ValidIndex(index)) return;
  Slot& s = slots_[static_cast<size_t>(index)];
  DataValue& d = s.value;
  // The variable keeps the type it was published with.
  Variant v = s.type == kTypeBoolean || type == kTypeBoolean
                  ? Variant::Of(BuiltinType::kBoolean, value != 0 || int_value != 0)
                  : Variant::Of(BuiltinType::kDouble, value);
  // A number that is none (NaN, an infinity) is never shown as good.
  if (v.type == BuiltinType::kDouble && !std::isfinite(value) && quality == kGood)
    quality = kBadOutOfRange;
  // Only a new value or status is a change for the subscribers; the time
  // stamps are refreshed all the same.
  const bool changed = !d.has_value || d.status != quality || d.value != v;
  // serial grows only on a real change, so a reader comparing serials sees only new values or
  // statuses, not mere timestamp refreshes.
  d.has_value = true;
  d.value = std::move(v);
  d.status = quality;
  d.source_time = source_time;
  d.server_time = server_time;
  if (changed) ++s.serial;
}

// The stored value is kept and only the status and times change; on a slot never given a value,
// has_value stays false.
void AddressSpace::SetQuality(int32_t index, uint32_t quality, int64_t source_time,
                              int64_t server_time) {
  std::lock_guard lock(values_lock_);
  if (!ValidIndex(index)) return;
  Slot& s = slots_[static_cast<size_t>(index)];
  const bool changed = s.value.status != quality;
  s.value.status = quality;
  s.value.source_time = source_time;
  s.value.server_time = server_time;
  if (changed) ++s.serial;
}

// For an invalid index this returns an empty DataValue and leaves *serial untouched; serial may be
// null.
DataValue AddressSpace::ValueOf(int32_t index, uint64_t* serial) const {
  std::lock_guard lock(values_lock_);
  if (!ValidIndex(index)) return {};
  const Slot& s = slots_[static_cast<size_t>(index)];
  if (serial) *serial = s.serial;
  return s.value;
}

uint64_t AddressSpace::Serial(int32_t index) const {
  std::lock_guard lock(values_lock_);
  return ValidIndex(index) ? slots_[static_cast<size_t>(index)].serial : 0;
}

// This does not change the shown value; it only records the write for Written. Returns
// BadNodeIdUnknown, BadNotWritable or BadTypeMismatch (for an array, a count other than one, or
// the wrong type) before storing anything.
uint32_t AddressSpace::Write(int32_t index, const Variant& value) {
  std::lock_guard lock(values_lock_);
  if (!ValidIndex(index)) return kBadNodeIdUnknown;
  Slot& s = slots_[static_cast<size_t>(index)];
  if (!s.writable) return kBadNotWritable;
  if (value.is_array || value.values.size() != 1) return kBadTypeMismatch;
  WrittenValue w;
  if (s.type == kTypeBoolean) {
    if (value.type != BuiltinType::kBoolean) return kBadTypeMismatch;
    w.as_bool = std::get<bool>(value.values.front());
    w.as_int32 = w.as_bool ? 1 : 0;
    w.as_double = w.as_int32;
  } else {
    if (value.type != BuiltinType::kDouble) return kBadTypeMismatch;
    w.as_double = std::get<double>(value.values.front());
    // The service keeps numbers only: a NaN or an infinity would change
    // nothing, and the client must not be told it did.
    if (!std::isfinite(w.as_double)) return kBadOutOfRange;
    w.as_bool = w.as_double != 0;
    const bool fits =
        std::isfinite(w.as_double) && std::fabs(w.as_double) <= std::numeric_limits<int32_t>::max();
    // Numbers beyond int32 give 0: 3e9 keeps as_double 3e9 and as_bool true, with as_int32 0. A
    // value that fits is truncated toward zero, so -2.7 gives -2.
    w.as_int32 = fits ? static_cast<int32_t>(w.as_double) : 0;
  }
  s.written = w;
  return kGood;
}

// Returns the last accepted write, replaced by each later Write; an invalid index gives a default
// WrittenValue.
WrittenValue AddressSpace::Written(int32_t index) const {
  std::lock_guard lock(values_lock_);
  return ValidIndex(index) ? slots_[static_cast<size_t>(index)].written : WrittenValue{};
}

// Attributes common to all nodes are answered first, type and object attributes are handed off,
// and variable attributes come last.
DataValue AddressSpace::ReadAttribute(const Node& node, uint32_t attribute_id, int64_t now) const {
  DataValue d;
  const auto put = [&d](BuiltinType type, Scalar value) {
    d.has_value = true;
    d.value = Variant::Of(type, std::move(value));
  };
  const bool variable = node.node_class == node_class::kVariable;
  bool writable = false;
  // The lock is released at the end of this block, before ValueOf takes values_lock_ again.
  if (node.variable_index != 0) {
    std::lock_guard lock(values_lock_);
    writable = ValidIndex(node.variable_index) &&
               slots_[static_cast<size_t>(node.variable_index)].writable;
  }
  switch (attribute_id) {
    case attr::kNodeId:
      put(BuiltinType::kNodeId, node.id);
      return d;
    case attr::kNodeClass:
      put(BuiltinType::kInt32, node.node_class);
      return d;
    case attr::kBrowseName:
      put(BuiltinType::kQualifiedName, node.browse_name);
      return d;
    case attr::kDisplayName:
      put(BuiltinType::kLocalizedText, node.display_name);
      return d;
    case attr::kDescription:
      put(BuiltinType::kLocalizedText, LocalizedText{});
      return d;
    case attr::kWriteMask:
    case attr::kUserWriteMask:
      put(BuiltinType::kUInt32, uint32_t{0});
      return d;
    default:
      break;
  }
  if (!variable) return ReadTypeOrObjectAttribute(node, attribute_id);
  switch (attribute_id) {
    case attr::kValue:
      // Slot-backed variables read their slot; any other variable computes its value from now and
      // is stamped with now, so CurrentTime always reads the time of the read.
      if (node.variable_index != 0) return ValueOf(node.variable_index);
      d.has_value = true;
      d.value = node.fixed_value(now);
      d.source_time = now;
      d.server_time = now;
      return d;
    case attr::kDataType:
      put(BuiltinType::kNodeId, node.data_type);
      return d;
    case attr::kValueRank:
      put(BuiltinType::kInt32, node.value_rank);
      return d;
    case attr::kArrayDimensions:
      d.has_value = true;
      d.value = Variant::ArrayOf(BuiltinType::kUInt32, {});
      return d;
    case attr::kAccessLevel:
    case attr::kUserAccessLevel:
      // This gives 0x03 for a writable slot and 0x01 otherwise.
      put(BuiltinType::kByte, static_cast<uint8_t>(kAccessRead | (writable ? kAccessWrite : 0)));
      return d;
    case attr::kMinimumSamplingInterval:
      put(BuiltinType::kDouble, 0.0);
      return d;
    case attr::kHistorizing:
      put(BuiltinType::kBoolean, false);
      return d;
    default:
      d.status = kBadAttributeIdInvalid;
      return d;
  }
}

// EventNotifier is answered only for objects, IsAbstract for any type node, and DataType,
// ValueRank and ArrayDimensions only for variable types. Anything else gets BadAttributeIdInvalid:
// for example, a data type node asked for ValueRank.
DataValue AddressSpace::ReadTypeOrObjectAttribute(const Node& node, uint32_t attribute_id) {
  DataValue d;
  const auto put = [&d](BuiltinType type, Scalar value) {
    d.has_value = true;
    d.value = Variant::Of(type, std::move(value));
  };
  const bool object = node.node_class == node_class::kObject;
  const bool variable_type = node.node_class == node_class::kVariableType;
  if (object && attribute_id == attr::kEventNotifier) {
    put(BuiltinType::kByte, uint8_t{0});
  } else if (!object && attribute_id == attr::kIsAbstract) {
    put(BuiltinType::kBoolean, node.is_abstract);
  } else if (variable_type && attribute_id == attr::kDataType) {
    put(BuiltinType::kNodeId, node.data_type);
  } else if (variable_type && attribute_id == attr::kValueRank) {
    put(BuiltinType::kInt32, node.value_rank);
  } else if (variable_type && attribute_id == attr::kArrayDimensions) {
    d.has_value = true;
    d.value = Variant::ArrayOf(BuiltinType::kUInt32, {});
  } else {
    d.status = kBadAttributeIdInvalid;
  }
  return d;
}

}  // namespace opcua
