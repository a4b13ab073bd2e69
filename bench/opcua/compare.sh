#!/usr/bin/env bash
# Runs our OPC UA server (bench_opcua_host) and a node-opcua server with the
# same variables on this machine and compares them with one client's work.
#   bench/opcua/compare.sh <build dir> [count] [changes per second]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
count=${2:-15000}
rate=${3:-1000}
coproc HOST { exec "$build/bench/opcua/bench_opcua_host" "$count" "$rate"; }
read -r _ port <&"${HOST[0]}"
tests/node-runtime/node bench/opcua/compare.js "opc.tcp://127.0.0.1:$port" "$HOST_PID" "$count" "$rate"
eval "exec ${HOST[1]}>&-"
wait
