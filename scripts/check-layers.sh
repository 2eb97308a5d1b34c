#!/bin/sh
# The hub's layers: each folder of hub/ includes only what lies below it.
#
#   base/  knows nothing of X10 or lampsrv: the loop, the log, files, names
#   core/  the hub itself: X10, lampsrv and the units, on base
#   mqtt/  and http/  the two front ends, on core; neither knows the other
#   hub/   the program and its options, on everything
#
# Within core, only the hub itself and its view include core/hub.h: its parts
# share the small types of core/hub_types.h instead, so that no part depends
# on the whole.
#
# lampsrv's shared headers (src/: the command grammar, the protocol's limits)
# are X10, so core and above may include them and base may not.
#
#   sh scripts/check-layers.sh [HUB_DIR]       checks the tree (hub/ by default)
#   sh scripts/check-layers.sh --self-test     shows it refusing planted includes
set -eu
cd "$(dirname "$0")/.."

allowed() {  # allowed LAYER: the folders a file of LAYER may include from
  case $1 in
    base) echo "base" ;;
    core) echo "base core src" ;;
    mqtt) echo "base core mqtt src" ;;
    http) echo "base core http src" ;;
    top) echo "base core mqtt http src top" ;;
  esac
}

check() {  # check HUB_DIR: prints each include that breaks the rule
  hub=$1
  status=0
  for file in $(find "$hub" -name '*.h' -o -name '*.cpp' | sort); do
    rel=${file#"$hub"/}
    case $rel in
      tests/* | bench/*) continue ;;
      */*) layer=${rel%%/*} ;;
      *) layer=top ;;
    esac
    case $layer in base | core | mqtt | http | top) ;; *) continue ;; esac
    ok=$(allowed "$layer")
    for included in $(sed -n 's/^#include "\(.*\)"/\1/p' "$file"); do
      case $included in
        */*) from=${included%%/*} ;;
        *) if [ -e "$hub/$included" ]; then from=top
           elif [ -e "src/$included" ]; then from=src
           else from=none; fi ;;
      esac
      if [ "$included" = core/hub.h ] && [ "$layer" = core ]; then
        case $rel in
          core/hub.cpp | core/hub_view.h | core/hub_view.cpp) ;;
          *)
            echo "$rel: #include \"core/hub.h\": a part of the core takes core/hub_types.h"
            status=1 ;;
        esac
      fi
      case " $ok " in
        *" $from "*) ;;
        *)
          echo "$rel: #include \"$included\": $layer may include only from: $ok"
          status=1 ;;
      esac
    done
  done
  return $status
}

if [ "${1:-}" = --self-test ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  check hub >/dev/null || { echo "check-layers: hub/ itself breaks the rule"; exit 1; }
  # Each row: a file, an include planted in it, which must be refused.
  for row in "base/log.cpp core/hub.h" "core/hub.cpp mqtt/mqtt_bridge.h" \
    "core/translate.cpp http/json_api.h" "mqtt/discovery.cpp http/answers.h" \
    "http/json_api.cpp mqtt/mqtt_client.h" "core/listing.cpp hub_options.h" \
    "base/event_loop.cpp cm17a_command.h" "core/admission.cpp core/hub.h"; do
    set -- $row
    rm -rf "$work/hub" && cp -r hub "$work/hub"
    printf '#include "%s"\n' "$2" >>"$work/hub/$1"
    if check "$work/hub" >/dev/null; then
      echo "check-layers: took #include \"$2\" in $1"
      exit 1
    fi
  done
  echo "check-layers: hub/ holds to its layers; 8 planted includes refused"
  exit 0
fi
check "${1:-hub}" && echo "check-layers: hub/ holds to its layers"
