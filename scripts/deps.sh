#!/bin/sh
# Installs what building, testing and packaging lampsrv needs on Debian 12.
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
  netcat-openbsd socat zip man-db systemd >/dev/null
