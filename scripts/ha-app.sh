#!/bin/sh
# Writes the Home Assistant app into DIR: config.yaml, the Dockerfile and
# its start script, DOCS.md, CHANGELOG.md, the icon and logo, and the
# project's source (source.tar.gz) that the image is built from. Copy DIR
# into Home Assistant's local apps share (/addons/lampsrv) and the app shows
# up under the store's local apps.
#
#   sh scripts/ha-app.sh DIR
#
# icon.png (128x128) and logo.png (250x100) were made from hub/web/icon.svg
# with Debian's rsvg-convert (librsvg2-bin) and optipng.
#
# The source is `git archive` of HEAD, with any uncommitted changes to
# tracked files; outside a git checkout, the work tree without its build
# folders.
set -eu
[ $# = 1 ] || { echo "usage: sh scripts/ha-app.sh DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
templates=$root/dist/home-assistant

version=$(sed -n 's/^project(lampsrv VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "ha-app: no project VERSION in CMakeLists.txt" >&2; exit 1; }

for file in config.yaml Dockerfile; do
  sed "s/@VERSION@/$version/g" "$templates/$file.in" >"$dir/$file"
done
cp "$templates/run.sh" "$templates/DOCS.md" "$templates/icon.png" \
  "$templates/logo.png" "$dir/"
chmod 0755 "$dir/run.sh"

# CHANGELOG.md from the Debian changelog: one section per version.
awk '
  /^lampsrv \(/ { v = $2; gsub(/[()]/, "", v); printf "%s## %s\n\n", sep, v; sep = "\n"; next }
  /^  \* / { sub(/^  \* /, "- "); print; next }
  /^    / { sub(/^    /, "  "); print; next }
' "$root/dist/changelog" >"$dir/CHANGELOG.md"

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tree=$(git -C "$root" stash create)
  git -C "$root" archive --format=tar.gz -o "$dir/source.tar.gz" "${tree:-HEAD}"
else
  # Without git: the tree as it is, less build folders and this output.
  out=${dir#"$root"/}
  tar -czf "$dir/source.tar.gz" -C "$root" --exclude='./build*' \
    --exclude="./$out" .
fi
echo "ha-app: lampsrv $version app in $dir"
