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
ctest --test-dir build --output-on-failure --no-tests=error

step "address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLAMPSRV_WERROR=ON \
  -DLAMPSRV_SANITIZE=ON -DLAMPSRV_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure --no-tests=error

step "32-bit Windows, tests under wine"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DLAMPSRV_WERROR=ON >/dev/null
cmake --build build-win -j "$JOBS"
ctest --test-dir build-win --output-on-failure --no-tests=error

step "fuzzing under the address and undefined-behaviour sanitizers"
CXX=clang++ cmake -S . -B build-fuzz -DLAMPSRV_FUZZ=ON -DLAMPSRV_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$JOBS"
fuzz() {  # fuzz TARGET SECONDS: the target's corpus and dictionary from fuzz/
  target=$1
  work="build-fuzz/corpus-$target"
  mkdir -p "$work"
  "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$2" -close_fd_mask=1 \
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
