// The OPC UA server's own cost, without a socket: one Read of 15,000 values
// (request decoding, reply encoding and chunking), the creation of 15,000
// monitored items in one request, and one publishing cycle of a subscription
// of 15,000 monitored items with 1,000 changed values.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_messages.h"
#include "tests/opcua/stack/ua_requests.h"

namespace {

constexpr int kVariables = 15000;
constexpr int kChangesPerCycle = 1000;

// Drives an opcua::Channel directly with bytes and a hand-set clock. The constructor performs
// Hello, OpenSecureChannel, CreateSession and ActivateSession, and every later request carries the
// session token.
struct Server {
  Server() {
    space.Reserve(kVariables + 3, 3);
    space.AddGroup("zuvudivev", 80000);
    for (int i = 1; i <= kVariables; ++i) {
      space.AddVariable("Variable_" + std::to_string(i), i, opcua::kTypeDouble, 80000, true, true);
      space.SetValue(i, opcua::kTypeDouble, i, i, 0, 1, 1);
      nodes.push_back(opcua::NodeId::String(1, "Variable_" + std::to_string(i)));
    }
    // Channel id 7, which every frame built here and each token renewal must also use.
    channel = std::make_unique<opcua::Channel>(space, config, 7);
    // Hello and OpenSecureChannel are fed in a single Receive call.
    Send(ua_test::HelloFrame() + ua_test::OpenFrame(1));
    token = ua_test::SessionToken(
        Request(opcua::msg::kCreateSessionRequest, ua_test::CreateSessionBody()));
    Request(opcua::msg::kActivateSessionRequest, ua_test::ActivateAnonymousBody());
  }
  std::string Send(const std::string& bytes) {
    std::string out;
    // Replies are appended to out. The clock passed in only moves when a benchmark advances now.
    channel->Receive(bytes, now, out);
    return out;
  }
  // Frames carry the current token_id, so requests framed after a renewal use the new token.
  std::string Frames(uint32_t type, const std::string& body) {
    std::string bytes;
    for (const std::string& f :
         ua_test::MessageFrames(7, token_id, sequence, ++request_id, type, token, 1, body))
      bytes += f;
    return bytes;
  }
  // The channel's security token runs out on the benchmark's clock too.
  void RenewWhenDue() {
    // Renews every 300,000 ms of benchmark clock. The publish benchmark advances 1000 ms per
    // round, so a renewal happens every 300 rounds.
    if (now.mono_ms - renewed_ms < kRenewEveryMs) return;
    Send(ua_test::OpenFrame(++request_id, 1, 7));
    ++token_id;
    renewed_ms = now.mono_ms;
  }
  std::string Request(uint32_t type, const std::string& body) {
    const auto replies = ua_test::ParseReplies(Send(Frames(type, body)));
    // Only the last reply's body is returned, or an empty string when nothing came back.
    return replies.empty() ? std::string() : replies.back().body;
  }

  opcua::AddressSpace space{1};
  opcua::ServerConfig config;
  std::unique_ptr<opcua::Channel> channel;
  std::vector<opcua::NodeId> nodes;
  opcua::NodeId token;
  opcua::Now now{1000, 1};
  uint32_t sequence = 2;
  uint32_t request_id = 1;
  uint32_t token_id = 1;
  // Starts equal to now.mono_ms, so the first renewal falls 300,000 ms into the benchmark clock.
  int64_t renewed_ms = 1000;
  static constexpr int64_t kRenewEveryMs = 300000;
};

void BM_Read15000Values(benchmark::State& state) {
  Server s;
  // Framed once: the same bytes, with the same sequence and request ids, are replayed in every
  // iteration.
  const std::string request = s.Frames(opcua::msg::kReadRequest, ua_test::ReadBody(s.nodes));
  size_t reply_bytes = 0;
  for (auto _ : state) {
    std::string out;
    s.channel->Receive(request, s.now, out);
    reply_bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  // Iteration-invariant rate: 15,000 values per iteration, divided by the time per iteration.
  state.counters["values_per_s"] =
      benchmark::Counter(kVariables, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Read15000Values)->Unit(benchmark::kMillisecond);

// The continuation point of a browse or browse-next reply, empty when the
// result is complete.
std::string ContinuationPoint(const std::string& reply) {
  // Skips the results array length and the first result's status, then returns that result's
  // continuation point. Only the first result is read.
  opcua::Reader r(reply);
  ua_test::SkipResponseHeader(r);
  r.ArrayLength();
  r.StatusCode();
  return r.ByteString();
}

// A browse of the folder of all variables, followed through every
// continuation point.
void BM_Browse15000References(benchmark::State& state) {
  Server s;
  // Node 80000 is the group created by AddGroup, the parent of every variable.
  const std::string browse =
      ua_test::BrowseBody(opcua::NodeId::Numeric(1, static_cast<uint32_t>(80000)));
  int rounds = 0;
  for (auto _ : state) {
    std::string point = ContinuationPoint(s.Request(opcua::msg::kBrowseRequest, browse));
    // Counts the Browse plus each BrowseNext; the count from the last iteration is reported.
    rounds = 1;
    while (!point.empty()) {
      point = ContinuationPoint(
          s.Request(opcua::msg::kBrowseNextRequest, ua_test::BrowseNextBody(point)));
      ++rounds;
    }
  }
  state.counters["requests"] = rounds;
}
BENCHMARK(BM_Browse15000References)->Unit(benchmark::kMillisecond);

std::string CreateItemsBody(uint32_t subscription, const std::vector<opcua::NodeId>& nodes) {
  opcua::Writer w;
  w.UInt32(subscription);
  w.Int32(2);
  w.Int32(static_cast<int32_t>(nodes.size()));
  uint32_t handle = 0;
  for (const opcua::NodeId& n : nodes) {
    w.WriteNodeId(n);
    w.UInt32(13);
    w.NullString();
    w.WriteQualifiedName({});
    w.Int32(2);
    // Client handles run from 1 to nodes.size() in request order.
    w.UInt32(++handle);
    w.Double(0);
    w.WriteExtensionObject({});
    w.UInt32(1);
    w.Boolean(true);
  }
  return w.Take();
}

uint32_t CreateSubscription(Server& s) {
  opcua::Writer sub;
  // Publishing interval 100 ms, lifetime count 1000, keep-alive count 10, no notification limit,
  // publishing enabled, priority 0.
  sub.Double(100);
  sub.UInt32(1000);
  sub.UInt32(10);
  sub.UInt32(0);
  sub.Boolean(true);
  sub.Byte(0);
  const std::string created = s.Request(opcua::msg::kCreateSubscriptionRequest, sub.Take());
  opcua::Reader r(created);
  // Walks the response header field by field (timestamp, request handle, service result,
  // diagnostics, string table, additional header) to reach the subscription id.
  r.DateTime();
  r.UInt32();
  r.StatusCode();
  r.SkipDiagnosticInfo();
  r.ArrayLength();
  r.ReadExtensionObject();
  return r.UInt32();
}

// One CreateMonitoredItems request for every variable, in a subscription of
// its own that is deleted again between rounds (untimed).
void BM_Create15000MonitoredItems(benchmark::State& state) {
  Server s;
  for (auto _ : state) {
    // Creating the subscription and framing the request stay outside the measurement.
    state.PauseTiming();
    const uint32_t id = CreateSubscription(s);
    const std::string request =
        s.Frames(opcua::msg::kCreateMonitoredItemsRequest, CreateItemsBody(id, s.nodes));
    state.ResumeTiming();
    std::string out;
    s.channel->Receive(request, s.now, out);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    opcua::Writer remove;
    remove.Int32(1);
    remove.UInt32(id);
    // Deleting the subscription keeps items from piling up across rounds.
    s.Request(opcua::msg::kDeleteSubscriptionsRequest, remove.Take());
    state.ResumeTiming();
  }
  state.counters["items_per_s"] =
      benchmark::Counter(kVariables, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Create15000MonitoredItems)->Unit(benchmark::kMillisecond);

void BM_PublishCycle1000Of15000Changed(benchmark::State& state) {
  Server s;
  const uint32_t id = CreateSubscription(s);
  s.Request(opcua::msg::kCreateMonitoredItemsRequest, CreateItemsBody(id, s.nodes));
  opcua::Writer publish;
  publish.Int32(0);
  const std::string publish_body = publish.Take();
  // The first cycle reports every initial value.
  s.Send(s.Frames(opcua::msg::kPublishRequest, publish_body));
  // Advances the clock past the 100 ms publishing interval so the tick below publishes.
  s.now.mono_ms += 1000;
  std::string first;
  // The initial values are published here and discarded, outside the timing.
  s.channel->Tick(s.now, first);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Renewal comes before framing, so this round's publish request carries the current token id.
    s.RenewWhenDue();
    const std::string request = s.Frames(opcua::msg::kPublishRequest, publish_body);
    std::string sink;
    // Queues one publish request per round for the timed tick to answer.
    s.channel->Receive(request, s.now, sink);
    ++round;
    for (int k = 0; k < kChangesPerCycle; ++k) {
      // Round r changes 1000 consecutive variables starting at 1 + (1000 × r mod 15000). For
      // example, round 1 covers variables 1001..2000, and the range wraps back to variable 1 every
      // 15 rounds.
      const int index = 1 + (round * kChangesPerCycle + k) % kVariables;
      s.space.SetValue(index, opcua::kTypeDouble, 0, round, 0, 2, 2);
    }
    // One second passes per round, well past the subscription's interval.
    s.now.mono_ms += 1000;
    state.ResumeTiming();
    std::string out;
    // Only this tick, which collects and encodes the changes, is timed.
    s.channel->Tick(s.now, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PublishCycle1000Of15000Changed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
