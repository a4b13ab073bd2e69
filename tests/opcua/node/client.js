// An OPC UA client for the server's tests. Loading the client takes
// seconds, so one run takes a list of steps, each in a session of its own,
// and prints one JSON line of findings per step. Usage:
//   node client.js <endpoint url> '[{"do":"read",...},...]'

"use strict";
const fs = require("fs");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, BrowseDirection,
  DataType, UserTokenType, TimestampsToReturn, ClientSubscription, ClientMonitoredItem,
  DataChangeFilter, AggregateFilter, MonitoringMode,
} = require("node-opcua");

const [url, json] = process.argv.slice(2);
const steps = JSON.parse(json);
let options = {};

function identity() {
  if (options.user === undefined) return { type: UserTokenType.Anonymous };
  return { type: UserTokenType.UserName, userName: options.user, password: options.password };
}

async function withSession(body) {
  const client = OPCUAClient.create({
    applicationName: "brovane-test",
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: options.retry ? 20 : 0, initialDelay: 50, maxDelay: 200 },
    keepSessionAlive: false,
  });
  await client.connect(url);
  try {
    const session = await client.createSession(identity());
    try {
      return await body(session, client);
    } finally {
      await session.close();
    }
  } finally {
    await client.disconnect();
  }
}

function plainValue(dv) {
  return {
    status: dv.statusCode.name,
    value: dv.value && dv.value.value !== undefined ? dv.value.value : null,
    dataType: dv.value ? DataType[dv.value.dataType] : null,
    source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null,
    server: dv.serverTimestamp ? dv.serverTimestamp.getTime() : null,
  };
}

const scenarios = {
  // Follows every continuation point of a browse of one node; "max" is the
  // client's limit of references per node (0: none; node-opcua's own
  // default when absent).
  async browse(session) {
    if (options.max !== undefined) session.requestedMaxReferencesPerNode = options.max;
    let result = await session.browse({
      nodeId: options.node, browseDirection: BrowseDirection.Forward,
      referenceTypeId: "HierarchicalReferences", includeSubtypes: true, nodeClassMask: 0,
      resultMask: 63,
    });
    const names = result.references.map((r) => r.browseName.name);
    let continuations = 0;
    while (result.continuationPoint && result.continuationPoint.length > 0) {
      continuations++;
      result = await session.browseNext(result.continuationPoint, false);
      if (result.statusCode.name !== "Good") throw new Error(result.statusCode.name);
      names.push(...result.references.map((r) => r.browseName.name));
    }
    return { status: result.statusCode.name, names, continuations };
  },
  async read(session) {
    const nodes = options.nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
    const values = await session.read(nodes, 0);
    return { values: values.map(plainValue) };
  },
  // The values of standard nodes (numeric ids of namespace 0) as read.
  async standard(session) {
    const values = await session.read(options.ids.map((id) => ({ nodeId: `ns=0;i=${id}`,
      attributeId: AttributeIds.Value })));
    const out = {};
    options.ids.forEach((id, k) => {
      const v = plainValue(values[k]);
      out[id] = { status: v.status, value: Array.isArray(v.value) || ArrayBuffer.isView(v.value)
        ? Array.from(v.value) : v.value };
    });
    return out;
  },
  // The discovery URLs the server gives of itself.
  async discovery(session, client) {
    const servers = await client.findServers();
    const endpoints = await client.getEndpoints();
    return { servers: servers.map((s) => s.discoveryUrls),
      endpoints: endpoints.map((e) => e.server.discoveryUrls) };
  },
  async attributes(session) {
    const ids = ["NodeClass", "BrowseName", "DisplayName", "DataType", "AccessLevel",
      "UserAccessLevel", "ValueRank", "Historizing"];
    const values = await session.read(ids.map((a) => ({ nodeId: options.node,
      attributeId: AttributeIds[a] })));
    const out = {};
    ids.forEach((a, i) => { out[a] = String(values[i].value.value); });
    return out;
  },
  // What a generic client shows of a node's types: the names of its type
  // definition and of its data type with the data type's supertypes, and
  // the folders of the types.
  async typeNames(session) {
    const name = async (nodeId) => (await session.read({ nodeId,
      attributeId: AttributeIds.BrowseName })).value.value.name;
    const related = async (nodeId, referenceTypeId, browseDirection) => (await session.browse({
      nodeId, browseDirection, referenceTypeId, includeSubtypes: true, nodeClassMask: 0,
      resultMask: 63 })).references;
    const definition = await related(options.node, "HasTypeDefinition", BrowseDirection.Forward);
    const dataTypes = [];
    const read = await session.read({ nodeId: options.node, attributeId: AttributeIds.DataType });
    const variable = read.statusCode.name === "Good";
    let type = variable ? read.value.value : null;
    while (type) {
      dataTypes.push(await name(type));
      const up = await related(type, "HasSubtype", BrowseDirection.Inverse);
      type = up.length > 0 ? up[0].nodeId : null;
    }
    const folders = await related("ns=0;i=86", "Organizes", BrowseDirection.Forward);
    return {
      typeDefinition: definition.length > 0 ? await name(definition[0].nodeId) : null,
      dataTypes, typeFolders: folders.map((r) => r.browseName.name),
      builtIn: variable ? DataType[await session.getBuiltInDataType(options.node)] : null,
    };
  },
  // The server's clock and state, read twice a second and a bit apart.
  async clock(session) {
    const nodes = ["ns=0;i=2258", "ns=0;i=2257", "ns=0;i=2259", "ns=0;i=2256"].map(
      (nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
    const once = async () => {
      const [current, start, state, status] = await session.read(nodes);
      return { current: current.value.value.getTime(), start: start.value.value.getTime(),
        state: state.value.value, statusCurrent: status.value.value.currentTime.getTime(),
        statusStart: status.value.value.startTime.getTime(),
        product: status.value.value.buildInfo.productName };
    };
    const first = await once();
    await new Promise((resolve) => setTimeout(resolve, 1100));
    return { first, second: await once() };
  },
  async server(session) {
    const ns = await session.readNamespaceArray();
    const state = await session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value });
    const status = await session.read({ nodeId: "ns=0;i=2256", attributeId: AttributeIds.Value });
    const servers = await session.read({ nodeId: "ns=0;i=2254", attributeId: AttributeIds.Value });
    const path = await session.translateBrowsePath({
      startingNode: "ns=0;i=85",
      relativePath: { elements: [{ referenceTypeId: "ns=0;i=33", isInverse: false,
        includeSubtypes: true, targetName: { namespaceIndex: 0, name: "Server" } }] },
    });
    return {
      namespaces: ns, state: state.value.value, statusState: status.value.value.state,
      servers: servers.value.value, serverPath: path.targets[0].targetId.toString(),
    };
  },
  async write(session) {
    const dataType = options.type === "Boolean" ? DataType.Boolean : DataType.Double;
    // JSON has no NaN or infinities: a Double given as a text is its number.
    const value = typeof options.value === "string" ? Number(options.value) : options.value;
    const status = await session.write({
      nodeId: options.node, attributeId: AttributeIds.Value,
      value: { value: { dataType, value } },
    });
    return { status: status.name };
  },
  async login() {
    return { status: "Good" };
  },
  // Waits for the first value, then signals through a file and waits for the
  // value that follows; reports the time between the two.
  async subscribe(session) {
    const sub = ClientSubscription.create(session, {
      requestedPublishingInterval: options.interval, requestedLifetimeCount: 100,
      requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true,
      priority: 1,
    });
    const item = ClientMonitoredItem.create(sub, { nodeId: options.node,
      attributeId: AttributeIds.Value }, { samplingInterval: 0, queueSize: 1, discardOldest: true },
    TimestampsToReturn.Both);
    const seen = [];
    let signalled = 0;
    // The first value may take seconds on a busy machine; the latency is
    // measured from it, so the time-out only ends a run that hangs.
    const done = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no change seen")), 25000);
      item.on("changed", (dv) => {
        seen.push(dv.value.value);
        if (seen.length === 1) {
          signalled = Date.now();
          fs.writeFileSync(options.signal, "subscribed");
        } else {
          clearTimeout(timer);
          resolve(Date.now() - signalled);
        }
      });
    });
    const latency = await done;
    const revised = sub.publishingInterval;
    await sub.terminate();
    return { values: seen, latency, revised };
  },
};

// Creates one monitored item per entry of "items" (a node and, when given,
// a data-change filter's trigger, deadband type and value, or "aggregate"
// for an aggregate filter) in one request; reports each item's status.
scenarios.filters = async (session) => {
  const sub = await session.createSubscription({ requestedPublishingInterval: 100,
    requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
    publishingEnabled: true, priority: 1 });
  const filterOf = (item) => {
    if (item.aggregate) return new AggregateFilter({ aggregateType: "ns=0;i=2342",
      processingInterval: 1000 });
    if (item.deadband === undefined) return null;
    return new DataChangeFilter({ trigger: item.trigger, deadbandType: item.deadband,
      deadbandValue: item.value });
  };
  const response = await session.createMonitoredItems({
    subscriptionId: sub.subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
    itemsToCreate: options.items.map((item, k) => ({
      itemToMonitor: { nodeId: item.node, attributeId: AttributeIds.Value },
      monitoringMode: MonitoringMode.Reporting,
      requestedParameters: { clientHandle: k + 1, samplingInterval: 0, queueSize: 1,
        discardOldest: true, filter: filterOf(item) },
    })),
  });
  return { results: response.results.map((r) => r.statusCode.name) };
};

// Waits for the first value, breaks the connection under the client, and
// once its session is back (with "retry" set the client reconnects) signals
// through a file and waits for the value that follows. Reports whether the
// session is still the one it was.
scenarios.reconnect = async (session, client) => {
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 600,
    requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true,
    priority: 1,
  });
  const item = ClientMonitoredItem.create(sub, { nodeId: options.node,
    attributeId: AttributeIds.Value }, { samplingInterval: 0, queueSize: 1, discardOldest: true },
  TimestampsToReturn.Both);
  const seen = [];
  let first;
  let next;
  const firstSeen = new Promise((resolve) => { first = resolve; });
  const nextSeen = new Promise((resolve) => { next = resolve; });
  item.on("changed", (dv) => {
    seen.push(dv.value.value);
    if (seen.length === 1) first();
    if (dv.value.value === options.awaited) next();
  });
  const within = (promise, ms, what) => Promise.race([promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms))]);
  await within(firstSeen, 8000, "no first value");
  const before = session.sessionId.toString();
  const restored = new Promise((resolve) => session.once("session_restored", resolve));
  client._secureChannel.forceConnectionBreak();
  await within(restored, 15000, "session not restored");
  fs.writeFileSync(options.signal, "restored");
  await within(nextSeen, 8000, "no value after the reconnect");
  const sameSession = session.sessionId.toString() === before;
  await sub.terminate();
  return { sameSession, values: seen };
};

(async () => {
  for (const step of steps) {
    options = step;
    try {
      console.log(JSON.stringify(await withSession(scenarios[step.do])));
    } catch (e) {
      console.log(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
    }
  }
  // Exit only once stdout has taken every line: a pipe is written to
  // asynchronously.
  process.stdout.write("", () => process.exit(0));
})();
