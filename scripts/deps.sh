#!/bin/sh
# Installs what lampsrv and lampsrv-hub need on Debian 12:
#   sh scripts/deps.sh build   to build and run both programs;
#   sh scripts/deps.sh         also to test and package them (wine, MinGW,
#                              clang, strace, a browser, an MQTT broker,
#                              lintian, podman and debootstrap for the Home
#                              Assistant app's images, a registry for them,
#                              qemu to start the aarch64 one, apparmor to
#                              parse its profile, voluptuous for its rules,
#                              and what Home Assistant's own code in
#                              ../shared/ha-check imports: jsonschema,
#                              awesomeversion, atomicwrites).
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
build="cmake g++ make pkg-config libmicrohttpd-dev nlohmann-json3-dev
  libcli11-dev libtomlplusplus-dev libmosquitto-dev libssl-dev"
test="python3 libgtest-dev googletest clang clang-format libclang-rt-14-dev strace
  g++-mingw-w64-i686 wine wine32 netcat-openbsd socat zip man-db systemd
  lintian tmux mosquitto mosquitto-clients openssl python3-paho-mqtt rtl-433
  chromium chromium-driver python3-selenium python3-yaml
  podman runc catatonit containernetworking-plugins iptables debootstrap
  qemu-user-static binfmt-support docker-registry apparmor
  python3-voluptuous python3-markdown python3-jsonschema python3-awesomeversion
  python3-atomicwrites"
if [ "${1:-}" = build ]; then
  packages=$build
else
  packages="$build $test"
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $packages >/dev/null
