// The same client work against our server (its URL given) and against a
// node-opcua server holding the same variables, started here, in one run:
// connect-to-first-read, one Read of all values, one Browse of the folder of
// all variables without a client limit (following any continuation points),
// the creation of a monitored item for every variable, notification latency
// of a subscription to every variable while `rate` values change a second,
// and the servers' memory. Prints each figure and the ratio ours / the peer.
// Another server started by hand with the same variables (ns=1;s=v<i> in
// the folder ns=1;i=80000, changing `rate` values a second) takes the
// node-opcua server's place when its URL and process id are given.
// With "peer-first" the peer is measured first (the client warms up on the
// first server it measures; rounds taken in turns even that out).
//   node compare.js <our url> <our pid> <count> <rate> [<peer url> <peer pid> [peer-first]]
"use strict";
const fs = require("fs");
const path = require("path");
const opcua = require(path.join(__dirname, "../../tests/opcua/node/node_modules/node-opcua"));
const {
  OPCUAClient, OPCUAServer, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType, Variant,
  ClientSubscription, ClientMonitoredItem, TimestampsToReturn, StatusCodes,
} = opcua;

const { fork } = require("child_process");
const [ourUrl, ourPid, countText, rateText, peerUrl, peerPid, order] = process.argv.slice(2);
const count = Number(countText);
const rate = Number(rateText);

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]);
}

async function startNodeServer() {
  const server = new OPCUAServer({ port: 0, allowAnonymous: true,
    securityModes: [MessageSecurityMode.None], securityPolicies: [SecurityPolicy.None],
    serverCapabilities: { maxMonitoredItemsPerSubscription: count + 10, maxMonitoredItems: count + 10,
      operationLimits: { maxNodesPerRead: count + 10, maxMonitoredItemsPerCall: count + 10 } } });
  await server.initialize();
  const space = server.engine.addressSpace;
  const ns = space.getOwnNamespace();
  const folder = ns.addFolder(space.rootFolder.objects, { browseName: "zuvudivev" });
  const variables = [];
  for (let i = 1; i <= count; i++) {
    variables.push(ns.addVariable({ organizedBy: folder, browseName: `v${i}`, nodeId: `s=v${i}`,
      dataType: "Double", value: new Variant({ dataType: DataType.Double, value: i }) }));
  }
  await server.start();
  let next = 0;
  let value = 0;
  const timer = rate > 0 ? setInterval(() => {
    for (let k = 0; k < rate / 20; k++) {
      variables[next].setValueFromSource(new Variant({ dataType: DataType.Double, value: ++value }),
        StatusCodes.Good, new Date());
      next = (next + 1) % count;
    }
  }, 50) : null;
  return { server, timer, port: server.endpoints[0].port };
}

// The node-opcua server runs in a process of its own, like ours.
function spawnNodeServer() {
  return new Promise((resolve) => {
    const child = fork(__filename, ["serve", "-", countText, rateText], { silent: true });
    child.on("message", (port) => resolve({ child, url: `opc.tcp://127.0.0.1:${port}` }));
  });
}

async function measure(url, nsIndex) {
  const client = OPCUAClient.create({ endpointMustExist: false,
    securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 }, keepSessionAlive: false });
  const nodes = [];
  for (let i = 1; i <= count; i++) nodes.push({ nodeId: `ns=${nsIndex};s=v${i}`,
    attributeId: AttributeIds.Value });
  const t0 = process.hrtime.bigint();
  await client.connect(url);
  const session = await client.createSession();
  await session.read(nodes[0]);
  const connectMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const reads = [];
  for (let k = 0; k < 5; k++) {
    const t = process.hrtime.bigint();
    const values = await session.read(nodes);
    if (values.length !== count) throw new Error("short read");
    reads.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  reads.sort((a, b) => a - b);
  const browses = [];
  session.requestedMaxReferencesPerNode = 0;
  for (let k = 0; k < 5; k++) {
    const t = process.hrtime.bigint();
    let result = await session.browse({ nodeId: `ns=${nsIndex};i=80000`, browseDirection: 0,
      referenceTypeId: "HierarchicalReferences", includeSubtypes: true, nodeClassMask: 0,
      resultMask: 63 });
    let found = result.references.length;
    while (result.continuationPoint && result.continuationPoint.length > 0) {
      result = await session.browseNext(result.continuationPoint, false);
      found += result.references.length;
    }
    if (found !== count) throw new Error(`browse found ${found}`);
    browses.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  browses.sort((a, b) => a - b);
  const latencies = [];
  let createMs = NaN;
  let initialMs = NaN;
  if (rate > 0) {
    const sub = ClientSubscription.create(session, { requestedPublishingInterval: 100,
      requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
      publishingEnabled: true, priority: 1 });
    const tCreate = process.hrtime.bigint();
    // When the first value of every item has come, counted from the start
    // of the creation.
    const initialSeen = new Set();
    let lastInitial = tCreate;
    sub.on("raw_notification", (n) => {
      for (const data of n.notificationData || []) {
        for (const item of data.monitoredItems || []) {
          if (initialSeen.has(item.clientHandle)) continue;
          initialSeen.add(item.clientHandle);
          if (initialSeen.size === count) lastInitial = process.hrtime.bigint();
        }
      }
    });
    const group = await sub.monitorItems(nodes, { samplingInterval: 0, queueSize: 1 },
      TimestampsToReturn.Both);
    createMs = Number(process.hrtime.bigint() - tCreate) / 1e6;
    const refused = group.monitoredItems.filter((m) => m.statusCode.name !== "Good");
    if (refused.length) console.error(`${url}: ${refused.length} items refused: ${refused[0].statusCode.name}`);
    let started = false;
    group.on("changed", (item, dv) => {
      if (started && dv.sourceTimestamp) latencies.push(Date.now() - dv.sourceTimestamp.getTime());
    });
    await new Promise((r) => setTimeout(r, 3000));  // initial values drain
    initialMs = Number(lastInitial - tCreate) / 1e6;
    if (initialSeen.size !== count) console.error(`${url}: ${initialSeen.size} initial values`);
    started = true;
    await new Promise((r) => setTimeout(r, 5000));
    await sub.terminate();
  }
  latencies.sort((a, b) => a - b);
  const pick = (q) => (latencies.length ? latencies[Math.floor(q * (latencies.length - 1))] : NaN);
  await session.close();
  await client.disconnect();
  return { connectMs, readMs: reads[Math.floor(reads.length / 2)],
    browseMs: browses[Math.floor(browses.length / 2)], createMs, initialMs, p50: pick(0.5),
    p99: pick(0.99), notifications: latencies.length };
}

async function warmUp(url) {
  const client = OPCUAClient.create({ endpointMustExist: false,
    securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 }, keepSessionAlive: false });
  await client.connect(url);
  const session = await client.createSession();
  const nodes = [];
  for (let i = 1; i <= count; i++) nodes.push({ nodeId: `ns=1;s=v${i}`, attributeId: AttributeIds.Value });
  session.requestedMaxReferencesPerNode = 0;
  for (let k = 0; k < 3; k++) {
    await session.read(nodes);
    let result = await session.browse("ns=1;i=80000");
    while (result.continuationPoint && result.continuationPoint.length > 0)
      result = await session.browseNext(result.continuationPoint, false);
  }
  const sub = ClientSubscription.create(session, { requestedPublishingInterval: 100,
    requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
    publishingEnabled: true, priority: 1 });
  await sub.monitorItems(nodes, { samplingInterval: 0, queueSize: 1 }, TimestampsToReturn.Both);
  await new Promise((r) => setTimeout(r, 1000));
  await sub.terminate();
  await session.close();
  await client.disconnect();
}

function cpuMs(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) * 10;  // utime + stime in 10 ms ticks
}

if (ourUrl === "serve") {
  startNodeServer().then(({ port }) => process.send(port));
} else (async () => {
  // One server's figures, its CPU over the client's run and its memory.
  const measureServer = async (url, pid) => {
    const cpu0 = cpuMs(pid);
    const figures = await measure(url, 1);
    return { figures, cpu: cpuMs(pid) - cpu0, memory: rssKb(pid) };
  };
  const node = peerUrl ? { url: peerUrl, child: { pid: Number(peerPid), kill() {} } }
    : await spawnNodeServer();
  const peerName = peerUrl ? "peer" : "node-opcua";
  // The client's own code runs slower the first times (not compiled yet):
  // one untimed pass of its reads, browses and monitored items on each
  // server first, so that the server measured first is not charged for it.
  await warmUp(ourUrl);
  await warmUp(node.url);
  let our;
  let peer;
  if (order === "peer-first") {
    peer = await measureServer(node.url, node.child.pid);
    our = await measureServer(ourUrl, ourPid);
  } else {
    our = await measureServer(ourUrl, ourPid);
    peer = await measureServer(node.url, node.child.pid);
  }
  const [ours, ourCpu, ourMemory] = [our.figures, our.cpu, our.memory];
  const [theirs, nodeCpu, nodeMemory] = [peer.figures, peer.cpu, peer.memory];
  const rows = [
    ["connect to first read, ms", ours.connectMs, theirs.connectMs],
    [`read of ${count} values, ms (median of 5)`, ours.readMs, theirs.readMs],
    [`browse of ${count} references, ms (median of 5)`, ours.browseMs, theirs.browseMs],
    [`create ${count} monitored items (one subscription), ms`, ours.createMs, theirs.createMs],
    [`first value of all ${count} items, ms from the creation`, ours.initialMs, theirs.initialMs],
    ["notification latency p50, ms", ours.p50, theirs.p50],
    ["notification latency p99, ms", ours.p99, theirs.p99],
    ["notifications seen", ours.notifications, theirs.notifications],
    ["server memory with the variables, MB", ourMemory / 1024, nodeMemory / 1024],
    ["server CPU over the client's run, s", ourCpu / 1000, nodeCpu / 1000],
  ];
  for (const [name, a, b] of rows) {
    console.log(`${name}: ours ${a.toFixed(1)}  ${peerName} ${b.toFixed(1)}  ratio ${(a / b).toFixed(2)}`);
  }
  node.child.kill();
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
