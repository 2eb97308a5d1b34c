#!/bin/sh
# Runs the README's first set-up command in a fresh clone, as a new user
# would, and asks the server it starts for the page listing.
set -eu
cd "$(dirname "$0")/.."
clone=$(mktemp -d)
trap 'kill -- -"$pid" 2>/dev/null || true; rm -rf "$clone"' EXIT
git clone -q . "$clone/lampsrv"
start=$(awk '/^## Set-up on a fresh machine/ {on = 1} on && /^    / {sub(/^    /, ""); print; exit}' README.md)
echo "README's first command: $start"
cd "$clone/lampsrv"
setsid sh -c "$start" </dev/null >"$clone/log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  grep -q 'CTRL-c to exit' "$clone/log" && break
  sleep 1
done
reply=$(printf 'LOAD\n' | nc -q1 127.0.0.1 8080)
printf '%s\n' "$reply"
printf '%s\n' "$reply" | head -n 2 | tr '\n' ' ' | grep -q '^--PAGE-- Living room ' ||
  { cat "$clone/log"; echo "check-readme: no page listing" >&2; exit 1; }
echo "README ok"
