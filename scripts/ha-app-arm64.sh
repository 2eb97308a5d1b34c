#!/bin/sh
# Makes the arm64 Debian package of lampsrv and lampsrv-hub for Raspberry Pi
# OS (Debian bookworm arm64) in the app image's cross-compiling build stage,
# and checks it with lintian: the same build as the app's aarch64 image, so
# nothing is emulated.
#
#   sh scripts/ha-app-arm64.sh [WORK]      (default build-arm64)
#
# Run after scripts/deps.sh (podman, runc, lintian) and once after
# scripts/ha-app-image.sh (or scripts/test.sh), which pulls or makes the
# build stage's base image.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/${1:-build-arm64}
fail() { echo "ha-app-arm64: $*" >&2; exit 1; }
podman=${PODMAN:-podman --runtime runc --cgroup-manager=cgroupfs}
mkdir -p "$work"
limits="--ulimit nofile=8192:8192 --ulimit nproc=8192:8192"

base=$(sed -n 's/^FROM --platform=[^ ]* \([^ ]*\) AS build$/\1/p' ha-app/lampsrv/Dockerfile)
$podman image exists "$base" || fail "no $base: run sh scripts/ha-app-image.sh once first"

rm -rf "$work/context"
sh scripts/ha-app.sh "$work/context" >/dev/null
native=$(dpkg --print-architecture)
# shellcheck disable=SC2086
$podman build --platform linux/arm64 --pull=never $limits --target build \
  --build-arg "BUILDPLATFORM=linux/$native" \
  --build-arg TARGETARCH=arm64 -t localhost/lampsrv-app-build-stage:arm64 \
  "$work/context" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build"; }

rm -rf "$work/deb" && mkdir -p "$work/deb"
# cpack in the build stage, on this machine's architecture: dpkg-shlibdeps
# reads the arm64 programs with the cross binutils and the arm64 libraries'
# packages, installed there by multiarch.
# shellcheck disable=SC2086
$podman run --rm --platform "linux/$native" $limits -v "$work/deb:/out" \
  localhost/lampsrv-app-build-stage:arm64 sh -ec '
    apt-get install -y -qq --no-install-recommends file >/dev/null
    export DEB_HOST_ARCH=arm64 DEB_HOST_GNU_TYPE=aarch64-linux-gnu
    cd /build && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=arm64 >/dev/null
    cp lampsrv_*.deb /out/' >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/deb/lampsrv_*_arm64.deb)
dpkg-deb -f "$deb" Package Version Architecture Depends
file_arch=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/lampsrv-hub | file -b - | cut -d, -f2)
case $file_arch in *aarch64*|*ARM*) ;; *) fail "lampsrv-hub in the package is$file_arch" ;; esac
status=0
lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || status=$?
cat "$work/lintian"
if [ $status != 0 ] || grep -q '^[EW]:' "$work/lintian"; then
  fail "lintian: errors or warnings"
fi
echo "arm64 ok: $deb"
