#!/usr/bin/env bash
# Installs the Node.js test peers at the versions pinned by their lock files
# (node-opcua as the OPC UA client of the server tests) into ignored folders
# of the tests. Needs nodejs and npm (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/opcua/node; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  else
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
done
