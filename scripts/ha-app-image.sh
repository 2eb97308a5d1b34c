#!/bin/sh
# Builds the Home Assistant app's image for amd64 and for aarch64 from the
# committed app folder (ha-app/lampsrv) and the source, and pushes both to
# REGISTRY as one multi-arch manifest list: under the path of config.yaml's
# `image` with its registry host replaced by REGISTRY, tagged with the
# version (`ghcr.io/OWNER/lampsrv` and 127.0.0.1:5000 give
# 127.0.0.1:5000/OWNER/lampsrv:VERSION). The release workflow and the tests
# both run it.
#
#   sh scripts/ha-app-image.sh [--release TAG] REGISTRY
#
# --release TAG (the release workflow's git tag, vVERSION): refuses, before
# building or pushing anything, a work tree with uncommitted changes or one
# that git cannot read, or a tag that is not the version.
#
# The version is one: CMakeLists.txt's project version, config.yaml's
# `version`, and the top of dist/changelog and of the app's CHANGELOG.md;
# the script refuses to build when they differ.
#
# Needs podman (PODMAN overrides the command, with its options). The build
# stage's base image (the Dockerfile's first FROM) is pulled; where it
# cannot be pulled, a Debian bookworm minbase is made with debootstrap (as
# root) and imported under its name. The aarch64 image is cross-compiled,
# so no emulation is needed to build it. Both are built in Docker's image
# format and pushed as a Docker manifest list (v2s2): the OCI format has no
# HEALTHCHECK, which the Supervisor's watchdog reads. Work files go to
# LAMPSRV_APP_WORK (default build-app-image); the build logs are there.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
app=ha-app/lampsrv
say() { printf 'ha-app-image: %s\n' "$*"; }
fail() { say "$*" >&2; exit 1; }

release=""
if [ "${1:-}" = --release ]; then
  [ $# -ge 2 ] || fail "--release needs the tag"
  release=$2
  shift 2
fi
[ $# = 1 ] || { echo "usage: sh scripts/ha-app-image.sh [--release TAG] REGISTRY" >&2; exit 2; }
registry=${1%/}

# The four places of the version.
cmake_version=$(sed -n 's/^project(lampsrv VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
app_version=$(sed -n 's/^version: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' $app/config.yaml)
debian_version=$(sed -n '1s/^lampsrv (\([^)]*\)).*/\1/p' dist/changelog)
changelog_version=$(sed -n 's/^## //p' $app/CHANGELOG.md | head -n 1)
if [ -z "$cmake_version" ] || [ "$app_version" != "$cmake_version" ] ||
  [ "$debian_version" != "$cmake_version" ] || [ "$changelog_version" != "$cmake_version" ]; then
  fail "the versions differ: CMakeLists.txt '$cmake_version'," \
    "$app/config.yaml '$app_version', dist/changelog '$debian_version'," \
    "$app/CHANGELOG.md '$changelog_version'"
fi
version=$cmake_version

if [ -n "$release" ]; then
  # A tree git cannot read (not a checkout, or another owner's as root)
  # would list no changes: git's own first line says why.
  if ! listed=$(git status --porcelain 2>/dev/null); then
    fail "refusing a release: git cannot read the work tree:" \
      "$(git status --porcelain 2>&1 >/dev/null | head -n 1)"
  fi
  changed=$(printf '%s' "$listed" | grep -c '^' || true)
  [ "$changed" = 0 ] ||
    fail "refusing a release from a work tree with $changed uncommitted or untracked files: commit them first"
  [ "$release" = "v$version" ] ||
    fail "refusing the tag $release: the version is $version, so the tag must be v$version"
fi

image=$(sed -n 's/^image: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' $app/config.yaml)
case $image in */*) ;; *) fail "config.yaml's image '$image' names no registry host" ;; esac
target=$registry/${image#*/}:$version

podman=${PODMAN:-podman --runtime runc --cgroup-manager=cgroupfs}
work=${LAMPSRV_APP_WORK:-build-app-image}
case $work in /*) ;; *) work=$root/$work ;; esac
mkdir -p "$work"
# dash knows no ulimit -u: Python reads both hard limits, and the builds'
# limits stay below them (podman's defaults exceed them on some machines).
limit() {
  /usr/bin/python3 -c 'import resource, sys
hard = resource.getrlimit(getattr(resource, sys.argv[1]))[1]
print(8192 if hard < 0 else min(8192, hard))' "$1"
}
nofile=$(limit RLIMIT_NOFILE)
nproc=$(limit RLIMIT_NPROC)
limits="--ulimit nofile=$nofile:$nofile --ulimit nproc=$nproc:$nproc"

base=$(sed -n 's/^FROM --platform=[^ ]* \([^ ]*\) AS build$/\1/p' $app/Dockerfile)
[ -n "$base" ] || fail "no build stage in $app/Dockerfile"
if ! $podman image exists "$base" && ! $podman pull -q "$base" >/dev/null 2>&1; then
  say "cannot pull $base: making it with debootstrap"
  rootfs=$work/base-rootfs
  rm -rf "$rootfs"
  start=$(date +%s)
  # No mirror named: debootstrap's own default reaches the Debian archive.
  debootstrap --variant=minbase bookworm "$rootfs" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
  # As debian:bookworm-slim keeps it: no apt lists, no downloaded packages.
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
  tar -C "$rootfs" -c . | $podman import - "$base" >/dev/null
  rm -rf "$rootfs"
  say "base image $base: debootstrap and import in $(($(date +%s) - start)) s"
fi

context=$work/context
rm -rf "$context"
sh scripts/ha-app.sh "$context" >/dev/null

$podman manifest exists "$target" && $podman manifest rm "$target" >/dev/null
$podman manifest create "$target" >/dev/null
# The build stage runs on this machine's own architecture (podman's builder
# does not set the BuildKit platform arguments by itself).
native=$(dpkg --print-architecture)
for arch in amd64 aarch64; do
  case $arch in amd64) debian=amd64 ;; aarch64) debian=arm64 ;; esac
  start=$(date +%s)
  # shellcheck disable=SC2086
  # Docker's image format: the OCI format has no HEALTHCHECK.
  $podman build --platform "linux/$debian" --format docker --pull=never $limits \
    --build-arg "BUILDPLATFORM=linux/$native" \
    --build-arg "TARGETARCH=$debian" \
    --build-arg "BUILD_VERSION=$version" --build-arg "BUILD_ARCH=$arch" \
    -t "localhost/lampsrv-app-build:$arch" "$context" >"$work/build-$arch.log" 2>&1 ||
    { tail -n 40 "$work/build-$arch.log"; fail "the $arch build failed (log: $work/build-$arch.log)"; }
  seconds=$(($(date +%s) - start))
  size=$($podman image inspect --format '{{.Size}}' "localhost/lampsrv-app-build:$arch")
  say "$arch image: $((size / 1000000)) MB, built in $seconds s"
  $podman manifest add "$target" "containers-storage:localhost/lampsrv-app-build:$arch" >/dev/null
done
rm -f "$work/digest"
$podman manifest push --all --format v2s2 --digestfile "$work/digest" "$target" \
  "docker://$target" >"$work/push.log" 2>&1 ||
  { cat "$work/push.log"; fail "the push to $registry failed"; }
# The manifest list's digest (the release workflow signs it) is in
# $work/digest.
say "pushed $target (amd64 and aarch64), $(cat "$work/digest")"
