#!/bin/sh
# Builds lampsrv three ways and runs every test: warnings as errors, under
# the address and undefined-behaviour sanitizers, and for 32-bit Windows
# under wine; then the Home Assistant app: Home Assistant's own code over
# it (where ../shared/ha-check is), its repository's rules, its amd64 and
# aarch64 images pushed to a registry and run from it under podman.
# Needs what scripts/deps.sh installs.
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc)
export WINEDEBUG=-all
# No prompts to install wine-mono or wine-gecko: console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

step() { printf '\n==== %s\n' "$*"; }

step "formatting"
clang-format --dry-run --Werror src/*.cpp src/*.h tests/*.cpp tests/*.h \
  bench/*.cpp fuzz/*.cpp hub/*.cpp hub/*.h hub/*/*.cpp hub/*/*.h hub/tests/*.cpp hub/tests/*.h hub/bench/*.cpp hub/bench/*.h

step "release build, warnings as errors"
cmake -S . -B build -DLAMPSRV_WERROR=ON >/dev/null
cmake --build build -j "$JOBS"

step "address and undefined-behaviour sanitizers build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLAMPSRV_WERROR=ON \
  -DLAMPSRV_SANITIZE=ON -DLAMPSRV_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"

# The two builds' tests run side by side, and each ctest runs its entries
# side by side (a Python suite is an entry per test class): most of their
# time is spent waiting, for frames on the lines, for timeouts, for servers.
# The Windows and fuzzing builds compile meanwhile, niced, as the tests'
# timing comes first. What makes that sound, and what a new test follows:
# a test that opens /dev/ttyS0 carries @needs_serial_port (or
# @holds_serial_port, in tests/lampsrv_harness.py), which takes the port in
# turn with every other one, of either build, under wine and in the app's
# tests, and never opens it before (each open raises DTR and RTS under
# another program's frame); every other test takes free loopback ports
# (lampsrv_harness.free_tcp_port, never one that another test took) and
# temporary folders of its own, never a fixed port or file.
ctest_in() {  # ctest_in BUILD: its tests, their output in BUILD/ctest.log
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$JOBS" \
    >"$1/ctest.log" 2>&1
}
# Whichever step fails, the run ends with the tests, not before them.
trap wait EXIT
ctest_in build &
release_tests=$!
ctest_in build-asan &
asan_tests=$!

step "32-bit Windows build, then its tests under wine"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DLAMPSRV_WERROR=ON >/dev/null
nice cmake --build build-win -j "$JOBS"
# One at a time: wine's first programs make its prefix.
ctest --test-dir build-win --output-on-failure --no-tests=error

step "fuzzing under the address and undefined-behaviour sanitizers"
CXX=clang++ cmake -S . -B build-fuzz -DLAMPSRV_FUZZ=ON -DLAMPSRV_WERROR=ON >/dev/null
nice cmake --build build-fuzz -j "$JOBS"
fuzz() {  # fuzz TARGET SECONDS: the target's corpus and dictionary from fuzz/
  target=$1
  work="build-fuzz/corpus-$target"
  mkdir -p "$work"
  nice "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$2" -close_fd_mask=1 \
    -dict="fuzz/$target.dict" -max_len=70000 -timeout=10 \
    "$work" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1
}
# The targets run side by side, each on a core of its own; the log of any
# that fails is shown.
fuzzed=""
for run in "listing 60" "request 60" "hub_listing 30" "hub_body 30" \
  "hub_mqtt_command 30" "hub_head 30" "hub_rtl433_event 30"; do
  # shellcheck disable=SC2086  # the target and its seconds, as two words
  fuzz $run &
  fuzzed="$fuzzed ${run%% *}:$!"
done
failed=0
for entry in $fuzzed; do
  if wait "${entry#*:}"; then
    echo "fuzzed ${entry%%:*}: $(tail -n 1 "build-fuzz/${entry%%:*}.log")"
  else
    failed=1
    cat "build-fuzz/${entry%%:*}.log"
  fi
done
[ "$failed" = 0 ]

step "release and sanitizer tests"
failed=0
for build in "build:$release_tests" "build-asan:$asan_tests"; do
  wait "${build#*:}" || failed=1
  echo "---- ${build%%:*}"
  cat "${build%%:*}/ctest.log"
done
[ "$failed" = 0 ]

step "Home Assistant app: Home Assistant's own code over the repository"
# ../shared/ha-check runs the Supervisor's store pipeline at two releases,
# the options' check before a start, the rename of the AppArmor profile and
# the release's app linter over the committed repository: any FAIL line,
# and so a non-zero exit, fails the run. Where the tool is not beside the
# project, one line says so.
ha_check=../shared/ha-check/run
if [ -f "$ha_check" ]; then
  mkdir -p build-app
  status=0
  sh "$ha_check" . '{"serial_port": "/dev/ttyUSB0"}' >build-app/ha-check.log 2>&1 ||
    status=$?
  cat build-app/ha-check.log
  if [ "$status" != 0 ] || grep -q '^FAIL' build-app/ha-check.log; then
    echo "ha-check failed (exit status $status): the FAIL lines above say why"
    exit 1
  fi
else
  echo "skipped: no $ha_check beside the project"
fi

step "Home Assistant app: the repository, both images through a registry, the app under podman"
/usr/bin/python3 tests/ha_repository_test.py --work build-app
/usr/bin/python3 tests/ha_app_test.py --work build-app
