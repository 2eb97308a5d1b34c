#!/bin/sh
# Builds lampsrv and lampsrv-hub, then runs lampsrv's server on the example
# house file (TCP port 8080) with the web remote beside it on
# http://127.0.0.1:8081/. A key press or Ctrl-C stops both, and so does the
# end of lampsrv.
#
# lampsrv drives the CM17A on COM port 1 (/dev/ttyS0); set LAMPSRV_DEVICE to
# another COM number or a device path (/dev/ttyUSB0). Without a CM17A, or
# without the port, every command still gets its answer: nothing goes out.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
device=${LAMPSRV_DEVICE:-1}

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j --target lampsrv lampsrv-hub
state="$root/$build/demo-state"
mkdir -p "$state"

# The hub waits a moment so that its first LOAD finds lampsrv listening. In
# the example house the TV (A3) and the coffee maker (B2) are on appliance
# modules: on and off only.
# With job control off, sh gives it /dev/null for standard input.
(
  sleep 1
  exec "$root/$build/hub/lampsrv-hub" --lampsrv 127.0.0.1:8080 \
    --http 127.0.0.1:8081 --state-dir "$state" --appliances A3,B2
) &
hub=$!
trap 'kill "$hub" 2>/dev/null || true; wait "$hub" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "demo: the remote is on http://127.0.0.1:8081/ (lampsrv on port 8080," \
  "COM port $device); press a key or Ctrl-C to stop both"
# lampsrv keeps the terminal as its standard input, where a key press stops
# it; under a script with no terminal (</dev/null) it runs until killed.
cd examples
status=0
"$root/$build/lampsrv" "$device" 8080 || status=$?
exit "$status"
