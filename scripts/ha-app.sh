#!/bin/sh
# Writes the Home Assistant app for a build on the Home Assistant machine
# itself into DIR: the committed app folder (ha-app/lampsrv) without its
# `image` key, so that the Supervisor builds the image from the Dockerfile,
# plus the project's source (source.tar.gz) it is built from. Copy DIR into
# Home Assistant's local apps share (/addons/lampsrv) and the app shows up
# under the store's local apps. scripts/ha-app-image.sh builds its prebuilt
# images from the same folder.
#
#   sh scripts/ha-app.sh DIR
#   sh scripts/ha-app.sh --changelog    the app's CHANGELOG.md, as made from
#                                       dist/changelog (a test compares)
#
# icon.png (128x128) and logo.png (250x100) were made from hub/http/web/icon.svg
# with Debian's rsvg-convert (librsvg2-bin) and optipng.
#
# The source is `git archive` of HEAD, with any uncommitted changes to
# tracked files; outside a git checkout, the work tree without its build
# folders.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
app=$root/ha-app/lampsrv

# One section per version of the Debian changelog.
changelog() {
  awk '
    /^lampsrv \(/ { v = $2; gsub(/[()]/, "", v); printf "%s## %s\n\n", sep, v; sep = "\n"; next }
    /^  \* / { sub(/^  \* /, "- "); print; next }
    /^    / { sub(/^    /, "  "); print; next }
  ' "$root/dist/changelog"
}
if [ "${1:-}" = --changelog ]; then
  changelog
  exit 0
fi
[ $# = 1 ] || { echo "usage: sh scripts/ha-app.sh DIR" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
case $dir/ in "$app"/*) echo "ha-app: DIR must be outside $app" >&2; exit 2 ;; esac

cp -R "$app"/. "$dir"/
grep -v '^image:' "$app/config.yaml" >"$dir/config.yaml"
chmod 0755 "$dir/run.sh" "$dir/health.sh"

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tree=$(git -C "$root" stash create)
  git -C "$root" archive --format=tar.gz -o "$dir/source.tar.gz" "${tree:-HEAD}"
else
  # Without git: the tree as it is, less build folders and this output.
  out=${dir#"$root"/}
  tar -czf "$dir/source.tar.gz" -C "$root" --exclude='./build*' \
    --exclude="./$out" .
fi
version=$(sed -n 's/^version: "\(.*\)"$/\1/p' "$dir/config.yaml")
echo "ha-app: lampsrv $version app in $dir"
