#!/usr/bin/env bash
# The server's CPU with 64 idle connections (bench/opcua/idle.js), both kinds.
#   bench/opcua/idle.sh <build dir> [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
seconds=${2:-8}
coproc HOST { exec "$build/bench/opcua/bench_opcua_host" 15000 0; }
read -r _ port <&"${HOST[0]}"
for mode in raw sessions; do
  tests/node-runtime/node bench/opcua/idle.js "opc.tcp://127.0.0.1:$port" "$HOST_PID" "$mode" "$seconds"
done
eval "exec ${HOST[1]}>&-"
wait
