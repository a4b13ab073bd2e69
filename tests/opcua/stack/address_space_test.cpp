// The address space as a client finds it: what counts as a change of a
// value, the standard type nodes, browse continuation points and node
// registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_limits.h"
#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_status.h"
#include "tests/opcua/stack/ua_requests.h"

namespace ua_test {
namespace {

using opcua::NodeId;
using opcua::Reader;

constexpr uint32_t kGroup = 80000;
constexpr int kVariables = 40;

// One activated anonymous session on a channel over a space of Double
// variables "V1".."V40" (or as many as asked) in one folder; the client
// says the hello given.
class Client {
 public:
  // Builds the space: a folder numbered kGroup, then the variables V1..Vn at indices 1..n, each
  // Double and with both flags true. It then gives a channel the hello and the open request,
  // creates a session, keeps the second NodeId of the reply as the token sent with each later
  // request, and activates anonymously.
  explicit Client(int variables = kVariables, const std::string& hello = HelloFrame()) {
    space.Reserve(variables + 1, 1);
    space.AddGroup("zuvudivev", kGroup);
    for (int i = 1; i <= variables; ++i)
      space.AddVariable("V" + std::to_string(i), i, opcua::kTypeDouble, kGroup, true, true);
    channel = std::make_unique<opcua::Channel>(space, config_, 7);
    std::string out;
    channel->Receive(hello + OpenFrame(1), now_, out);
    Reader r(Call(opcua::msg::kCreateSessionRequest, CreateSessionBody()));
    r.ReadNodeId();
    token_ = r.ReadNodeId();
    Call(opcua::msg::kActivateSessionRequest, ActivateAnonymousBody());
  }

  // The reply's type id and its body after the response header; the
  // header's status in *status.
  Reader Call(uint32_t type, const std::string& body, uint32_t* reply_type = nullptr,
              uint32_t* status = nullptr) {
    std::string bytes;
    for (const std::string& f :
         MessageFrames(7, 1, sequence_, ++request_id_, type, token_, 42, body))
      bytes += f;
    std::string out;
    channel->Receive(bytes, now_, out);
    const std::vector<Reply> replies = ParseReplies(out);
    // With no reply, last_ is a default Reply, and the returned Reader has an empty body.
    last_ = replies.empty() ? Reply{} : replies.back();
    if (reply_type) *reply_type = last_.type_id;
    Reader r(last_.body);
    const uint32_t header_status = SkipResponseHeader(r);
    if (status) *status = header_status;
    return r;
  }

  // Status and continuation point of each result of a Browse or BrowseNext.
  struct Result {
    uint32_t status;
    std::string point;
    std::vector<std::string> names;
  };
  std::vector<Result> BrowseResults(uint32_t type, const std::string& body) {
    Reader r = Call(type, body);
    // For each result: status, continuation point, then the references. Of each reference only the
    // browse name is kept; the other fields are read past to reach the next one.
    std::vector<Result> results(r.ArrayLength());
    for (Result& res : results) {
      res.status = r.StatusCode();
      res.point = r.ByteString();
      for (size_t n = r.ArrayLength(); n > 0; --n) {
        r.ReadNodeId();
        r.Boolean();
        r.ReadExpandedNodeId();
        res.names.push_back(r.ReadQualifiedName().name);
        r.ReadLocalizedText();
        r.Int32();
        r.ReadExpandedNodeId();
      }
    }
    return results;
  }
  Result Browse(const NodeId& node, uint32_t max_references) {
    // Browses one node; max_references 0 sets no limit, as the large-folder tests show.
    return BrowseResults(opcua::msg::kBrowseRequest, BrowseBody(node, max_references)).at(0);
  }
  Result BrowseNext(const std::string& point, bool release = false) {
    return BrowseResults(opcua::msg::kBrowseNextRequest, BrowseNextBody(point, release)).at(0);
  }

  opcua::DataValue ReadOne(const NodeId& node, uint32_t attribute) {
    Reader r = Call(opcua::msg::kReadRequest, ReadBody({node}, attribute));
    EXPECT_EQ(r.ArrayLength(), 1u);
    return r.ReadDataValue();
  }

  opcua::AddressSpace space{1};
  std::unique_ptr<opcua::Channel> channel;

 private:
  opcua::ServerConfig config_;
  opcua::Now now_{1000, 5};
  NodeId token_;
  uint32_t sequence_ = 2;
  uint32_t request_id_ = 1;
  Reply last_;
};

// Serial is the counter that moves only on a change of value or status, checked step by step
// against the table.
TEST(UaAddressSpace, OnlyANewValueOrStatusIsAChange) {
  opcua::AddressSpace space(1);
  space.Reserve(3, 1);
  space.AddGroup("g", kGroup);
  space.AddVariable("Level", 1, opcua::kTypeDouble, kGroup, true, true);
  space.AddVariable("Pump", 2, opcua::kTypeBoolean, kGroup, true, true);
  struct Step {
    const char* what;
    int32_t index;
    bool quality_only;
    double value;
    uint32_t quality;
    bool change;
  };
  // Steps run in order, each building on the value the one before left.
  const Step steps[] = {
      {"first value", 1, false, 2.5, 0, true},
      {"the same value again", 1, false, 2.5, 0, false},
      {"another value", 1, false, 3, 0, true},
      {"the same value, now bad", 1, false, 3, 0x80000000, true},
      {"bad again, as a status alone", 1, true, 0, 0x80000000, false},
      {"good again", 1, false, 3, 0, true},
      {"a Boolean on", 2, false, 1, 0, true},
      {"on again, from another number", 2, false, 5, 0, false},
      {"off", 2, false, 0, 0, true},
  };
  int64_t time = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // One more than before means a change; the same number means none.
    const uint64_t before = space.Serial(s.index);
    ++time;
    if (s.quality_only) {
      space.SetQuality(s.index, s.quality, time, time);
    } else {
      // Every value, the Boolean Pump's included, is given as a Double. Pump's 1 then 5 is no
      // change, since both read as on; 0 is a change.
      space.SetValue(s.index, opcua::kTypeDouble, 0, s.value, s.quality, time, time);
    }
    EXPECT_EQ(space.Serial(s.index), before + (s.change ? 1 : 0));
    // The time stamps follow every call, a change or not.
    EXPECT_EQ(space.ValueOf(s.index).source_time, time);
  }
}

// A value that is no number is never Good, whatever status it comes with;
// a client's write of one is refused and changes nothing.
TEST(UaAddressSpace, NoNumberIsShownOrTakenAsGood) {
  opcua::AddressSpace space(1);
  space.Reserve(2, 1);
  space.AddGroup("g", kGroup);
  space.AddVariable("Level", 1, opcua::kTypeDouble, kGroup, true, true);
  const double no_numbers[] = {
      std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // Each round starts from a Good 1.5. The non-number then turns the status BadOutOfRange even
  // though it came with kGood, and a client's write of it is refused.
  for (const double v : no_numbers) {
    space.SetValue(1, opcua::kTypeDouble, 0, 1.5, opcua::kGood, 1, 1);
    space.SetValue(1, opcua::kTypeDouble, 0, v, opcua::kGood, 2, 2);
    EXPECT_EQ(space.ValueOf(1).status, opcua::kBadOutOfRange) << v;
    EXPECT_EQ(space.Write(1, opcua::Variant::Of(opcua::BuiltinType::kDouble, v)),
              opcua::kBadOutOfRange)
        << v;
  }
  // The largest finite double is accepted, and Written holds it exactly.
  EXPECT_EQ(space.Write(1, opcua::Variant::Of(opcua::BuiltinType::kDouble,
                                              std::numeric_limits<double>::max())),
            opcua::kGood);
  EXPECT_EQ(space.Written(1).as_double, std::numeric_limits<double>::max());
}

// Reads the browse name, node class and IsAbstract of each type node. EventNotifier and, for a
// variable, IsAbstract are attributes those nodes do not have.
TEST(UaAddressSpace, TypeNodesNameTheTypesOfEveryNode) {
  Client c;
  // A variable's data type and type definition, and the supertypes.
  EXPECT_EQ(c.ReadOne(NodeId::String(1, "V1"), opcua::attr::kDataType).value.values.at(0),
            opcua::Scalar(NodeId::Numeric(0, opcua::ids::kDouble)));
  struct Case {
    uint32_t id;
    const char* name;
    int32_t node_class;
    bool is_abstract;
  };
  const Case cases[] = {
      {opcua::ids::kDouble, "Double", opcua::node_class::kDataType, false},
      {opcua::ids::kNumber, "Number", opcua::node_class::kDataType, true},
      {opcua::ids::kBoolean, "Boolean", opcua::node_class::kDataType, false},
      {opcua::ids::kBaseDataType, "BaseDataType", opcua::node_class::kDataType, true},
      {opcua::ids::kUtcTime, "UtcTime", opcua::node_class::kDataType, false},
      {opcua::ids::kServerState, "ServerState", opcua::node_class::kDataType, false},
      {opcua::ids::kFolderType, "FolderType", opcua::node_class::kObjectType, false},
      {opcua::ids::kBaseDataVariableType, "BaseDataVariableType", opcua::node_class::kVariableType,
       false},
      {opcua::ids::kBaseVariableType, "BaseVariableType", opcua::node_class::kVariableType, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const NodeId id = NodeId::Numeric(0, t.id);
    const auto name = c.ReadOne(id, opcua::attr::kBrowseName).value.values.at(0);
    EXPECT_EQ(std::get<opcua::QualifiedName>(name).name, t.name);
    EXPECT_EQ(c.ReadOne(id, opcua::attr::kNodeClass).value.values.at(0),
              opcua::Scalar(t.node_class));
    EXPECT_EQ(c.ReadOne(id, opcua::attr::kIsAbstract).value.values.at(0),
              opcua::Scalar(t.is_abstract));
    EXPECT_EQ(c.ReadOne(id, opcua::attr::kEventNotifier).status, opcua::kBadAttributeIdInvalid);
  }
  EXPECT_EQ(c.ReadOne(NodeId::String(1, "V1"), opcua::attr::kIsAbstract).status,
            opcua::kBadAttributeIdInvalid);

  // Browsed: the folders of the types, the supertypes, and each node's type
  // definition as a reference of its own.
  EXPECT_EQ(c.Browse(NodeId::Numeric(0, opcua::ids::kTypesFolder), 0).names,
            (std::vector<std::string>{"ObjectTypes", "VariableTypes", "DataTypes"}));
  // The subtypes of Number, in the order the server lists them.
  EXPECT_EQ(c.Browse(NodeId::Numeric(0, opcua::ids::kNumber), 0).names,
            (std::vector<std::string>{"Double", "UInteger"}));
  // A Browse request body written by hand in OPC UA order. First the view: null id, time 0,
  // version 0. Then the maximum of references per node, 0, and a count of two nodes to browse.
  opcua::Writer up;
  up.WriteNodeId({});
  up.DateTime(0);
  up.UInt32(0);
  up.UInt32(0);
  up.Int32(2);
  for (const auto& [node, reference] :
       {std::pair{NodeId::Numeric(0, opcua::ids::kDouble), opcua::ids::kHasSubtype},
        std::pair{NodeId::String(1, "V1"), opcua::ids::kHasTypeDefinition}}) {
    // For each node: its id, the direction, the reference type, whether subtypes are included,
    // then the node class mask and result mask.
    up.WriteNodeId(node);
    up.Int32(reference == opcua::ids::kHasSubtype ? 1 : 0);  // inverse for the supertype
    up.WriteNodeId(NodeId::Numeric(0, reference));
    up.Boolean(false);
    up.UInt32(0);
    up.UInt32(63);
  }
  const auto results = c.BrowseResults(opcua::msg::kBrowseRequest, up.Take());
  ASSERT_EQ(results.size(), 2u);
  // Double's supertype is Number, found by following HasSubtype inverse. V1's type definition,
  // found by following HasTypeDefinition forward, is BaseDataVariableType.
  EXPECT_EQ(results[0].names, std::vector<std::string>{"Number"});
  EXPECT_EQ(results[1].names, std::vector<std::string>{"BaseDataVariableType"});
}

TEST(UaAddressSpace, ContinuationPointsAreFreedWhenUsedOrNeeded) {
  Client c;
  const NodeId folder = NodeId::Numeric(1, kGroup);
  // Browses never followed up: each one still gets its point, the oldest
  // giving way.
  std::vector<std::string> points;
  // 40 browses with max 1 leave 40 points open in a session that holds fewer. Each browse still
  // gets a point because the oldest are dropped to make room.
  for (int i = 0; i < 40; ++i) {
    const Client::Result r = c.Browse(folder, 1);
    ASSERT_EQ(r.status, opcua::kGood) << "browse " << i;
    ASSERT_FALSE(r.point.empty()) << "browse " << i;
    points.push_back(r.point);
  }
  // The first point was dropped long ago; the newest still works and gives the next name, V2.
  EXPECT_EQ(c.BrowseNext(points.front()).status, opcua::kBadContinuationPointInvalid);
  Client::Result next = c.BrowseNext(points.back());
  EXPECT_EQ(next.status, opcua::kGood);
  EXPECT_EQ(next.names, std::vector<std::string>{"V2"});
  // A point used is gone; its successor and a released one as well.
  EXPECT_EQ(c.BrowseNext(points.back()).status, opcua::kBadContinuationPointInvalid);
  // Release hands the point back; the reply is Good, and the point can no longer be used.
  EXPECT_EQ(c.BrowseNext(next.point, /*release=*/true).status, opcua::kGood);
  EXPECT_EQ(c.BrowseNext(next.point).status, opcua::kBadContinuationPointInvalid);

  // A folder followed to its end over many more steps than there are points.
  Client::Result step = c.Browse(folder, 1);
  int steps = 1;
  while (!step.point.empty()) {
    step = c.BrowseNext(step.point);
    ASSERT_EQ(step.status, opcua::kGood) << "step " << steps;
    ++steps;
  }
  // One Browse plus 39 BrowseNext steps, each returning one name, cover 40 variables. The walk
  // needs far more steps than the session holds points, because each step's point replaces the one
  // just used.
  EXPECT_EQ(steps, kVariables);
}

TEST(UaAddressSpace, OneRequestCannotHoldMorePointsThanTheSessionMay) {
  Client c;
  opcua::Writer w;
  w.WriteNodeId({});
  w.DateTime(0);
  w.UInt32(0);
  // Max 1 reference per node, then 17 descriptions of the folder, each forward over hierarchical
  // references with subtypes.
  w.UInt32(1);
  constexpr int kNodes = 17;
  w.Int32(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    w.WriteNodeId(NodeId::Numeric(1, kGroup));
    w.Int32(0);
    w.WriteNodeId(NodeId::Numeric(0, opcua::ids::kHierarchical));
    w.Boolean(true);
    w.UInt32(0);
    w.UInt32(63);
  }
  const auto results = c.BrowseResults(opcua::msg::kBrowseRequest, w.Take());
  ASSERT_EQ(results.size(), static_cast<size_t>(kNodes));
  for (int i = 0; i < kNodes - 1; ++i) EXPECT_EQ(results[i].status, opcua::kGood) << i;
  // The first 16 take every point the session allows, so the 17th gets none.
  EXPECT_EQ(results.back().status, opcua::kBadNoContinuationPoints);
  // The next request may take them over.
  EXPECT_EQ(c.Browse(NodeId::Numeric(1, kGroup), 1).status, opcua::kGood);
}

// Without a limit of the client's a folder of every variable of the largest
// project comes in one reply; a limit of the client's, or a message size it
// cannot take, still hands out continuation points, and the folder comes
// whole over them.
TEST(UaAddressSpace, BrowseWithoutALimitAnswersALargeFolderInOneReply) {
  // For each case, the names are gathered over every continuation point and must come to all
  // 15000, from V1 to V15000 in order.
  constexpr int kLarge = 15000;
  struct Case {
    const char* what;
    std::string hello;
    uint32_t max_references;
    bool one_reply;
  };
  const Case cases[] = {
      {"no limit", HelloFrame(), 0, true},
      {"the client's limit", HelloFrame(), 1000, false},
      {"a message of 64 KiB at most", HelloFrame("opc.tcp://localhost:4840", kTestBuffer, 65536), 0,
       false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Client c(kLarge, t.hello);
    Client::Result r = c.Browse(NodeId::Numeric(1, kGroup), t.max_references);
    ASSERT_EQ(r.status, opcua::kGood);
    EXPECT_EQ(r.point.empty(), t.one_reply);
    std::vector<std::string> names = r.names;
    if (t.max_references != 0) {
      // The first reply holds exactly as many names as the client asked for.
      EXPECT_EQ(r.names.size(), t.max_references);
    }
    while (!r.point.empty()) {
      r = c.BrowseNext(r.point);
      ASSERT_EQ(r.status, opcua::kGood);
      names.insert(names.end(), r.names.begin(), r.names.end());
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(kLarge));
    EXPECT_EQ(names.front(), "V1");
    EXPECT_EQ(names[kLarge - 1], "V15000");
  }
}

// What a client reads of the Server object when it connects: each readable
// Good, the limits those the services enforce, and reached by browsing.
TEST(UaAddressSpace, ServerCapabilitiesHoldTheEnforcedLimits) {
  Client c;
  using opcua::BuiltinType;
  using opcua::Scalar;
  const auto ns0 = [](uint32_t id) { return NodeId::Numeric(0, id); };
  const uint32_t operations = opcua::kMaxOperationsPerRequest;
  // Each id with the exact Scalar it must read, width included: uint16 16 is not uint32 16. The
  // operation limits all equal kMaxOperationsPerRequest.
  const std::pair<uint32_t, Scalar> values[] = {
      {2735, uint16_t{16}},  // MaxBrowseContinuationPoints
      {2736, uint16_t{0}},
      {2737, uint16_t{0}},
      {11705, operations},  // MaxNodesPerRead
      {11707, operations},
      {11710, operations},
      {11711, operations},
      {11712, operations},
      {11714, operations},  // MaxMonitoredItemsPerCall
      {12165, uint32_t{0}},
      {12166, uint32_t{0}},
      {12167, uint32_t{0}},
      {12168, uint32_t{0}},
      {11709, uint32_t{0}},
      {11713, uint32_t{0}},
      {11702, uint32_t{0}},
      {11703, uint32_t{0}},
      {12911, uint32_t{0}},
      {2272, 0.0},           // MinSupportedSampleRate
      {2267, uint8_t{255}},  // ServiceLevel
      {2994, false},
      {3709, int32_t{0}},
      {2992, uint32_t{0}},
      {2265, std::string("1")},
      {2261, std::string("brovane OPC UA server")},
  };
  for (const auto& [id, expected] : values) {
    SCOPED_TRACE(id);
    const opcua::DataValue d = c.ReadOne(ns0(id), opcua::attr::kValue);
    EXPECT_EQ(d.status, opcua::kGood);
    ASSERT_EQ(d.value.values.size(), 1u);
    EXPECT_EQ(d.value.values[0], expected);
  }
  // These three read as arrays, not scalars.
  for (const uint32_t array : {2269u, 2271u, 3704u}) {
    const opcua::DataValue d = c.ReadOne(ns0(array), opcua::attr::kValue);
    EXPECT_EQ(d.status, opcua::kGood) << array;
    EXPECT_TRUE(d.value.is_array) << array;
  }
  EXPECT_EQ(std::get<std::string>(c.ReadOne(ns0(2269), opcua::attr::kValue).value.values.at(0)),
            "http://opcfoundation.org/UA-Profile/Server/NanoEmbeddedDevice2017");
  // Read as a structure wrapped in an ExtensionObject.
  EXPECT_EQ(c.ReadOne(ns0(2260), opcua::attr::kValue).value.type, BuiltinType::kExtensionObject);

  // The Server object's children, in this order.
  EXPECT_EQ(c.Browse(ns0(opcua::ids::kServer), 0).names,
            (std::vector<std::string>{"ServerArray", "NamespaceArray", "ServerStatus",
                                      "ServiceLevel", "Auditing", "ServerCapabilities",
                                      "ServerRedundancy", "VendorServerInfo"}));
  // Twelve limits, starting with MaxNodesPerRead.
  const std::vector<std::string> limits = c.Browse(ns0(11704), 0).names;
  EXPECT_EQ(limits.size(), 12u);
  EXPECT_EQ(limits.front(), "MaxNodesPerRead");
  const std::vector<std::string> capabilities = c.Browse(ns0(2268), 0).names;
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "MaxBrowseContinuationPoints"),
            capabilities.end());
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "OperationLimits"),
            capabilities.end());
}

TEST(UaAddressSpace, RegisterNodesHandsTheIdsBack) {
  Client c;
  const std::vector<NodeId> nodes = {NodeId::String(1, "V3"), NodeId::Numeric(0, 2258)};
  opcua::Writer w;
  // A body that is only an array of node ids; both services use it.
  w.Int32(static_cast<int32_t>(nodes.size()));
  for (const NodeId& n : nodes) w.WriteNodeId(n);
  const std::string body = w.Take();
  uint32_t type = 0;
  Reader r = c.Call(opcua::msg::kRegisterNodesRequest, body, &type);
  EXPECT_EQ(type, opcua::msg::kRegisterNodesResponse);
  ASSERT_EQ(r.ArrayLength(), nodes.size());
  // The ids come back unchanged and in order.
  for (const NodeId& n : nodes) EXPECT_EQ(r.ReadNodeId(), n);

  uint32_t status = 0;
  c.Call(opcua::msg::kUnregisterNodesRequest, body, &type, &status);
  EXPECT_EQ(type, opcua::msg::kUnregisterNodesResponse);
  EXPECT_EQ(status, opcua::kGood);

  opcua::Writer none;
  none.Int32(0);
  for (uint32_t request :
       {opcua::msg::kRegisterNodesRequest, opcua::msg::kUnregisterNodesRequest}) {
    // An empty list is a fault for both services, not an empty Good reply.
    c.Call(request, none.Bytes(), &type, &status);
    EXPECT_EQ(type, opcua::msg::kServiceFault);
    EXPECT_EQ(status, opcua::kBadNothingToDo);
  }
}

}  // namespace
}  // namespace ua_test
