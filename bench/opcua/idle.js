// CPU the server spends on idle connections: 64 TCP connections that never
// say hello ("raw") or 64 node-opcua clients with an open session and no
// requests ("sessions"), held for a while; prints the server's CPU in
// percent of one core over the quiet part.
//   node idle.js <url> <server pid> raw|sessions [seconds]
"use strict";
const fs = require("fs");
const net = require("net");
const path = require("path");
const opcua = require(path.join(__dirname, "../../tests/opcua/node/node_modules/node-opcua"));

const [url, pid, mode, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || 8);
const kConnections = 64;

function cpuTicks() {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function openRaw() {
  const { hostname, port } = new URL(url.replace("opc.tcp", "http"));
  const sockets = [];
  for (let i = 0; i < kConnections; i++) {
    sockets.push(await new Promise((resolve, reject) => {
      const s = net.connect(Number(port), hostname, () => resolve(s));
      s.on("error", reject);
    }));
  }
  return async () => sockets.forEach((s) => s.destroy());
}

async function openSessions() {
  const clients = [];
  for (let i = 0; i < kConnections; i++) {
    const client = opcua.OPCUAClient.create({ endpointMustExist: false,
      securityMode: opcua.MessageSecurityMode.None, securityPolicy: opcua.SecurityPolicy.None,
      connectionStrategy: { maxRetry: 0 }, keepSessionAlive: false });
    await client.connect(url);
    const session = await client.createSession();
    clients.push({ client, session });
  }
  return async () => {
    for (const { client, session } of clients) {
      await session.close();
      await client.disconnect();
    }
  };
}

(async () => {
  const close = mode === "raw" ? await openRaw() : await openSessions();
  await sleep(1000);
  const start = cpuTicks();
  await sleep(seconds * 1000);
  const used = cpuTicks() - start;
  const hz = 100;
  console.log(`idle ${mode} x${kConnections}, ${seconds} s: server CPU ${(100 * used / hz / seconds).toFixed(1)} % of one core`);
  await close();
  process.exit(0);
})();
