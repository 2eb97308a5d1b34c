#!/bin/sh
# Checks what a user installs: the install tree, the man page, the Debian
# package (installed with apt-get, so run as root) and the Windows zip under
# wine. Run after scripts/test.sh, which builds build-win.
set -eu
cd "$(dirname "$0")/.."
export WINEDEBUG=-all
# No prompts to install wine-mono or wine-gecko: console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
step() { printf '\n==== %s\n' "$*"; }
fail() { echo "check-packages: $*" >&2; exit 1; }
usage_first_line='usage: lampsrv [COM] [port] or [command] <command> <...>'

step "install tree"
rm -rf build-pkg
cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DLAMPSRV_WERROR=ON \
  -DLAMPSRV_TESTS=OFF -DLAMPSRV_BENCH=OFF >/dev/null
cmake --build build-pkg -j "$(nproc)"
DESTDIR="$PWD/build-pkg/root" cmake --install build-pkg >/dev/null
(cd build-pkg/root && find . -type f | sort) > build-pkg/tree
cat > build-pkg/tree.expected <<'LIST'
./etc/default/lampsrv
./etc/lampsrv/lampsrv.xml
./usr/bin/lampsrv
./usr/lib/systemd/system/lampsrv.service
./usr/share/doc/lampsrv/README.md
./usr/share/doc/lampsrv/lampsrv.xml
./usr/share/man/man1/lampsrv.1
LIST
diff -u build-pkg/tree.expected build-pkg/tree || fail "install tree differs"

step "man page renders without warnings"
man --warnings -l dist/lampsrv.1 >/dev/null 2>build-pkg/man.warnings
[ ! -s build-pkg/man.warnings ] || { cat build-pkg/man.warnings; fail "man warnings"; }

step "Debian package installs and runs"
(cd build-pkg && cpack -G DEB >/dev/null)
apt-get install -y -qq ./build-pkg/lampsrv_*.deb >/dev/null
[ "$(lampsrv | head -n 1)" = "$usage_first_line" ] || fail "installed lampsrv"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/system/lampsrv.service
fi
apt-get purge -y -qq lampsrv >/dev/null

step "Windows zip runs under wine"
(cd build-win && rm -f lampsrv-*-win32.zip && cpack -G ZIP >/dev/null)
rm -rf build-win/unzipped
unzip -q build-win/lampsrv-*-win32.zip -d build-win/unzipped
exe=$(ls build-win/unzipped/*/lampsrv.exe)
i686-w64-mingw32-objdump -p "$exe" | grep -qi 'DLL Name: lib' &&
  fail "lampsrv.exe needs MinGW runtime DLLs"
[ "$(wine "$exe" | head -n 1 | tr -d '\r')" = "$usage_first_line" ] ||
  fail "zipped lampsrv.exe"
echo "packages ok"
