#!/usr/bin/env bash
# Self-test of check-layout.sh: a small tree that keeps the rules passes, and
# each bad include added to it (written the ways that once slipped past: a
# relative path, angle brackets, spaces after the hash) fails with its line.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layout.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree with one header a folder, the front doors, and sources that include
# only what the rules allow (system headers and a file of their own folder too).
make_tree() {
  local tree=$1
  mkdir -p "$tree"/{platform,core,modbus,polling,modbus_slave,web,service,opcua/stack}
  touch "$tree"/platform/clock.h "$tree"/core/globals.h "$tree"/modbus/crc.h \
        "$tree"/polling/polling.h "$tree"/polling/channel.h \
        "$tree"/modbus_slave/modbus_slave.h "$tree"/modbus_slave/tcp_slave.h "$tree"/web/web.h \
        "$tree"/opcua/opcua.h "$tree"/opcua/stack/ua_codec.h "$tree"/opcua/stack/zetrik_api.h
  printf '#include <vector>\n#include "channel.h"\n#include "core/globals.h"\n#include <modbus/crc.h>\n' \
    >"$tree"/polling/channel.cpp
  printf '#include "../platform/clock.h"\n#include "polling/polling.h"\n#include <modbus_slave/modbus_slave.h>\n' \
    >"$tree"/service/service.cpp
  printf '#include "ua_codec.h"\n#include "opcua/stack/zetrik_api.h"\n#include "platform/clock.h"\n' \
    >"$tree"/opcua/stack/ua_codec.cpp
  printf '#include "opcua/opcua.h"\n#include "stack/zetrik_api.h"\n#include "core/globals.h"\n' \
    >"$tree"/opcua/server_binding.cpp
  printf '#include "service/service.h"\n#include "web/web.h"\n#include "nowhere.h"\n' >"$tree"/main.cpp
}

failures=0
make_tree "$work/good"
if ! out=$("$check" "$work/good"); then
  echo "FAIL: a tree that keeps the rules is refused:"; echo "$out"; failures=1
fi

# file | its include line | what the check must say about it
cases=(
  'service/service.cpp|#include "../polling/channel.h"|service/service.cpp: ../polling/channel.h (polling/channel.h): outside polling/ only its front door'
  'web/pages.cpp|#include "../polling/channel.h"|web/pages.cpp: ../polling/channel.h (polling/channel.h): web may not depend on polling'
  'service/service.cpp|#include <modbus_slave/tcp_slave.h>|(modbus_slave/tcp_slave.h): outside modbus_slave/ only its front door'
  'web/pages.cpp|#include "polling/polling.h"|web/pages.cpp: polling/polling.h (polling/polling.h): web may not depend on polling'
  'core/values.cpp|#  include "../web/web.h"|core/values.cpp: ../web/web.h (web/web.h): core may not depend on web'
  'platform/clock.cpp|#include <core/globals.h>|platform/clock.cpp: core/globals.h (core/globals.h): platform may not depend on core'
  'modbus/crc.cpp|#include "./../polling/../core/globals.h"|(core/globals.h): modbus may not depend on core'
  'polling/channel.cpp|#include "../modbus_slave/../modbus_slave/tcp_slave.h"|(modbus_slave/tcp_slave.h): polling may not depend on modbus_slave'
  'opcua/stack/ua_codec.cpp|#include "core/globals.h"|opcua/stack/ua_codec.cpp: core/globals.h (core/globals.h): opcua/stack may not depend on core'
  'opcua/stack/ua_codec.cpp|#include <modbus/crc.h>|(modbus/crc.h): opcua/stack may not depend on modbus'
  'opcua/stack/ua_codec.cpp|#include "../opcua.h"|(opcua/opcua.h): opcua/stack may not depend on opcua'
  'opcua/stack/ua_codec.cpp|#include "../../web/web.h"|(web/web.h): opcua/stack may not depend on web'
  'opcua/server_binding.cpp|#include "stack/ua_codec.h"|(opcua/stack/ua_codec.h): outside opcua/stack/ only its front doors'
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$c"
  n=$((n + 1))
  tree="$work/case$n"
  make_tree "$tree"
  echo "$line" >>"$tree/$file"
  if out=$("$check" "$tree"); then
    echo "FAIL: '$line' in $file passes"; failures=1
  elif [[ "$out" != *"$expected"* ]]; then
    echo "FAIL: '$line' in $file: expected '$expected', got:"; echo "$out"; failures=1
  fi
done
# web/ reaches sockets, threads and clocks through platform/: its own names
# that look like system calls pass, the calls themselves do not.
make_tree "$work/calls"
cat >"$work/calls/web/server.cpp" <<'EOF'
void shutdown() override { pool_.shutdown(); }
socket_t socket() const override { return sock_; }
auto f = std::bind(&Page::Send, this);  // close(fd) in a comment
res.send(text); stream->close(1);
EOF
if ! out=$("$check" "$work/calls"); then
  echo "FAIL: web/ names that only look like system calls are refused:"; echo "$out"; failures=1
fi
calls=(
  '::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);'
  '  const ssize_t n = recv(sock, buffer, size, 0);'
  'if (poll(&p, 1, 50) > 0) return true;'
  'std::thread listener([] {});'
  'std::this_thread::sleep_for(kStep);'
  'const auto now = std::chrono::steady_clock::now();'
)
for line in "${calls[@]}"; do
  n=$((n + 1))
  tree="$work/case$n"
  make_tree "$tree"
  echo "$line" >"$tree/web/server.cpp"
  if out=$("$check" "$tree"); then
    echo "FAIL: '$line' in web/ passes"; failures=1
  elif [[ "$out" != *"web/server.cpp:1: reaches sockets, threads and clocks only through platform/"* ]]; then
    echo "FAIL: '$line' in web/: got:"; echo "$out"; failures=1
  fi
done
[ $failures -eq 0 ] && echo "layout check self-test: $n bad lines caught, the good trees pass"
exit $failures
