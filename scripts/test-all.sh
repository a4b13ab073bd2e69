#!/usr/bin/env bash
# Sets up and runs every test: the suite under AddressSanitizer+UBSan and under
# ThreadSanitizer, a formatting check, each fuzz target briefly, and the g++
# Release build of the README (tests and benchmarks compiled, not run), which
# alone sees the warnings GCC gives only at -O3. The AddressSanitizer build is
# made with clang and carries the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Each phase says how long it took.
phase_start=$SECONDS
phase_done() {
  echo "== $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}
scripts/install-deps.sh
scripts/setup-node-peers.sh
# The HMI's npm packages: the demo site's client libraries and the browser test's driver.
scripts/setup-web-client.sh

jobs=$(nproc)
# Each test program runs as a few processes (GoogleTest shards) rather than one
# process per test: the programs pass run whole, and a sanitizer build pays its
# process start per shard instead of per test.
shards=4
fail=0

phase_done "setup"

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
if [ ${#sources[@]} -gt 0 ]; then
  clang-format --dry-run -Werror "${sources[@]}" || fail=1
fi

echo "== layout"
scripts/check-layout.sh || fail=1
scripts/check-layout-test.sh || fail=1
phase_done "formatting and layout"

# The cognitive complexity of product functions (the root .clang-tidy). The
# compile commands come from a configure-only tree without tests, benchmarks
# or fuzz targets, so they name product sources alone; nothing is built. The
# sources are read as the unity units of the sanitizer builds: each header is
# parsed once per unit rather than once per file, and every function of the
# product is still seen (the units include the sources). It runs beside the
# AddressSanitizer tests.
tidy() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-tidy" -G Ninja -DBROVANE_TESTS=OFF \
    -DBROVANE_BENCH=OFF -DBROVANE_FUZZ=OFF -DBROVANE_UNITY_PRODUCT=ON >/dev/null
  grep -o '"file": "[^"]*"' "$root/build-tidy/compile_commands.json" | cut -d'"' -f4 | sort -u \
    | xargs -P "$jobs" -n 1 clang-tidy -p "$root/build-tidy" --quiet \
        --checks='-*,readability-function-cognitive-complexity' --header-filter="^$root/" 2>&1 \
    | { grep -v 'warnings\? generated\.$' || true; }
}

# Line tables only: sanitizer reports keep file and line, and the three builds
# take a fifth less time than with full debug information. Both sanitizer
# builds at -O1 (what their manuals advise): less compile time, reports as good.
# build_suite <name> <sanitizer> <compiler> <optimisation> [cmake options...]
build_suite() {
  local name=$1 sanitize=$2 compiler=$3 optimise=$4
  shift 4
  local flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise -g1 -DNDEBUG"
               -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise -g1 -DNDEBUG")
  echo "== build: $name"
  CC=$compiler CXX=$( [ "$compiler" = clang ] && echo clang++ || echo g++ ) \
    cmake -S "$root" -B "$root/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" \
    -DBROVANE_SANITIZE="$sanitize" -DBROVANE_REQUIRE_TSHARK=ON -DBROVANE_REQUIRE_NODE=ON \
    -DBROVANE_TEST_SHARDS="$shards" "$@" >/dev/null
  cmake --build "$root/build-$name" -j "$jobs"
}
# The g++ Release build of the README, tests and benchmarks compiled.
build_release() {
  echo "== build: g++ Release with tests and benchmarks"
  CC=gcc CXX=g++ cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBROVANE_BENCH=ON -DBROVANE_TEST_SHARDS="$shards" >/dev/null
  cmake --build "$root/build-release" -j "$jobs"
}
# The tests mostly wait (for peers, time-outs, child processes), so twice as
# many run as there are cores.
test_suite() {
  local name=$1
  echo "== tests: $name"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$root/build-$name" --output-on-failure -j $((2 * jobs)) || fail=1
  phase_done "tests $name"
}
# While a test phase runs, the next build (and clang-tidy) runs beside it at
# the lowest priority: it takes only the CPU time the tests leave idle, so the
# tests keep the cores they ask for and their timing is as without it.
# beside <log> <command...> starts the command; finish_beside waits for it,
# shows its log and says how long it ran.
beside_pids=()
beside() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  ( renice -n 19 -p "$BASHPID" >/dev/null
    started=$SECONDS; rc=0; "$@" >"$log" 2>&1 || rc=$?
    echo "(ran $((SECONDS - started)) s)" >>"$log"; exit $rc ) &
  beside_pids+=("$!:$log")
}
finish_beside() {
  local entry pid log
  for entry in "${beside_pids[@]}"; do
    pid=${entry%%:*}
    log=${entry#*:}
    wait "$pid" || fail=1
    cat "$log"
  done
  beside_pids=()
}

# Test code at -O0 under AddressSanitizer (it mostly waits; the product keeps
# -O1); the ThreadSanitizer tests keep the cores busy and keep -O1 throughout.
build_suite asan address clang -O1 -DBROVANE_FUZZ=ON -DBROVANE_UNITY_PRODUCT=ON \
  -DBROVANE_TEST_CODE_OPTIONS=-O0 || fail=1
phase_done "build asan"
beside "$root/build-tidy/tidy.log" tidy
beside "$root/build-tsan/build.log" build_suite tsan thread gcc -O1 -DBROVANE_UNITY_PRODUCT=ON
test_suite asan
echo "== tidy and the ThreadSanitizer build (begun beside the AddressSanitizer tests)"
finish_beside
phase_done "tidy and build tsan (after the tests)"
beside "$root/build-release/build.log" build_release
test_suite tsan
echo "== the g++ Release build (begun beside the ThreadSanitizer tests)"
finish_beside
phase_done "build release (after the tests)"

echo "== fuzz targets (a few seconds each, one per core at a time)"
run_fuzz() {
  local f=$1 name
  name=$(basename "$f")
  local corpus="$root/fuzz/corpus/$name" work="$root/build-asan/fuzz"
  # A target may need options of its own (fuzz/<target>.options, one per line),
  # such as inputs longer than libFuzzer's default cap.
  local options=()
  [ -f "$root/fuzz/$name.options" ] && mapfile -t options <"$root/fuzz/$name.options"
  mkdir -p "$work/corpus-$name"
  # A finding (crash-*, leak-*, timeout-*, oom-*) is written beside the log,
  # not into the checkout.
  "$f" -max_total_time=5 -rss_limit_mb=2048 -artifact_prefix="$work/$name-" "${options[@]}" \
    "$work/corpus-$name" \
    $( [ -d "$corpus" ] && echo "$corpus" ) >/dev/null 2>"$work/$name.log" \
    || { echo "fuzz target $name failed:"; tail -40 "$work/$name.log"; return 1; }
}
running=0
for f in "$root"/build-asan/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  if [ $running -ge "$jobs" ]; then
    wait -n || fail=1
    running=$((running - 1))
  fi
  run_fuzz "$f" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || fail=1
  running=$((running - 1))
done
phase_done "fuzz"

if [ $fail -ne 0 ]; then
  echo "SOME CHECKS FAILED"
  exit 1
fi
echo "ALL CHECKS PASSED"
