// Browse, BrowseNext, TranslateBrowsePathsToNodeIds, RegisterNodes,
// UnregisterNodes, Read and Write.
#include <algorithm>

#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_limits.h"
#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_session.h"
#include "opcua/stack/ua_status.h"

namespace opcua {
namespace {

constexpr int32_t kBrowseForward = 0;
constexpr int32_t kBrowseInverse = 1;
constexpr int32_t kBrowseBoth = 2;
// A reply no client could take: a request that repeats a large node many
// times would otherwise build it whole in memory first.
constexpr size_t kMaxBrowseReplyBytes = 16 * 1024 * 1024;
// What a browse reply holds besides its references: the response header,
// each result's status, continuation point and count, the diagnostics.
constexpr size_t kBrowseReplyMargin = 1024;
constexpr uint32_t kNoRemainingPath = 0xffffffff;
constexpr int32_t kTimestampsSource = 0;
constexpr int32_t kTimestampsServer = 1;
constexpr int32_t kTimestampsNeither = 3;
// Smallest encodings of the request elements, to bound counts early.
constexpr size_t kMinBrowseDescription = 2 + 4 + 2 + 1 + 4 + 4;
constexpr size_t kMinReadValueId = 2 + 4 + 4 + 6;
constexpr size_t kMinWriteValue = 2 + 4 + 4 + 1;
constexpr size_t kMinBrowsePath = 2 + 4;
constexpr size_t kMinNodeId = 2;

bool Matches(const Reference& ref, const BrowseRequest& b) {
  if (b.direction == kBrowseForward && !ref.forward) return false;
  if (b.direction == kBrowseInverse && ref.forward) return false;
  if (b.reference_type.IsNull()) return true;
  return b.include_subtypes ? AddressSpace::IsSubtypeOf(ref.type, b.reference_type)
                            : ref.type == b.reference_type;
}

// A continuation point is needed while the session holds as many as it may:
// the oldest one handed out by an earlier request gives way. Those of this
// request (numbered from first_of_request on) stay; then there is none.
bool MakeRoomForContinuation(Session& s, uint64_t first_of_request) {
  if (s.continuations.size() < kMaxBrowseContinuationPoints) return true;
  auto oldest = s.continuations.end();
  for (auto it = s.continuations.begin(); it != s.continuations.end(); ++it)
    if (it->second.point < first_of_request &&
        (oldest == s.continuations.end() || it->second.point < oldest->second.point))
      oldest = it;
  if (oldest == s.continuations.end()) return false;
  s.continuations.erase(oldest);
  return true;
}

using FoundReference = std::pair<const Reference*, const Node*>;

// The references of a node that the request asks for, its type definition
// among them.
std::vector<FoundReference> MatchingReferences(const AddressSpace& space, const Node& node,
                                               const BrowseRequest& b,
                                               const Reference& type_definition) {
  std::vector<FoundReference> found;
  const auto consider = [&](const Reference& ref) {
    if (!Matches(ref, b)) return;
    const Node* target = space.Find(ref.target);
    if (b.node_class_mask != 0 && target &&
        (static_cast<uint32_t>(target->node_class) & b.node_class_mask) == 0)
      return;
    found.emplace_back(&ref, target);
  };
  for (const Reference& ref : node.references) consider(ref);
  if (!node.type_definition.IsNull()) consider(type_definition);
  return found;
}

void WriteReference(Writer& w, const FoundReference& found) {
  const auto& [ref, target] = found;
  w.WriteNodeId(ref->type);
  w.Boolean(ref->forward);
  w.WriteExpandedNodeId({ref->target, "", 0});
  w.WriteQualifiedName(target ? target->browse_name : QualifiedName{});
  w.WriteLocalizedText(target ? target->display_name : LocalizedText{});
  w.Int32(target ? target->node_class : 0);
  w.WriteExpandedNodeId({target ? target->type_definition : NodeId{}, "", 0});
}

// Encodes references from begin on while they stay within room bytes, and
// at least one, so that every reply gets on; returns where it stopped.
size_t WriteReferences(Writer& w, const std::vector<FoundReference>& found, size_t begin,
                       size_t end, size_t room) {
  for (size_t i = begin; i < end; ++i) {
    const size_t before = w.Size();
    WriteReference(w, found[i]);
    if (w.Size() > room && i > begin) {
      w.Bytes().resize(before);
      return i;
    }
  }
  return end;
}

// One browse result. room: the bytes the whole reply may still take; a
// result that does not fit goes on through a continuation point.
void WriteBrowseResult(Writer& w, const AddressSpace& space, Session& s, BrowseRequest b,
                       uint64_t first_of_request, size_t room) {
  const Node* node = space.Find(b.node);
  if (!node) {
    w.StatusCode(kBadNodeIdUnknown);
    w.ByteString("");
    w.Int32(0);
    return;
  }
  // Kept in the node as its type definition only: one reference less for
  // each of thousands of variables.
  const Reference type_definition{NodeId::Numeric(0, ids::kHasTypeDefinition), true,
                                  node->type_definition};
  const std::vector<FoundReference> found = MatchingReferences(space, *node, b, type_definition);
  uint32_t limit = kMaxReferencesPerBrowseResult;
  if (b.max_references != 0) limit = std::min(limit, b.max_references);
  const size_t begin = std::min(b.offset, found.size());
  Writer refs;
  const size_t end = WriteReferences(refs, found, begin, std::min(found.size(), begin + limit),
                                     room > w.Size() ? room - w.Size() : 0);
  std::string continuation;
  uint32_t status = kGood;
  if (end < found.size()) {
    if (!MakeRoomForContinuation(s, first_of_request)) {
      status = kBadNoContinuationPoints;
    } else {
      b.point = s.next_continuation++;
      Writer cp;
      cp.UInt64(b.point);
      continuation = cp.Take();
      b.offset = end;
      s.continuations[continuation] = b;
    }
  }
  w.StatusCode(status);
  w.ByteString(continuation);
  if (IsBad(status)) {
    w.Int32(0);
    return;
  }
  w.Int32(static_cast<int32_t>(end - begin));
  w.Raw(refs.Bytes());
}

void ApplyTimestamps(DataValue& d, int32_t which) {
  if (which == kTimestampsServer || which == kTimestampsNeither) {
    d.source_time = 0;
    d.source_pico = 0;
  }
  if (which == kTimestampsSource || which == kTimestampsNeither) {
    d.server_time = 0;
    d.server_pico = 0;
  }
}

// The targets of one element of a browse path, from the nodes reached so far.
std::vector<NodeId> FollowElement(const AddressSpace& space, const std::vector<NodeId>& current,
                                  const BrowseRequest& b, const QualifiedName& target) {
  std::vector<NodeId> next;
  for (const NodeId& id : current) {
    for (const Reference& ref : space.Find(id)->references) {
      if (!Matches(ref, b)) continue;
      const Node* n = space.Find(ref.target);
      if (n && n->browse_name == target) next.push_back(ref.target);
    }
  }
  return next;
}

// Reads one browse path and writes its result. After a failing element the
// rest of the path is still read, to reach the next one.
void WriteTranslatedPath(Reader& r, const AddressSpace& space, Writer& w) {
  const NodeId start = r.ReadNodeId();
  const size_t elements = r.ArrayLength(2 + 1 + 1 + 6);
  std::vector<NodeId> current;
  if (space.Find(start)) current.push_back(start);
  uint32_t status = current.empty() ? kBadNodeIdUnknown : kGood;
  if (elements == 0 && !IsBad(status)) status = kBadNothingToDo;
  for (size_t e = 0; e < elements; ++e) {
    BrowseRequest b;
    b.reference_type = r.ReadNodeId();
    b.direction = r.Boolean() ? kBrowseInverse : kBrowseForward;
    b.include_subtypes = r.Boolean();
    const QualifiedName target = r.ReadQualifiedName();
    if (IsBad(status)) continue;
    if (target.name.empty()) {
      status = kBadBrowseNameInvalid;
      continue;
    }
    current = FollowElement(space, current, b, target);
    if (current.empty()) status = kBadNoMatch;
  }
  w.StatusCode(status);
  if (IsBad(status)) {
    w.Int32(0);
    return;
  }
  w.Int32(static_cast<int32_t>(current.size()));
  for (const NodeId& id : current) {
    w.WriteExpandedNodeId({id, "", 0});
    w.UInt32(kNoRemainingPath);
  }
}

}  // namespace

size_t Channel::ReplyRoom() const {
  const size_t largest = LargestReply(peer_limits_, kMaxBrowseReplyBytes);
  return largest > kBrowseReplyMargin ? largest - kBrowseReplyMargin : 0;
}

std::string Channel::Browse(Reader& r, const Now& now, uint32_t handle, Session& s) {
  r.ReadNodeId();  // view
  r.DateTime();
  r.UInt32();
  const uint32_t max_refs = r.UInt32();
  const size_t count = ReadOperationCount(r, kMinBrowseDescription);
  std::vector<BrowseRequest> requests(count);
  for (BrowseRequest& b : requests) {
    b.node = r.ReadNodeId();
    b.direction = r.Int32();
    b.reference_type = r.ReadNodeId();
    b.include_subtypes = r.Boolean();
    b.node_class_mask = r.UInt32();
    r.UInt32();  // result mask: every field is always filled
    b.max_references = max_refs;
  }
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kBrowseResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(static_cast<int32_t>(count));
  const uint64_t first_of_request = s.next_continuation;
  const size_t room = ReplyRoom();
  for (const BrowseRequest& b : requests) {
    if (b.direction < kBrowseForward || b.direction > kBrowseBoth) {
      w.StatusCode(kBadBrowseDirectionInvalid);
      w.ByteString("");
      w.Int32(0);
      continue;
    }
    WriteBrowseResult(w, space_, s, b, first_of_request, room);
    if (w.Size() > kMaxBrowseReplyBytes) throw ServiceError(kBadResponseTooLarge);
  }
  w.Int32(0);
  return w.Take();
}

std::string Channel::BrowseNext(Reader& r, const Now& now, uint32_t handle, Session& s) {
  const bool release = r.Boolean();
  const size_t count = ReadOperationCount(r, 4);
  std::vector<std::string> points(count);
  for (std::string& p : points) p = r.ByteString();
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kBrowseNextResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(static_cast<int32_t>(count));
  const uint64_t first_of_request = s.next_continuation;
  const size_t room = ReplyRoom();
  for (const std::string& p : points) {
    const auto it = s.continuations.find(p);
    if (it == s.continuations.end()) {
      w.StatusCode(kBadContinuationPointInvalid);
      w.ByteString("");
      w.Int32(0);
      continue;
    }
    const BrowseRequest b = it->second;
    s.continuations.erase(it);
    if (release) {
      w.StatusCode(kGood);
      w.ByteString("");
      w.Int32(0);
    } else {
      WriteBrowseResult(w, space_, s, b, first_of_request, room);
    }
  }
  w.Int32(0);
  return w.Take();
}

std::string Channel::Translate(Reader& r, const Now& now, uint32_t handle) {
  const size_t count = ReadOperationCount(r, kMinBrowsePath);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kTranslateBrowsePathsResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(static_cast<int32_t>(count));
  for (size_t i = 0; i < count; ++i) WriteTranslatedPath(r, space_, w);
  w.Int32(0);
  return w.Take();
}

// Every node is reached as fast by its own id as it could be by another:
// registering hands the ids back unchanged and holds nothing.
std::string Channel::RegisterNodes(Reader& r, const Now& now, uint32_t handle) {
  const size_t count = ReadOperationCount(r, kMinNodeId);
  if (count == 0) throw ServiceError(kBadNothingToDo);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kRegisterNodesResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(static_cast<int32_t>(count));
  for (size_t i = 0; i < count; ++i) w.WriteNodeId(r.ReadNodeId());
  return w.Take();
}

std::string Channel::UnregisterNodes(Reader& r, const Now& now, uint32_t handle) {
  const size_t count = ReadOperationCount(r, kMinNodeId);
  if (count == 0) throw ServiceError(kBadNothingToDo);
  for (size_t i = 0; i < count; ++i) r.ReadNodeId();
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kUnregisterNodesResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  return w.Take();
}

std::string Channel::Read(Reader& r, const Now& now, uint32_t handle) {
  const double max_age = r.Double();
  const int32_t timestamps = r.Int32();
  if (max_age < 0) throw ServiceError(kBadMaxAgeInvalid);
  if (timestamps < kTimestampsSource || timestamps > kTimestampsNeither)
    throw ServiceError(kBadTimestampsToReturnInvalid);
  const size_t count = ReadOperationCount(r, kMinReadValueId);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kReadResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(static_cast<int32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const NodeId id = r.ReadNodeId();
    const uint32_t attribute = r.UInt32();
    const std::string range = r.String();
    r.ReadQualifiedName();  // data encoding
    const Node* node = space_.Find(id);
    DataValue d;
    if (!node) {
      d.status = kBadNodeIdUnknown;
    } else if (!range.empty()) {
      d.status = kBadIndexRangeInvalid;
    } else {
      d = space_.ReadAttribute(*node, attribute, now.ua_time);
      if (attribute == attr::kValue) {
        ApplyTimestamps(d, timestamps);
      } else {
        d.source_time = d.server_time = 0;
      }
    }
    w.WriteDataValue(d);
  }
  w.Int32(0);
  return w.Take();
}

std::string Channel::Write(Reader& r, const Now& now, uint32_t handle) {
  const size_t count = ReadOperationCount(r, kMinWriteValue);
  std::vector<uint32_t> results(count, kGood);
  std::vector<std::pair<size_t, int32_t>> written;  // position and variable of each value taken
  for (size_t i = 0; i < count; ++i) {
    const NodeId id = r.ReadNodeId();
    const uint32_t attribute = r.UInt32();
    const std::string range = r.String();
    const DataValue value = r.ReadDataValue();
    const Node* node = space_.Find(id);
    if (!node) {
      results[i] = kBadNodeIdUnknown;
    } else if (attribute != attr::kValue || node->variable_index == 0) {
      results[i] = node->node_class == node_class::kVariable || attribute != attr::kValue
                       ? kBadNotWritable
                       : kBadAttributeIdInvalid;
    } else if (!range.empty()) {
      results[i] = kBadIndexRangeInvalid;
    } else if (!value.has_value) {
      results[i] = kBadTypeMismatch;
    } else {
      results[i] = space_.Write(node->variable_index, value.value);
      if (results[i] == kGood) written.emplace_back(i, node->variable_index);
    }
  }
  // Outside every lock of the server: the callback sets the variable, whose
  // new value comes straight back into the address space, and answers
  // whether the service took the value.
  if (config_.on_write)
    for (const auto& [i, index] : written) results[i] = config_.on_write(index);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kWriteResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(static_cast<int32_t>(count));
  for (uint32_t s : results) w.StatusCode(s);
  w.Int32(0);
  return w.Take();
}

}  // namespace opcua
