#!/usr/bin/env bash
# Checks the include rules of the layout: dependencies point one way
# (platform -> core, modbus -> subsystems -> service -> entry), and outside its
# own folder a subsystem is reached only through its front door header.
set -euo pipefail
cd "$(dirname "$0")/.."

subsystems=(polling modbus_slave iec104 web opcua)
# Rank of each product folder; a folder may include only folders of lower rank
# (and itself). The subsystems share a rank and never include one another;
# the web site reads the others only through the query table of core/ that the
# service fills in.
declare -A rank=([platform]=0 [modbus]=10 [core]=10 [polling]=20 [modbus_slave]=20 [iec104]=20
                 [opcua]=20 [web]=20 [service]=30)
fail=0
while IFS= read -r file; do
  from=${file%%/*}
  [ "$file" = main.cpp ] && from=main
  while IFS= read -r inc; do
    to=${inc%%/*}
    [ -n "${rank[$to]+x}" ] || continue
    [ "$to" = "$from" ] && continue
    if [ "$from" != main ]; then
      if [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
        echo "$file: $inc: $from may not depend on $to"; fail=1; continue
      fi
    fi
    for s in "${subsystems[@]}"; do
      if [ "$to" = "$s" ] && [ "$inc" != "$s/$s.h" ]; then
        echo "$file: $inc: outside $s/ only its front door $s/$s.h may be included"; fail=1
      fi
    done
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'platform/*' 'modbus/*' 'core/*' 'polling/*' 'modbus_slave/*' 'iec104/*' \
           'web/*' 'opcua/*' 'service/*' main.cpp | grep -E '\.(h|cpp)$')
[ $fail -eq 0 ] && echo "layout: include rules hold"
exit $fail
