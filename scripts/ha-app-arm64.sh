#!/bin/sh
# Builds the Home Assistant app's image for arm64 (aarch64: Raspberry Pi 4
# and 5, most Home Assistant boxes) from the same Dockerfile, under qemu's
# user-mode emulation; starts a container of it and asks its web remote for
# the pages; then makes the arm64 Debian package of lampsrv and lampsrv-hub
# for Raspberry Pi OS inside the image's build stage (the same emulated
# build, so nothing is cross-compiled) and checks it with lintian.
#
#   sh scripts/ha-app-arm64.sh [WORK]      (default build-arm64)
#
# Run as root after scripts/deps.sh (podman, runc, debootstrap,
# qemu-user-static). The real base image cannot be pulled here, so a Debian
# bookworm arm64 base made by debootstrap is imported under its name, into
# podman storage of this script's own (the amd64 test keeps its base under
# the same name). Takes 10 to 20 minutes; it prints the build time.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/${1:-build-arm64}
mkdir -p "$work"
step() { printf '\n==== %s\n' "$*"; }
fail() { echo "ha-app-arm64: $*" >&2; exit 1; }

podman="podman --root $work/storage --runroot $work/run --runtime runc --cgroup-manager=cgroupfs"
# dash knows no ulimit -u: Python reads both hard limits.
hard_nofile=$(/usr/bin/python3 -c 'import resource; print(resource.getrlimit(resource.RLIMIT_NOFILE)[1])')
hard_nproc=$(/usr/bin/python3 -c 'import resource; print(resource.getrlimit(resource.RLIMIT_NPROC)[1])')
limit() { [ "$1" -lt 0 ] || [ "$1" -gt 8192 ] && echo 8192 || echo "$1"; }
limits="--ulimit nofile=$(limit "$hard_nofile"):$(limit "$hard_nofile")
  --ulimit nproc=$(limit "$hard_nproc"):$(limit "$hard_nproc")"

step "qemu for arm64 programs"
binfmt=/proc/sys/fs/binfmt_misc
[ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt
[ -e $binfmt/qemu-aarch64 ] ||
  cat /usr/lib/binfmt.d/qemu-aarch64.conf >$binfmt/register
grep -q '^enabled' $binfmt/qemu-aarch64 || fail "qemu-aarch64 is not enabled"

base=$(sed -n 's/^FROM \([^ ]*\) AS build$/\1/p' dist/home-assistant/Dockerfile.in)
step "arm64 base image $base"
if ! $podman image exists "$base"; then
  rootfs=$work/rootfs
  rm -rf "$rootfs"
  start=$(date +%s)
  debootstrap --arch=arm64 --variant=minbase bookworm "$rootfs" \
    http://deb.debian.org/debian >"$work/debootstrap.log"
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
  tar -C "$rootfs" -c . | $podman import --arch arm64 - "$base" >/dev/null
  rm -rf "$rootfs"
  echo "debootstrap and import: $(($(date +%s) - start)) s"
fi

step "the app's image for arm64"
rm -rf "$work/lampsrv"
sh scripts/ha-app.sh "$work/lampsrv"
start=$(date +%s)
# shellcheck disable=SC2086
$podman build --arch arm64 --pull=never $limits -t localhost/lampsrv-app:arm64 \
  "$work/lampsrv" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build"; }
seconds=$(($(date +%s) - start))
size=$($podman image inspect --format '{{.Size}}' localhost/lampsrv-app:arm64)
arch=$($podman image inspect --format '{{.Architecture}}' localhost/lampsrv-app:arm64)
[ "$arch" = arm64 ] || fail "the image is for $arch"
echo "arm64 image: $((size / 1000000)) MB, built in $seconds s"

step "the arm64 app starts and answers"
app=$work/app
rm -rf "$app"
mkdir -p "$app/data" "$app/config"
token=arm64-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
# No broker here: the hub keeps trying it while the remote answers.
cat >"$app/data/options.json" <<EOF
{"serial_port": "/dev/ttyS0", "appliances": ["B2"], "dim_steps": 32,
 "node": "lampsrv", "broker_url": "mqtt://127.0.0.1:1", "remote_token": "$token"}
EOF
# The CM17A's port: the machine's own, else a stand-in character device
# (no command is sent).
device=/dev/ttyS0
[ -c /dev/ttyS0 ] || device=/dev/null
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
name=lampsrv-app-arm64-$$
trap '$podman rm -f -t 0 "$name" >/dev/null 2>&1 || true' EXIT
# shellcheck disable=SC2086
$podman run -d --name "$name" --init --arch arm64 $limits \
  --device "$device:/dev/ttyS0" -v "$app/data:/data" -v "$app/config:/config" \
  -p "127.0.0.1:$port:8081" localhost/lampsrv-app:arm64 >/dev/null
pages=""
for _ in $(seq 60); do
  pages=$(/usr/bin/python3 - "$port" "$token" <<'PY' 2>/dev/null
import sys, urllib.request
request = urllib.request.Request(
    "http://127.0.0.1:%s/api/pages" % sys.argv[1],
    headers={"Authorization": "Bearer " + sys.argv[2]})
print(urllib.request.urlopen(request, timeout=5).read().decode())
PY
) && break
  sleep 1
done
$podman logs "$name"
printf '%s\n' "$pages" | grep -q '"title":"Living room"' || fail "no pages from the arm64 app"
$podman exec "$name" busybox uname -m
$podman stop -t 10 "$name" >/dev/null
[ "$($podman inspect --format '{{.State.ExitCode}}' "$name")" = 0 ] || fail "the stop"
echo "the arm64 app answered: $pages"

step "arm64 Debian package, checked by lintian"
$podman build --arch arm64 --pull=never $limits --target build \
  -t localhost/lampsrv-app-build:arm64 "$work/lampsrv" >/dev/null
rm -rf "$work/deb" && mkdir -p "$work/deb"
# shellcheck disable=SC2086
$podman run --rm --arch arm64 $limits -v "$work/deb:/out" \
  localhost/lampsrv-app-build:arm64 sh -ec '
    apt-get install -y -qq --no-install-recommends dpkg-dev file >/dev/null
    cd /build && cpack -G DEB >/dev/null && cp lampsrv_*.deb /out/'
deb=$(ls "$work"/deb/lampsrv_*_arm64.deb)
dpkg-deb -f "$deb" Package Version Architecture Depends
status=0
lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || status=$?
cat "$work/lintian"
if [ $status != 0 ] || grep -q '^[EW]:' "$work/lintian"; then
  fail "lintian: errors or warnings"
fi
echo "arm64 ok: $deb"
