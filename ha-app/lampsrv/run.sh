#!/bin/sh
# The app's entry point: reads the options the Supervisor wrote, finds the
# MQTT broker, then runs lampsrv on the CM17A's serial port and lampsrv-hub
# beside it until either ends or the Supervisor stops the app. With an
# ESPHome radio (esphome) the hub sends through it, and lampsrv, which then
# only gives the house file's pages, needs no port.
#
# A bad option is one plain line in the app's log, after which the script
# waits for the Supervisor's stop instead of exiting: an app that exits at
# once is started again by the watchdog, and the line would scroll away in
# a loop of restarts. Fixing the option and restarting the app starts it.
# (The Supervisor itself refuses to start the app with a required option
# missing, a device that does not exist or a value its schema refuses: the
# checks of those here are for a container started some other way.)
#
# The Supervisor's stop (SIGTERM, then SIGKILL after its timeout) may come
# at any point, and the app then exits 0 within a few seconds: the shell
# runs a trap only between commands, so whatever may take long (the broker
# lookup, lampsrv, the hub, the sleeps) runs in the background and the
# script waits for it with `wait`, which a signal ends.
#
# LAMPSRV_APP_SUPERVISOR (default http://supervisor) is the Supervisor's API;
# only tests set it, to reach their stand-in.
set -u

supervisor=${LAMPSRV_APP_SUPERVISOR:-http://supervisor}
options=/data/options.json
house=/config/lampsrv.xml
# The config folder as the user sees it from outside the app (Samba, the
# File editor, SSH): /addon_configs/ then the repository's id (`local` for a
# local app, a hash for this repository) and the slug.
outside="the app's config folder (/addon_configs/..._lampsrv)"
state=/data/hub
secrets=/run/lampsrv-hub
hub_user=101

say() { printf 'lampsrv-app: %s\n' "$*"; }

sleeper="" lampsrv="" hub="" stopping=no
# Before lampsrv and the hub run, the stop ends the script at once; after,
# it ends them and the script waits for both to end.
stop() {
  stopping=yes
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null
  [ -n "$lampsrv$hub" ] || exit 0
  kill -TERM $lampsrv $hub 2>/dev/null  # unquoted: the hub's may be empty yet
}
trap stop TERM INT
stopped() {
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null
  exit 0
}

# One line, then nothing until the stop.
give_up() {
  say "$*"
  trap stopped TERM INT
  while :; do
    sleep 3600 &
    sleeper=$!
    wait "$sleeper"
  done
}

option() {  # option NAME: the value as text ("" when absent), a list joined by commas
  jq -r --arg name "$1" \
    '.[$name] // "" | if type == "array" then join(",") else tostring end' \
    "$options"
}

[ -r "$options" ] && jq -e 'type == "object"' "$options" >/dev/null 2>&1 ||
  give_up "cannot read the options in $options: restart the app from its Info tab"

port=$(option serial_port)
esphome=$(option esphome)
[ -n "$port$esphome" ] || give_up "no serial port chosen: choose the CM17A's" \
  "port (serial_port), or give the ESPHome radio's topic (esphome), in the" \
  "app's Configuration tab, save, and start the app again"
[ -z "$port" ] || [ -c "$port" ] || give_up "the serial port $port does not" \
  "exist: plug the CM17A's adapter in, or choose another port in the" \
  "Configuration tab"

if [ ! -e "$house" ] && [ ! -L "$house" ]; then
  cp /usr/share/lampsrv/lampsrv.xml "$house" ||
    give_up "cannot copy the example house file to $outside"
  say "copied the example house file lampsrv.xml to $outside: edit it there" \
    "and restart the app"
fi
# Only a file is read: a FIFO here would hold this script, and lampsrv, for
# good.
[ -f "$house" ] || give_up "cannot read the house file lampsrv.xml in" \
  "$outside: it is not a file; replace it with a readable file and restart" \
  "the app"
problem=$(cat "$house" 2>&1 >/dev/null) ||
  give_up "cannot read the house file lampsrv.xml in $outside" \
    "(${problem#cat: }): replace it with a readable file and restart the app"

node=$(option node)
dim_steps=$(option dim_steps)
appliances=$(option appliances)
rf_repeat=$(option rf_repeat)
rf_events=$(option rf_events)
sensors=$(option sensors)
token=$(option remote_token)
# The hub takes a token of visible ASCII characters alone (it travels in an
# Authorization header). The pattern looks at the whole value, line breaks
# included (grep would look at each line apart).
case $token in
  *[!!-~]*) give_up "the remote_token may hold only visible characters, no" \
    "spaces or line breaks: correct it in the Configuration tab" ;;
esac

# The broker: the user's own when broker_url is set, else the one the
# Supervisor offers (the Mosquitto broker app), with the login it made for
# this app.
broker=$(option broker_url)
mqtt_ca=""
# A login in the URL would be logged with it (the line below names the
# broker): the URL is refused without being shown.
case $broker in
  *@*) give_up "the broker_url may not hold a login (user:password@): put" \
    "the user in broker_user and the password in broker_password" ;;
esac
if [ -n "$broker" ]; then
  user=$(option broker_user)
  # The hub reads the password's file up to its first line break: a
  # password that holds one is refused, not cut (the raw value is looked
  # at, as $(...) drops line breaks at its end).
  jq -e '.broker_password // "" | tostring | test("[\r\n]")' "$options" \
    >/dev/null 2>&1 &&
    give_up "the broker_password may not hold a line break: correct it in" \
      "the Configuration tab"
  password=$(option broker_password)
  ca=$(option broker_ca)
  if [ -n "$ca" ]; then
    case $ca in /*) mqtt_ca=$ca ;; *) mqtt_ca=/config/$ca ;; esac
  fi
else
  # The answer holds the broker's password: a file only root reads, gone
  # once read.
  lookup=/tmp/lampsrv-app-broker
  (umask 077 && exec timeout 20 wget -q -O - \
    --header "Authorization: Bearer ${SUPERVISOR_TOKEN:-}" \
    "$supervisor/services/mqtt" >"$lookup" 2>&1) &
  sleeper=$!
  looked_up=0
  wait "$sleeper" || looked_up=$?
  sleeper=""
  service=$(cat "$lookup" 2>/dev/null)
  rm -f "$lookup"
  [ "$looked_up" = 0 ] ||
    give_up "no MQTT broker from the Supervisor (${service#wget: }): install" \
      "and start the Mosquitto broker app, or set broker_url in the" \
      "Configuration tab"
  printf '%s' "$service" | jq -e '(.data // .).host | strings | length > 0' \
    >/dev/null 2>&1 ||
    give_up "no MQTT broker: the Supervisor's answer names no host"
  field() {
    printf '%s' "$service" | jq -r --arg name "$1" '(.data // .)[$name] // "" | tostring'
  }
  host=$(field host)
  case $host in *:*) host="[$host]" ;; esac
  scheme=mqtt
  [ "$(field ssl)" = true ] && scheme=mqtts
  broker="$scheme://$host:$(field port)"
  user=$(field username)
  password=$(field password)
fi

# Secrets go to files only the hub's user reads, never on a command line.
# health.sh's note of when lampsrv last answered is of the lampsrv before.
rm -rf "$secrets" /tmp/lampsrv-heard
mkdir -p "$secrets" "$state"
chown "$hub_user:$hub_user" "$secrets" "$state"
chmod 0700 "$secrets"
secret() {  # secret NAME VALUE: writes the file, prints its path
  (umask 077 && printf '%s\n' "$2" >"$secrets/$1")
  chown "$hub_user:$hub_user" "$secrets/$1"
  printf '%s' "$secrets/$1"
}

set -- --lampsrv 127.0.0.1:8080 --state-dir "$state" \
  --ingress 0.0.0.0:8099 --ingress-peer 172.30.32.2 \
  --mqtt "$broker" --node "${node:-lampsrv}" --dim-steps "${dim_steps:-32}"
[ -z "$appliances" ] || set -- "$@" --appliances "$appliances"
[ -z "$esphome" ] || set -- "$@" --esphome "$esphome"
# Each on and off goes out rf_repeat times; 1 (each once) is the hub's own
# default.
[ -z "$rf_repeat" ] || [ "$rf_repeat" = 1 ] || set -- "$@" --rf-repeat "$rf_repeat"
# X10 radio heard through rtl_433 on the same broker (off when emptied).
[ -z "$rf_events" ] || set -- "$@" --rf-events "$rf_events"
[ -z "$sensors" ] || set -- "$@" --sensors "$sensors"
[ -z "$user" ] || set -- "$@" --mqtt-user "$user"
[ -z "$password" ] || set -- "$@" --mqtt-password-file "$(secret mqtt-password "$password")"
# The hub's copy of the CA certificate: the user's file may be root's alone.
# Only a regular file of at most 1 MB in the config folder is taken, its
# path followed through any links first; the copy stops past 1 MB, whatever
# the file became meanwhile.
ca_limit=1048576
ca_problem() {  # ca_problem PATH: why it is not taken, or nothing
  real=$(realpath "$1" 2>/dev/null)
  [ -n "$real" ] && [ -e "$real" ] || { echo "there is no such file"; return; }
  case $real in
    /config/*) ;;
    *) echo "it is not in the config folder"; return ;;
  esac
  [ -f "$real" ] || { echo "it is not a file"; return; }
  head -c $((ca_limit + 1)) "$real" >"$secrets/broker-ca.pem" 2>/dev/null ||
    { echo "it cannot be read"; return; }
  [ "$(wc -c <"$secrets/broker-ca.pem")" -le $ca_limit ] ||
    echo "it is larger than 1 MB"
}
if [ -n "$mqtt_ca" ]; then
  problem=$(ca_problem "$mqtt_ca")
  if [ -n "$problem" ]; then
    rm -f "$secrets/broker-ca.pem"
    give_up "cannot take the broker's CA certificate $ca (broker_ca):" \
      "$problem; put the certificate's file in $outside and give its name"
  fi
  chown "$hub_user:$hub_user" "$secrets/broker-ca.pem"
  set -- "$@" --mqtt-ca "$secrets/broker-ca.pem"
fi
# The remote's own port for phones outside Home Assistant, only with a token;
# without one it stays inside the app.
if [ -n "$token" ]; then
  set -- "$@" --http 0.0.0.0:8081 --token-file "$(secret token "$token")"
else
  set -- "$@" --http 127.0.0.1:8081
fi

say "lampsrv on ${port:-no serial port} (TCP port 8080), the hub on the" \
  "broker $broker as node ${node:-lampsrv}${esphome:+, its frames through the" \
  "ESPHome radio $esphome}${token:+, the remote on port 8081}"

# lampsrv reads the house file from its working directory; its standard
# input is /dev/null, whose end never stops it. COM port 0 is no port: the
# radio sends.
(cd /config && exec lampsrv "${port:-0}" 8080 </dev/null) &
lampsrv=$!
# The hub's first LOAD should find lampsrv listening: wait (at most 5 s)
# for its socket on port 8080 (1F90) in the LISTEN state (0A).
for _ in 1 2 3 4 5 6 7 8 9 10; do
  [ $stopping = no ] || break
  grep -q ':1F90 00000000:0000 0A' /proc/net/tcp 2>/dev/null && break
  kill -0 "$lampsrv" 2>/dev/null || break
  sleep 0.5
done
if [ $stopping = no ]; then
  start-stop-daemon -S -q -c "$hub_user:$hub_user" -x /usr/bin/lampsrv-hub -- \
    "$@" </dev/null &
  hub=$!
fi

# Until either ends or the stop: the Supervisor's SIGTERM ends the wait.
while [ $stopping = no ] && kill -0 "$lampsrv" 2>/dev/null &&
  kill -0 "$hub" 2>/dev/null; do
  sleep 1 &
  sleeper=$!
  wait "$sleeper"
  sleeper=""
done

# The stop: both were sent SIGTERM; the app ends once both have.
if [ $stopping = yes ]; then
  say "stopping: the Supervisor asked"
  wait $lampsrv $hub 2>/dev/null
  exit 0
fi

if kill -0 "$hub" 2>/dev/null; then
  ended=lampsrv other=$hub other_name=lampsrv-hub
else
  ended=lampsrv-hub other=$lampsrv other_name=lampsrv
fi
status=0
if [ "$ended" = lampsrv ]; then wait "$lampsrv" || status=$?; else wait "$hub" || status=$?; fi
# The hub's status 2 is an option it refused (its own line says which): a
# bad option like the others, not a failure that a restart could mend.
refused=no
[ "$ended" = lampsrv-hub ] && [ "$status" = 2 ] && refused=yes
# A stop meanwhile ends the wait above: then it is the stop that ends both.
if [ $stopping = yes ]; then
  say "stopping: the Supervisor asked"
elif [ $refused = no ]; then
  say "$ended ended (exit status $status): stopping $other_name"
fi
kill -TERM "$other" 2>/dev/null
wait "$lampsrv" 2>/dev/null
wait "$hub" 2>/dev/null
[ $stopping = yes ] && exit 0
[ $refused = yes ] &&
  give_up "lampsrv-hub refused an option (the line above says which):" \
    "correct it in the Configuration tab and start the app again"
exit 1
