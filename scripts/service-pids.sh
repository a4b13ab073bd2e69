# Sourced by run-demo.sh and stop-demo.sh (with $home set): service_pids
# prints the pids of the service and its standby copy that run from this
# machine's $home, found by their executable and by sharing this shell's mount
# namespace, so neither a program of the same name elsewhere nor an instance
# in a container or another mount namespace (whose $home is not this one) is
# ever touched.
service_pids() {
  local pid ours
  ours=$(readlink /proc/self/ns/mnt)
  for pid in $(pgrep -x brovane || true); do
    [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$ours" ] || continue
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
      "$home/brovane" | "$home/brovane (deleted)") echo "$pid" ;;
    esac
  done
}
