#!/usr/bin/env bash
# Install rules and the Debian package: `cmake --install --strip` into a temporary prefix puts
# exactly the expected files in place, and CPack builds a .deb that depends on the Qt libraries it
# needs and in which lintian (when installed) finds nothing to report, down to its informational tags.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/root" --strip >/dev/null
expected="bin/tarvex-flash
bin/tarvex-pc
share/applications/tarvex-pc.desktop
share/doc/tarvex-pc/changelog.Debian.gz
share/doc/tarvex-pc/copyright
share/icons/hicolor/scalable/apps/tarvex-pc.svg
share/lintian/overrides/tarvex-pc
share/man/man1/tarvex-flash.1.gz
share/man/man1/tarvex-pc.1.gz
share/metainfo/uk.co.tarvex.tarvexpc.metainfo.xml"
actual=$(cd "$tmp/root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
cd "$tmp/root"
for exe in bin/tarvex-pc bin/tarvex-flash; do
  [ -x "$exe" ] || fail "$exe is not executable"
  # An installed program must not look for libraries in the build tree.
  ! readelf -d "$exe" | grep -Eq 'RPATH|RUNPATH' || fail "$exe keeps a build-tree library path"
  ! readelf -S "$exe" | grep -Eq '\.(symtab|debug_info|comment)' || fail "$exe was not stripped"
done
zcat share/man/man1/tarvex-flash.1.gz | grep -q '^\.SH EXIT STATUS' || fail "man page without exit codes"
# The pages carry the version the program reports.
version=$(bin/tarvex-flash --version | sed -n 's/^tarvex-flash //p')
[ -n "$version" ] || fail "tarvex-flash --version gives no version"
for page in tarvex-pc tarvex-flash; do
  zcat "share/man/man1/$page.1.gz" | head -1 | grep -qF "Tarvex UK PC Program $version\"" ||
    fail "$page.1 does not carry version $version"
done
zcat share/doc/tarvex-pc/changelog.Debian.gz | head -1 | grep -qF "tarvex-pc ($version-" ||
  fail "changelog.Debian does not start with version $version"
grep -qx 'Exec=tarvex-pc' share/applications/tarvex-pc.desktop || fail "desktop entry does not start tarvex-pc"
grep -qx 'Icon=tarvex-pc' share/applications/tarvex-pc.desktop || fail "desktop entry without the icon"
# Software centres' data: valid by AppStream's own checker, offline (any issue but a pedantic one
# fails, save an http address: the maker's servers are http unless the build says otherwise).
metainfo=share/metainfo/uk.co.tarvex.tarvexpc.metainfo.xml
command -v appstreamcli >/dev/null 2>&1 || fail "appstreamcli not found: install appstream (scripts/setup does)"
appstreamcli validate --no-net --strict --override=url-not-secure=pedantic "$metainfo" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "the AppStream data is not valid"; }
grep -qF '<launchable type="desktop-id">tarvex-pc.desktop</launchable>' "$metainfo" ||
  fail "the AppStream data does not name the desktop entry"
grep -qF "<release version=\"$version\"" "$metainfo" || fail "the AppStream data does not carry version $version"
grep -Eq '^Questions and problems go to the maker.s support,$' <(zcat share/man/man1/tarvex-pc.1.gz) ||
  fail "tarvex-pc.1 does not send users to support"
for page in tarvex-pc tarvex-flash; do
  zcat "share/man/man1/$page.1.gz" | grep -Eqx '\.MT [^@ ]+@[^@ ]+' || fail "$page.1 gives no support address"
done
grep -q 'All rights reserved' share/doc/tarvex-pc/copyright || fail "licence text missing"
grep -q '^Copyright: ' share/doc/tarvex-pc/copyright || fail "copyright file without a copyright notice"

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
         ./usr/share/man/man1/tarvex-pc.1.gz ./usr/share/doc/tarvex-pc/changelog.Debian.gz \
         ./usr/share/doc/tarvex-pc/copyright ./usr/share/metainfo/uk.co.tarvex.tarvexpc.metainfo.xml; do
  grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
maintainer=$(dpkg-deb --field "${debs[0]}" Maintainer)
[[ $maintainer =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] || fail "Maintainer without an e-mail address: $maintainer"
long=$(dpkg-deb --field "${debs[0]}" Description | awk 'length > 80')
[ -z "$long" ] || fail "description lines longer than 80 columns: $long"
# Every file's time in the package is the change log's date (SOURCE_DATE_EPOCH), so that two
# builds of one commit give the same bytes.
changelog_time=$(date -u -d "$(zcat "$tmp/root/share/doc/tarvex-pc/changelog.Debian.gz" | sed -n 's/^ -- .*>  //p')" +%s) ||
  fail "the change log's date cannot be read"
other_times=$(dpkg-deb --fsys-tarfile "${debs[0]}" | TZ=UTC tar -t --full-time -v | awk '{ print $4 "T" $5 "Z" }' |
  sort -u | while read -r t; do date -u -d "$t" +%s; done | grep -vx "$changelog_time" || true)
[ -z "$other_times" ] || fail "files in the package not dated $changelog_time (the change log's): $other_times"
mkdir "$tmp/deb"
dpkg-deb --extract "${debs[0]}" "$tmp/deb"
for exe in "$tmp"/deb/usr/bin/*; do
  ! readelf -S "$exe" | grep -Eq '\.(symtab|debug_info|comment)' || fail "the package's $(basename "$exe") is not stripped"
done

# lintian: an error, a warning or an informational tag fails the test (the hardening flags are among
# what it checks).
if command -v lintian >/dev/null 2>&1; then
  lintian --display-info --fail-on error,warning,info "${debs[0]}" >"$tmp/lintian.log" 2>&1 ||
    { cat "$tmp/lintian.log" >&2; fail "lintian reported tags"; }
  cat "$tmp/lintian.log"
else
  echo "lintian is not installed: the package was not linted"
fi
