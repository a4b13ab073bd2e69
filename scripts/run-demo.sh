#!/usr/bin/env bash
# Installs what the build needs, builds the service (Release, into
# build-release/), puts the demo configuration and the binary into
# /etc/brovane and starts the service there as it really runs: a daemon with
# its standby copy. It also starts a simulated Modbus device (a test peer on
# 127.0.0.1:5502, not part of the service) that the demo's "Modbus.cfg" polls.
# Needs root, because the service's home is /etc/brovane.
#
#   sudo scripts/run-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

home=/etc/brovane
marker=$home/.brovane-demo
demo_device_port=5502
demo_device_pid=$home/.demo_device.pid
demo_device_log=$home/.demo_device.log

if [ "$(id -u)" -ne 0 ]; then
  echo "run-demo.sh installs into $home and starts the service there; run it as root:" >&2
  echo "  sudo $0" >&2
  exit 1
fi
if [ -e "$home/main.gpr" ] && [ ! -e "$marker" ]; then
  echo "$home already holds a project that is not this demo; move it away first." >&2
  exit 1
fi

# Build as the user who called sudo, so the build folder stays theirs.
as_user() {
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    sudo -u "$SUDO_USER" "$@"
  else
    "$@"
  fi
}

echo "== packages"
scripts/install-deps.sh

echo "== HMI client libraries (npm, pinned)"
as_user scripts/setup-web-client.sh

echo "== build (Release)"
# The simulated device is a test peer: configure with the tests, build only it and the service.
as_user cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBROVANE_TESTS=ON >/dev/null
as_user cmake --build build-release --target brovane zetrik3 zetrik zetrikcli4 demo_device

# The service and its standby copy that run from this machine's $home.
. scripts/service-pids.sh
if [ -n "$(service_pids)" ]; then
  echo "== stopping the running service and its standby copy"
  scripts/stop-demo.sh
fi

echo "== install into $home"
install -d -m 755 "$home"
install -m 755 build-release/brovane "$home/brovane"
# The service itself: the program loads it once it is to run the service (the
# waiting standby copy does not).
install -m 755 build-release/libbrovane-service.so "$home/"
# The OPC UA server and client libraries, loaded at run time from the program directory.
install -m 755 build-release/opcua/stack/libzetrik3.so build-release/opcua/stack/libzetrik.so \
  build-release/opcua/stack/libzetrikcli4.so "$home/"
install -m 644 demo/Modbus.cfg demo/cnf.ini "$home/"
cp -r demo/web "$home/"  # the configuration site's static files
cp -r demo/web_main "$home/"  # the operator site: our scripts and pages and the npm client libraries
# The project holds the passwords: fresh random ones for every install, and a
# file only root reads. The demo ships none of its own.
random_password() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
hmi_password=$(random_password)
viewer_password=$(random_password)
site_password=$(random_password)
install -m 600 demo/main.gpr "$home/main.gpr"
sed -i -e "s/@HMI_PASSWORD@/$hmi_password/" -e "s/@VIEWER_PASSWORD@/$viewer_password/" -e "s/@SITE_PASSWORD@/$site_password/" "$home/main.gpr"
touch "$marker"

echo "== simulated Modbus device on 127.0.0.1:$demo_device_port"
if [ -f "$demo_device_pid" ]; then
  kill "$(cat "$demo_device_pid")" 2>/dev/null || true
  rm -f "$demo_device_pid"
  sleep 0.5
fi
# It runs as the calling user from the build folder (it is not installed), in
# a session of its own so that closing this terminal leaves it running.
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  setsid sudo -u "$SUDO_USER" build-release/tests/peers/demo_device "$demo_device_port" \
    </dev/null >"$demo_device_log" 2>&1 &
else
  setsid build-release/tests/peers/demo_device "$demo_device_port" \
    </dev/null >"$demo_device_log" 2>&1 &
fi
echo $! >"$demo_device_pid"
sleep 0.5
if ! kill -0 "$(cat "$demo_device_pid")" 2>/dev/null; then
  echo "the simulated device did not start:" >&2
  cat "$demo_device_log" >&2
  exit 1
fi

echo "== start"
rm -f "$home/log_service.txt"
# The service daemonises and leaves a standby copy ("brovane -w") that takes
# over if it ends; neither keeps this terminal.
"$home/brovane" </dev/null >/dev/null 2>&1
for _ in $(seq 1 20); do
  grep -q exename "$home/log_service.txt" 2>/dev/null && break
  sleep 0.5
done
sleep 1
echo "running from $home:"
for pid in $(service_pids); do echo "  $(tr '\0' ' ' <"/proc/$pid/cmdline")(pid $pid)"; done
echo "log ($home/log_service.txt, Windows-1251):"
iconv -f CP1251 -t UTF-8 "$home/log_service.txt" 2>/dev/null | sed 's/^/  /' || true

cat <<EOF

The service runs from $home with the demo project. What the project sets up
(each part answers once its subsystem is in the service):
  HMI site            port 8080, user "operator", password $hmi_password (commands, acknowledgement)
                      user "viewer", password $viewer_password (looks only; not the page boiler.html)
  configuration site  port 8081, site password $site_password
  Modbus TCP slave    port 5020, unit 1;  IEC 60870-5-104 station port 2404, common address 1
  (the passwords are in $home/main.gpr, readable by root only)
  Simulated device    127.0.0.1:$demo_device_port, polled as "Boiler": BoilerTemp changes every poll
Log:  $home/log_service.txt  (Windows-1251: iconv -f CP1251 -t UTF-8 $home/log_service.txt)
Values: $home/history/yyyy/mm/dd/ (BoilerTemp.dtx, archiv.csv, reg.txt)
Stop: sudo scripts/stop-demo.sh   (ends the service and its standby copy)
      sudo kill \$(cat $demo_device_pid)   (ends the simulated device)
EOF
