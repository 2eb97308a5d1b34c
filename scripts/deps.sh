#!/bin/sh
# Installs what building, testing and packaging lampsrv and lampsrv-hub
# needs on Debian 12.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  cmake g++ make python3 libgtest-dev googletest \
  clang clang-format libclang-rt-14-dev \
  g++-mingw-w64-i686 wine wine32 \
  netcat-openbsd socat zip man-db systemd lintian tmux \
  pkg-config libmicrohttpd-dev nlohmann-json3-dev libcli11-dev \
  libtomlplusplus-dev libmosquitto-dev mosquitto mosquitto-clients openssl \
  python3-paho-mqtt chromium chromium-driver python3-selenium >/dev/null
