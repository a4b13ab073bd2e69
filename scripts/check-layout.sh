#!/usr/bin/env bash
# Checks the include rules of the layout: dependencies point one way
# (platform -> OPC UA stack -> core, modbus -> subsystems -> service -> entry),
# and outside its own folder a subsystem is reached only through its front
# door header, the OPC UA stack only through the C entry points of its
# libraries.
#
# Every include is first resolved to the file the compiler would take, the way
# it searches: a quoted include beside the including file and then from the
# root (the one include directory of the product), an angle-bracketed one from
# the root. So "../polling/channel.h" and <modbus_slave/tcp_slave.h> are judged
# as the files they are. Includes that resolve to no file of the tree (the
# system's headers) are not judged.
#
# It also checks that web/ calls no socket, thread, clock or sleep of the
# system itself: it reaches them through platform/.
#
# Usage: check-layout.sh [root]; the root defaults to this repository.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"

# Rank of each product folder; a folder may include only folders of lower rank
# (and itself). The subsystems share a rank and never include one another;
# the web site reads the others only through the query table of core/ that the
# service fills in. A folder nested in another may have a row of its own (the
# longest matching folder counts), e.g. a library that includes only platform/
# ranks just above it: the OPC UA stack, which the bindings of opcua/ load at
# run time, never reaches the core or a subsystem. The HTTP engine under the
# two web sites ranks below them: the sites include the engine, never the
# other way round.
declare -A rank=([platform]=0 [opcua/stack]=5 [modbus]=10 [core]=10 [polling]=20 [modbus_slave]=20
                 [iec104]=20 [opcua]=20 [web/engine]=15 [web]=20 [service]=30 [main.cpp]=40)
# The headers of a folder that the folders outside it may include: a
# subsystem's one front door; of the OPC UA stack, only the C entry points of
# its libraries, as the bindings look them up.
declare -A front_door=([polling]=polling/polling.h [modbus_slave]=modbus_slave/modbus_slave.h
                       [iec104]=iec104/iec104.h [web]=web/web.h [opcua]=opcua/opcua.h
                       [opcua/stack]="opcua/stack/zetrik_api.h opcua/stack/zetrik_cli_api.h")

# Sets `folder` to the folder of the table that holds a path (empty for
# none): its longest matching row.
find_folder() {
  local path=$1 f
  folder=""
  for f in "${!rank[@]}"; do
    if [ "$path" = "$f" ] || [[ "$path" == "$f"/* ]]; then
      [ ${#f} -gt ${#folder} ] && folder=$f
    fi
  done
}

# Sets `normal` to a path from the root with its "." and ".." steps taken
# (empty when it leaves the root).
normalize() {
  local -a parts=() out=()
  local part
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      "" | .) ;;
      ..) [ ${#out[@]} -gt 0 ] || { normal=""; return; }; unset 'out[-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  normal="${out[*]}"
}

# Sets `target` to the include's file as a path from the root, or empty when
# it is not a file of the tree.
resolve() {
  local file=$1 kind=$2 inc=$3 candidate
  local -a candidates=()
  target=""
  if [ "$kind" = quote ] && [[ "$file" == */* ]]; then candidates+=("${file%/*}/$inc"); fi
  candidates+=("$inc")
  for candidate in "${candidates[@]}"; do
    if [ -f "$candidate" ]; then
      normalize "$candidate"
      target=$normal
      return
    fi
  done
}

list_sources() {
  local -a folders=()
  local f
  for f in "${!rank[@]}"; do folders+=("$f"); done
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- "${folders[@]}"
  else
    find "${folders[@]}" -type f 2>/dev/null || true
  fi | grep -E '\.(h|cpp)$' | sort -u
}

# Every include of the product's sources as "file kind include", kind being
# quote or angle.
list_includes() {
  list_sources | xargs -r awk '
    match($0, /^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*[">]/) {
      line = substr($0, RSTART, RLENGTH)
      kind = line ~ /"$/ ? "quote" : "angle"
      sub(/^[^"<]*["<]/, "", line)
      sub(/[">]$/, "", line)
      print FILENAME, kind, line
    }'
}

fail=0
while IFS=' ' read -r file kind inc; do
  find_folder "$file"
  from=$folder
  resolve "$file" "$kind" "$inc"
  [ -n "$target" ] || continue
  find_folder "$target"
  to=$folder
  [ -n "$to" ] || continue
  [ "$to" = "$from" ] && continue
  if [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
    echo "$file: $inc ($target): $from may not depend on $to"; fail=1; continue
  fi
  doors=${front_door[$to]:-}
  if [ -n "$doors" ] && [[ " $doors " != *" $target "* ]]; then
    if [[ "$doors" == *" "* ]]; then
      echo "$file: $inc ($target): outside $to/ only its front doors ${doors// /, } may be included"
    else
      echo "$file: $inc ($target): outside $to/ only its front door $doors may be included"
    fi
    fail=1
  fi
done < <(list_includes)

# Folders that reach sockets, threads, clocks and sleeps only through
# platform/. Comments are left out; a system call is its name with arguments,
# not a member's (x.send(...)) nor another namespace's (std::bind(...)).
through_platform=(web)
system_calls='socket|setsockopt|getsockopt|poll|ppoll|select|epoll_wait|recv|recvfrom|recvmsg|send'
system_calls+='|sendto|sendmsg|listen|accept|accept4|connect|bind|shutdown|close|getpeername'
system_calls+='|getsockname|sleep|usleep|nanosleep|clock_gettime|pthread_create'
while IFS= read -r hit; do
  echo "$hit: reaches sockets, threads and clocks only through platform/"; fail=1
done < <(list_sources | grep -E "^($(IFS='|'; echo "${through_platform[*]}"))/" |
         xargs -r awk -v calls="$system_calls" '
  {
    line = $0
    sub(/\/\/.*/, "", line)
    if (line ~ ("(^|[^[:alnum:]_:.>])(::)?(" calls ")[[:space:]]*[(][^)]") ||
        line ~ /std::(thread|jthread|this_thread|async)|(steady|system|high_resolution)_clock/)
      print FILENAME ":" FNR
  }')
[ $fail -eq 0 ] && echo "layout: include rules hold, web/ reaches the system through platform/"
exit $fail
