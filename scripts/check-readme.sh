#!/bin/sh
# Runs the README's first set-up command in a fresh clone, as a new user
# would: asks lampsrv's server for the page listing and the web remote for
# its pages, then stops lampsrv and checks that the remote stops with it.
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
fail() { cat "$clone/log"; echo "check-readme: $*" >&2; exit 1; }
for _ in $(seq 600); do
  grep -q 'CTRL-c to exit' "$clone/log" && break
  sleep 1
done
grep -q 'http://127.0.0.1:8081/' "$clone/log" || fail "no address of the remote"
reply=$(printf 'LOAD\n' | nc -q1 127.0.0.1 8080)
printf '%s\n' "$reply"
printf '%s\n' "$reply" | head -n 2 | tr '\n' ' ' | grep -q '^--PAGE-- Living room ' ||
  fail "no page listing"
pages=""
for _ in $(seq 20); do
  pages=$(/usr/bin/python3 -c 'import urllib.request as u; print(u.urlopen("http://127.0.0.1:8081/api/pages", timeout=5).read().decode())' 2>/dev/null) &&
    printf '%s' "$pages" | grep -q '"title":"Living room"' && break
  sleep 1
done
printf '%s\n' "$pages"
printf '%s' "$pages" | grep -q '"title":"Living room"' || fail "no pages from the remote"
# lampsrv ends: the script and the remote end with it.
pkill -TERM -s "$pid" -x lampsrv
for _ in $(seq 20); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
! kill -0 "$pid" 2>/dev/null || fail "still running after lampsrv stopped"
! pgrep -s "$pid" >/dev/null || fail "the remote outlived lampsrv"
echo "README ok"
