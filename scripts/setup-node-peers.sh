#!/usr/bin/env bash
# Installs the Node.js test peers at the versions pinned by their lock files
# (node-opcua as the OPC UA client of the server tests) into ignored folders
# of the tests. Needs nodejs and npm (scripts/install-deps.sh).
#
# The peers (and the HMI browser test's playwright-core) need Node 20 or
# newer. Where the system's Node is older (Debian 12 ships 18; Debian 13's
# 20 serves as it is), the Node of the npm registry's node-linux-<cpu>
# package, at the version pinned by tests/node-runtime/package-lock.json,
# goes into tests/node-runtime; the
# tests start every peer through tests/node-runtime/node, which takes that
# one where it is installed and the system's otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
npm_ci() { (cd "$1" && npm ci --no-audit --no-fund --loglevel=error); }
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  npm_ci tests/node-runtime
fi
echo "Node.js for the test peers: $(tests/node-runtime/node --version)"
for dir in tests/opcua/node; do
  if [ -f "$dir/package-lock.json" ]; then
    npm_ci "$dir"
  else
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
done

# node-opcua keeps its certificates and keys in the user's config folder
# (~/.config/node-opcua-default-nodejs) and makes them on first use. On a new
# machine the peers of a parallel test run would all make them at once, and
# one can read a key another has only half written (ERR_OSSL_UNSUPPORTED);
# one server and one client of the peers run here first, alone, to make them.
warm_node_opcua() {
  local node=tests/node-runtime/node dir=tests/opcua/node line="" port=""
  coproc WARM_SERVER { exec "$node" "$dir/server.js" 0 2>/dev/null; }
  while read -t 120 -r line <&"${WARM_SERVER[0]}"; do
    case $line in "ready "*) port=${line#ready }; break ;; esac
  done
  if [ -n "$port" ]; then
    timeout 120 "$node" "$dir/client.js" "opc.tcp://127.0.0.1:$port" '[{"do":"browse"}]' \
      >/dev/null 2>&1 || true
  fi
  kill "$WARM_SERVER_PID" 2>/dev/null || true
  wait "$WARM_SERVER_PID" 2>/dev/null || true
}
warm_node_opcua
