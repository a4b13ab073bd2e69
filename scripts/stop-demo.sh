#!/usr/bin/env bash
# Ends the service that runs from this machine's /etc/brovane and its standby
# copy, and nothing else: a process counts when its executable is
# /etc/brovane/brovane and it sees this machine's files (it shares this
# shell's mount namespace), so an instance in a container or in another mount
# namespace, whose /etc/brovane is not this one, is left alone. The simulated
# device of the demo is ended apart (its pid file, see the README).
#
#   sudo scripts/stop-demo.sh
set -euo pipefail
home=/etc/brovane

. "$(dirname "$0")/service-pids.sh"

pids=$(service_pids)
[ -n "$pids" ] || exit 0
echo "stopping the service of $home and its standby copy (pid $(echo $pids))"
# shellcheck disable=SC2086
kill $pids 2>/dev/null || true
for _ in $(seq 1 20); do
  [ -z "$(service_pids)" ] && exit 0
  sleep 0.5
done
echo "the service of $home did not end within 10 s: $(echo $(service_pids))" >&2
exit 1
