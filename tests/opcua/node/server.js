// An OPC UA server for the client's tests: variables of every number type in
// two namespaces, one with a Cyrillic name, driven by JSON commands on stdin,
// one per line:
//   {"set":"ns=1;s=Pump","value":false}   a new good value
//   {"bad":"ns=1;s=Pump"}                 the value turns Bad
//   {"drop":true}                         every secure channel is cut
// Prints "ready <port>" once it serves, {"written":...} when a watched value changes
// and {"write":...} for every client write to a watched variable, even one
// that leaves the value as it was; {"failed":<code>} when it cannot start.
// Usage: node server.js <port>; port 0 takes one the kernel picks.

"use strict";
const {
  OPCUAServer, DataType, StatusCodes, Variant, VariantArrayType, MessageSecurityMode, SecurityPolicy,
} = require("node-opcua");
const readline = require("readline");

const port = Number(process.argv[2]);

const variables = [
  { ns: 1, id: "i=5077", type: DataType.Double, value: 3.5 },
  { ns: 1, id: "s=Pump", type: DataType.Boolean, value: true },
  { ns: 2, id: "s=Count", type: DataType.Int32, value: 42 },
  { ns: 2, id: "i=7", type: DataType.Double, value: null },
  { ns: 2, id: "s=Setpoint", type: DataType.Double, value: 0, watch: true },
  { ns: 1, id: "s=Flag", type: DataType.Boolean, value: false, watch: true },
  { ns: 1, id: "s=TSByte", type: DataType.SByte, value: -128, watch: true },
  { ns: 1, id: "s=TByte", type: DataType.Byte, value: 255, watch: true },
  { ns: 1, id: "s=TInt16", type: DataType.Int16, value: -12, watch: true },
  { ns: 1, id: "s=TUInt16", type: DataType.UInt16, value: 65535, watch: true },
  { ns: 1, id: "s=TUInt32", type: DataType.UInt32, value: 4000000000, watch: true },
  { ns: 1, id: "s=TInt64", type: DataType.Int64, value: -9000000000n, watch: true },
  { ns: 1, id: "s=TUInt64", type: DataType.UInt64, value: 18000000000n, watch: true },
  { ns: 1, id: "s=TFloat", type: DataType.Float, value: 0.1, watch: true },
  { ns: 1, id: "s=TInt32", type: DataType.Int32, value: 0, watch: true },
  { ns: 1, id: "s=TDouble", type: DataType.Double, value: 0, watch: true },
  { ns: 1, id: "s=TNaN", type: DataType.Double, value: NaN },
  { ns: 1, id: "s=Давление", type: DataType.Double, value: 7.5 },
];

// 64-bit integers travel in node-opcua as [high, low] words.
const is64 = (type) => type === DataType.Int64 || type === DataType.UInt64;
function toWords(big) {
  const u = BigInt.asUintN(64, big);
  return [Number(u >> 32n), Number(u & 0xffffffffn)];
}
function fromWords(type, words) {
  const u = (BigInt(words[0] >>> 0) << 32n) | BigInt(words[1] >>> 0);
  return (type === DataType.Int64 ? BigInt.asIntN(64, u) : u).toString();
}
function variant(type, value) {
  if (is64(type))
    return new Variant({ dataType: type, arrayType: VariantArrayType.Scalar, value: toWords(BigInt(value)) });
  return new Variant({ dataType: type, value });
}

(async () => {
  const server = new OPCUAServer({
    port,
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true,
    userManager: { isValidUser: (user, password) => user === "operator" && password === "secret" },
    disableDiscovery: true,
  });
  await server.initialize();
  const space = server.engine.addressSpace;
  const own = space.getOwnNamespace();
  const second = space.registerNamespace("urn:brovane:test:second");
  const spaces = { 1: own, 2: second };
  const nodes = {};
  for (const v of variables) {
    const node = spaces[v.ns].addVariable({
      organizedBy: space.rootFolder.objects,
      nodeId: `ns=${v.ns};${v.id}`,
      browseName: v.id.substring(2),
      dataType: v.type,
      minimumSamplingInterval: 50,
    });
    if (v.value === null) {
      node.setValueFromSource(new Variant({ dataType: DataType.Null }), StatusCodes.BadWaitingForInitialData);
    } else {
      node.setValueFromSource(variant(v.type, v.value));
    }
    if (v.watch) {
      const shown = (dv) =>
        is64(v.type) && Array.isArray(dv.value.value) ? fromWords(v.type, dv.value.value) : dv.value.value;
      node.on("value_changed", (dv) => {
        if (dv.sourceTimestamp === null) return;
        console.log(JSON.stringify({ written: `ns=${v.ns};${v.id}`, value: shown(dv) }));
      });
      // A write of the value the node already holds changes it only when its
      // timestamp differs, which depends on how the requests fall in time.
      const writeValue = node.writeValue.bind(node);
      node.writeValue = (context, dataValue, ...rest) => {
        console.log(JSON.stringify({ write: `ns=${v.ns};${v.id}`, value: shown(dataValue) }));
        return writeValue(context, dataValue, ...rest);
      };
    }
    nodes[`ns=${v.ns};${v.id}`] = { node, type: v.type };
  }
  await server.start();
  console.log(`ready ${server.endpoints[0].port}`);
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    const c = JSON.parse(line);
    if (c.set) {
      const n = nodes[c.set];
      n.node.setValueFromSource(variant(n.type, c.value));
    } else if (c.bad) {
      const n = nodes[c.bad];
      n.node.setValueFromSource(new Variant({ dataType: n.type, value: n.node.readValue().value.value }),
                                StatusCodes.BadSensorFailure);
    } else if (c.drop) {
      for (const endpoint of server.endpoints) endpoint.abruptlyInterruptChannels();
    }
    console.log(JSON.stringify({ done: line }));
  });
  lines.on("close", async () => { await server.shutdown(0); process.exit(0); });
})().catch((e) => {
  console.error(e);
  console.log(JSON.stringify({ failed: e.code || String(e) }));
  process.exit(1);
});
