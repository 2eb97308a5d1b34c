#!/bin/sh
# The image's HEALTHCHECK: healthy while lampsrv-hub answers on its own port
# and lampsrv serves its protocol. The Supervisor restarts an unhealthy app
# when the app's Watchdog switch is on. The one line it prints is the health
# log's (docker inspect, podman healthcheck run).
#
# lampsrv serves one client at a time, and a long dim for the hub may keep
# it for up to the hub's wait for lampsrv (100 s): a STATUS that gets no
# answer within 10 s makes lampsrv sick only once it has not answered for
# longer than that; a refused connection makes it sick at once. The hub is asked first, within 5 s: the whole probe
# takes at most about 15 s.
set -u
# The second of /proc/uptime from which lampsrv's silence counts: its last
# answer, or the first probe that got none (the start script removes it).
heard=/tmp/lampsrv-heard
lampsrv_wait=100

# The hub: a file of the remote on the hub's own port, 127.0.0.1:8081 inside
# the app, which needs no token (its API does); the ingress port takes only
# the Supervisor's address. (Debian's busybox wget dies of its own -T.)
timeout 5 wget -q -O /dev/null http://127.0.0.1:8081/icon.svg 2>/dev/null || {
  echo "unhealthy: lampsrv-hub does not answer on port 8081"
  exit 1
}

read -r uptime _ </proc/uptime
now=${uptime%.*}
# (The shell's own "Terminated" for a nc that timeout ended goes nowhere.)
asked=0
reply=$({ printf 'STATUS\n' | timeout 10 nc 127.0.0.1 8080; } 2>/dev/null) || asked=$?
if [ -n "$reply" ]; then
  echo "$now" >"$heard"
  echo "healthy: lampsrv answers STATUS: $reply"
  exit 0
fi
# Refused, or closed with no answer (nc's own end, not timeout's SIGTERM):
# not busy, gone.
if [ $asked -le 1 ]; then
  echo "unhealthy: lampsrv does not serve port 8080 (refused or closed)"
  exit 1
fi
since=$(cat "$heard" 2>/dev/null) || since=""
case $since in
  '' | *[!0-9]*)
    since=$now
    echo "$now" >"$heard"
    ;;
esac
silent=$((now - since))
if [ $silent -le $lampsrv_wait ]; then
  echo "healthy: lampsrv is busy (no answer to STATUS within 10 s, none for $silent s)"
  exit 0
fi
echo "unhealthy: lampsrv has not answered for $silent s"
exit 1
