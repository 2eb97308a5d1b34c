#!/bin/sh
# Checks what a user installs: the install tree, the man pages, the config
# file, the Debian package (lintian-clean, installed with apt-get, so run as
# root) and the Windows zip under wine. Run after scripts/test.sh, which
# builds build-win.
set -eu
cd "$(dirname "$0")/.."
export WINEDEBUG=-all
# No prompts to install wine-mono or wine-gecko: console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
step() { printf '\n==== %s\n' "$*"; }
fail() { echo "check-packages: $*" >&2; exit 1; }
usage_first_line='usage: lampsrv [COM] [port] or [command] <command> <...>'
# lampsrv-hub is packaged wherever hub/ builds it.
hub=no
grep -q 'add_executable(lampsrv-hub' hub/CMakeLists.txt && hub=yes

step "install tree"
rm -rf build-pkg
cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DLAMPSRV_WERROR=ON \
  -DLAMPSRV_TESTS=OFF -DLAMPSRV_BENCH=OFF >/dev/null
cmake --build build-pkg -j "$(nproc)"
DESTDIR="$PWD/build-pkg/root" cmake --install build-pkg >/dev/null
(cd build-pkg/root && find . -type f | sort) > build-pkg/tree
{
  cat <<'LIST'
./etc/default/lampsrv
./etc/lampsrv/lampsrv.xml
./usr/bin/lampsrv
./usr/lib/systemd/system/lampsrv.service
./usr/share/doc/lampsrv/README.md
./usr/share/doc/lampsrv/changelog.gz
./usr/share/doc/lampsrv/copyright
./usr/share/doc/lampsrv/lampsrv.md
./usr/share/doc/lampsrv/lampsrv.xml
./usr/share/man/man1/lampsrv.1.gz
LIST
  [ $hub = no ] || cat <<'LIST'
./etc/default/lampsrv-hub
./etc/lampsrv/lampsrv-hub.toml
./usr/bin/lampsrv-hub
./usr/lib/systemd/system/lampsrv-hub.service
./usr/share/doc/lampsrv/home-assistant.md
./usr/share/doc/lampsrv/hub.md
./usr/share/doc/lampsrv/remote.png
./usr/share/man/man1/lampsrv-hub.1.gz
LIST
} | LC_ALL=C sort > build-pkg/tree.expected
LC_ALL=C sort build-pkg/tree -o build-pkg/tree
diff -u build-pkg/tree.expected build-pkg/tree || fail "install tree differs"
cmp LICENSE build-pkg/root/usr/share/doc/lampsrv/copyright ||
  fail "copyright is not LICENSE"

step "man pages render without warnings"
for page in dist/lampsrv.1 dist/lampsrv-hub.1; do
  [ $hub = yes ] || [ "$page" = dist/lampsrv.1 ] || continue
  man --warnings -l "$page" >/dev/null 2>build-pkg/man.warnings
  [ ! -s build-pkg/man.warnings ] || { cat build-pkg/man.warnings; fail "$page"; }
done

if [ $hub = yes ]; then
  step "lampsrv-hub's config file names every setting"
  # The settings are the names in the table of options (with '_' for
  # '-'); the shipped file must parse as it is and with every setting
  # uncommented, and name each one once.
  sed -n '/^const Option kOptions\[\] = {/,/^};/p' hub/hub_options.cpp |
    sed -n 's/^ *{"\([a-z-]*\)",.*/\1/p' | tr - _ |
    LC_ALL=C sort > build-pkg/hub.settings
  [ -s build-pkg/hub.settings ] || fail "no settings read from hub_options.cpp"
  /usr/bin/python3 - dist/lampsrv-hub.toml build-pkg/hub.settings <<'PY'
import re, sys, tomllib
text = open(sys.argv[1]).read()
tomllib.loads(text)  # as shipped: all comments
full = tomllib.loads(re.sub(r"(?m)^#([a-z_]+ = )", r"\1", text))
wanted = open(sys.argv[2]).read().split()
if sorted(full) != wanted:
    sys.exit("lampsrv-hub.toml names %s, the options are %s" % (sorted(full), wanted))
PY
fi

step "Debian package passes lintian"
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/lampsrv_*.deb)
status=0
lintian --fail-on error,warning "$deb" >build-pkg/lintian 2>&1 || status=$?
cat build-pkg/lintian
if [ $status != 0 ] || grep -q '^[EW]:' build-pkg/lintian; then
  fail "lintian: errors or warnings"
fi
# Every shared library the programs load comes from a package in Depends.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *\([^ ]*\).*/\1/' |
  sort >build-pkg/depends
for program in build-pkg/root/usr/bin/*; do
  for lib in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldd "$program" | awk -v lib="$lib" '$1 == lib { print $3 }')
    # dpkg knows the file by one of its names (/lib is /usr/lib).
    package=$( (dpkg -S "$path" || dpkg -S "$(readlink -f "$path")" ||
      dpkg -S "$(readlink -f "$path" | sed 's|^/usr||')") 2>/dev/null |
      sed -n '1s/[:,].*//p')
    grep -qx "$package" build-pkg/depends ||
      fail "$program needs $lib from $package, not in Depends"
  done
done

step "Debian package installs and runs"
apt-get install -y -qq "./$deb" >/dev/null
trap 'apt-get purge -y -qq lampsrv >/dev/null' EXIT
[ "$(lampsrv | head -n 1)" = "$usage_first_line" ] || fail "installed lampsrv"
units=/usr/lib/systemd/system/lampsrv.service
conffiles="/etc/default/lampsrv /etc/lampsrv/lampsrv.xml"
if [ $hub = yes ]; then
  units="$units /usr/lib/systemd/system/lampsrv-hub.service"
  conffiles="$conffiles /etc/default/lampsrv-hub /etc/lampsrv/lampsrv-hub.toml"
  lampsrv-hub --help >build-pkg/hub.help || fail "lampsrv-hub --help"
  # The man page shows every setting in its config file example, and every
  # option of --help.
  MANWIDTH=200 man -l dist/lampsrv-hub.1 2>/dev/null | col -b >build-pkg/hub.man
  for setting in $(cat build-pkg/hub.settings); do
    grep -q "\b$setting = " build-pkg/hub.man ||
      fail "lampsrv-hub.1 shows no $setting in its config file"
  done
  for option in $(grep -o -e '--[a-z][-a-z]*' build-pkg/hub.help | sort -u); do
    grep -q -e "$option\b" build-pkg/hub.man ||
      fail "lampsrv-hub.1 does not name $option"
  done
  status=0
  lampsrv-hub --no-such-option 2>/dev/null || status=$?
  [ $status = 2 ] || fail "lampsrv-hub with a bad option exits $status, not 2"
  # The config file as shipped starts the hub (still running when stopped).
  rm -rf build-pkg/state && mkdir build-pkg/state
  status=0
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  timeout 2 lampsrv-hub --config /etc/lampsrv/lampsrv-hub.toml \
    --http "127.0.0.1:$port" --lampsrv 127.0.0.1:1 --state-dir build-pkg/state \
    >build-pkg/hub.log 2>&1 || status=$?
  [ $status = 124 ] || { cat build-pkg/hub.log; fail "hub on the shipped config"; }
fi
for conffile in $conffiles; do
  dpkg-query -W -f '${Conffiles}\n' lampsrv | grep -q "^ $conffile " ||
    fail "$conffile is not a conffile"
done
if command -v systemd-analyze >/dev/null; then
  for unit in $units; do
    systemd-analyze verify "$unit"
    # verify keeps its parse warnings (unknown keys, bad values) at the
    # debug level: any line about the unit file itself is one.
    if SYSTEMD_LOG_LEVEL=debug systemd-analyze verify "$unit" 2>&1 |
      grep "^$unit:"; then
      fail "$unit has warnings"
    fi
  done
fi
apt-get purge -y -qq lampsrv >/dev/null
trap - EXIT

step "Windows zip runs under wine"
(cd build-win && rm -f lampsrv-*-win32.zip && cpack -G ZIP >/dev/null)
rm -rf build-win/unzipped
unzip -q build-win/lampsrv-*-win32.zip -d build-win/unzipped
exe=$(ls build-win/unzipped/*/lampsrv.exe)
cmp LICENSE "$(dirname "$exe")/LICENSE" || fail "zip lacks LICENSE"
i686-w64-mingw32-objdump -p "$exe" | grep -qi 'DLL Name: lib' &&
  fail "lampsrv.exe needs MinGW runtime DLLs"
[ "$(wine "$exe" | head -n 1 | tr -d '\r')" = "$usage_first_line" ] ||
  fail "zipped lampsrv.exe"
echo "packages ok"
