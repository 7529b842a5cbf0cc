#!/usr/bin/env bash
# Install rules and the Debian package: `cmake --install` into a temporary prefix puts exactly the
# expected files in place, and CPack builds a .deb that depends on the Qt libraries it needs.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/root" >/dev/null
expected="bin/tarvex-flash
bin/tarvex-pc
share/applications/tarvex-pc.desktop
share/doc/tarvex-pc/copyright
share/icons/hicolor/scalable/apps/tarvex-pc.svg
share/man/man1/tarvex-flash.1.gz"
actual=$(cd "$tmp/root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
cd "$tmp/root"
for exe in bin/tarvex-pc bin/tarvex-flash; do
  [ -x "$exe" ] || fail "$exe is not executable"
  # An installed program must not look for libraries in the build tree.
  ! readelf -d "$exe" | grep -Eq 'RPATH|RUNPATH' || fail "$exe keeps a build-tree library path"
done
zcat share/man/man1/tarvex-flash.1.gz | grep -q '^\.SH EXIT STATUS' || fail "man page without exit codes"
grep -qx 'Exec=tarvex-pc' share/applications/tarvex-pc.desktop || fail "desktop entry does not start tarvex-pc"
grep -qx 'Icon=tarvex-pc' share/applications/tarvex-pc.desktop || fail "desktop entry without the icon"
grep -q 'All rights reserved' share/doc/tarvex-pc/copyright || fail "licence text missing"

cd "$tmp"
cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single .deb: ${debs[*]}"
info=$(dpkg-deb --info "${debs[0]}")
echo "$info"
[ "$(dpkg-deb --field "${debs[0]}" Package)" = tarvex-pc ] || fail "package name"
depends=$(dpkg-deb --field "${debs[0]}" Depends)
for dep in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6serialport6 qt6-qpa-plugins \
           libcurl4 libsodium23 ca-certificates; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep: $depends"
done
contents=$(dpkg-deb --contents "${debs[0]}")
for f in ./usr/bin/tarvex-pc ./usr/bin/tarvex-flash ./usr/share/applications/tarvex-pc.desktop \
         ./usr/share/icons/hicolor/scalable/apps/tarvex-pc.svg ./usr/share/man/man1/tarvex-flash.1.gz \
         ./usr/share/doc/tarvex-pc/copyright; do
  grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
