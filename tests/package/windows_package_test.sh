#!/usr/bin/env bash
# The Windows package as a user gets it: cpack builds the zip (and the installer where NSIS is
# installed); the zip holds the two programs, the DLLs and Qt plugins they load and nothing else; and
# in a fresh Wine prefix, with no path to the build's DLLs or plugins, the unpacked programs run:
# tarvex-flash's version, help, ports and a download from the reference server on 127.0.0.1, and the
# window program's start, offscreen and on its own windows platform. The installer, when built,
# installs silently, its program runs, and its uninstaller removes it again.
# It all happens in a network namespace of its own (loopback only): the window program's start-up
# probe of the maker's address cannot leave the machine.
# Usage: windows_package_test.sh BUILD_DIR VERSION SERVER_EXE OFFSCREEN_PLUGIN_DIR WINE_RUN OBJDUMP
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 BUILD_DIR VERSION SERVER_EXE OFFSCREEN_PLUGIN_DIR WINE_RUN OBJDUMP" >&2; exit 2; }

if [ -z "${TARVEX_PACKAGE_TEST_NETNS:-}" ]; then
  if unshare -n true 2>/dev/null; then
    exec env TARVEX_PACKAGE_TEST_NETNS=1 unshare -n "$0" "$@"
  fi
  # Without one the test still runs: the probe may then reach the network, which changes nothing here.
  echo "note: no network namespace can be made here (unshare -n); running in the machine's own network" >&2
  TARVEX_PACKAGE_TEST_NETNS=none
fi
[ "$TARVEX_PACKAGE_TEST_NETNS" = none ] || ip link set lo up

build=$1 version=$2 server_exe=$3 offscreen_dir=$4 wine_run=$5 objdump=$6
started=$SECONDS
tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix
wine=$(command -v wine64 || command -v wine)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
server_pid='' pc_pid='' xvfb_pid=''
cleanup() {
  set +e  # every step, whatever the one before it did
  [ -n "$pc_pid" ] && kill $pc_pid 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  # Every process of the prefix, then the server itself, gone before its files are.
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }  # how Wine names a Unix path
# Only the package's own DLLs and plugins may be found; the loader's errors are shown, Wine's other
# chatter is not. Wine hands a program no QT_* variable of ours, only WINEQT_* ones (as QT_*): Qt's
# messages go to stderr even from the window program.
unset WINEPATH DISPLAY WAYLAND_DISPLAY
for var in $(compgen -e); do
  [[ $var == WINEQT_* ]] && unset "$var"
done
# No menu entries or icons for the installed program in the real user's home: Wine's menu builder stays off.
export WINEDEBUG=-all,err+module WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' WINEQT_FORCE_STDERR_LOGGING=1
# Wine's loader names a DLL it cannot find; Qt a plugin or library it cannot load.
bad_output='err:module|not found|[Cc]ould not (find|load)|[Cc]annot load|[Ff]ailed to (load|create platform window)|qt\.qpa\.plugin|[Pp]latform plugin|\.dll'

# --- The packages ------------------------------------------------------------------------------------
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
zip=$tmp/pkg/tarvex-pc-$version-win64.zip
installer=$tmp/pkg/tarvex-pc-$version-win64.exe
[ -f "$zip" ] || fail "no $(basename "$zip"): $(ls "$tmp/pkg")"
nsis=no
grep -q '^set(CPACK_GENERATOR ".*NSIS' "$build/CPackConfig.cmake" && nsis=yes
[ $nsis = no ] || [ -f "$installer" ] || fail "NSIS was configured but no $(basename "$installer") was built"

mkdir "$tmp/unpacked"
(cd "$tmp/unpacked" && cmake -E tar xf "$zip")
top=tarvex-pc-$version-win64
[ "$(ls "$tmp/unpacked")" = "$top" ] || fail "the zip does not hold one folder $top: $(ls "$tmp/unpacked")"
pkg=$tmp/unpacked/$top
expected="LICENSE.txt
Qt6Core.dll
Qt6Gui.dll
Qt6Network.dll
Qt6SerialPort.dll
Qt6Widgets.dll
imageformats
imageformats/qgif.dll
imageformats/qjpeg.dll
libgcc_s_seh-1.dll
libstdc++-6.dll
libwinpthread-1.dll
platforms
platforms/qwindows.dll
styles
styles/qwindowsvistastyle.dll
tarvex-flash.exe
tarvex-pc.exe"
actual=$(cd "$pkg" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "the zip's files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
for f in "$pkg"/*.exe "$pkg"/*.dll "$pkg"/*/*.dll; do
  "$objdump" -f "$f" | grep -q 'file format pei-x86-64' || fail "$(basename "$f") is not a 64-bit Windows file"
  ! "$objdump" -h "$f" | grep -q '\.debug_' || fail "$(basename "$f") keeps debugging information"
done

# --- A fresh Wine prefix, on a display of its own ------------------------------------------------------
# The window program on the package's own windows platform needs a display: a private X server.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
grep -qx '[0-9]\+' "$tmp/display" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=:$(cat "$tmp/display")
"$wine" wineboot -i >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log" >&2; fail "wineboot"; }
"$wineserver" -w  # wineboot returns before the prefix is written out
system32=$WINEPREFIX/drive_c/windows/system32
[ -f "$system32/kernel32.dll" ] || fail "the new prefix has no system32"

# Every DLL the programs and plugins import is in the package or is Windows' own: named here before
# any run can only say that something failed to load.
for f in "$pkg"/*.exe "$pkg"/*.dll "$pkg"/*/*.dll; do
  while read -r dll; do
    lower=${dll,,}
    [[ $lower == api-ms-* || $lower == ext-ms-* ]] && continue  # names Windows maps to its own DLLs
    [ -n "$(find "$pkg" -maxdepth 1 -iname "$dll")" ] && continue
    [ -n "$(find "$system32" -maxdepth 1 -iname "$dll")" ] && continue
    fail "${f#"$pkg"/} imports $dll, which is neither in the package nor Windows' own"
  done < <("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' | tr -d '\r')
done

# --- tarvex-flash from the zip -------------------------------------------------------------------------
flash() { "$wine" "$pkg/tarvex-flash.exe" "$@" >"$tmp/out" 2>"$tmp/err"; }
crlf() { tr -d '\r' <"$1"; }
flash --version || fail "--version exit $?: $(cat "$tmp/err")"
[ "$(crlf "$tmp/out")" = "tarvex-flash $version" ] || fail "--version printed: $(cat "$tmp/out")"
[ ! -s "$tmp/err" ] || fail "--version wrote to stderr: $(cat "$tmp/err")"

flash --help || fail "--help exit $?: $(cat "$tmp/err")"
for command in ports detect serial program verify update download check report; do
  grep -q "^  tarvex-flash $command\b" <(crlf "$tmp/out") || fail "--help does not name $command"
done

# A fresh prefix lists Wine's COM ports of the host's serial devices, or none.
flash ports || fail "ports exit $?: $(cat "$tmp/err")"
! grep -qv '^COM[0-9]\+$' <(crlf "$tmp/out") || fail "ports printed more than port names: $(cat "$tmp/out")"
[ ! -s "$tmp/err" ] || fail "ports wrote to stderr: $(cat "$tmp/err")"

# The reference server (this build's, under Wine in the same prefix) serves a file and its checksum.
mkdir -p "$tmp/files/TarvexDownload"
head -c 300000 /dev/urandom >"$tmp/files/TarvexDownload/update.hex"
(cd "$tmp/files/TarvexDownload" && sha256sum update.hex >update.hex.sha256)
"$wine_run" "$server_exe" --port 0 --files "$(winpath "$tmp/files")" --db "$(winpath "$tmp/server.sqlite")" \
  >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
for _ in $(seq 300); do
  grep -qs '^listening on ' "$tmp/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || fail "tarvex-server.exe ended: $(cat "$tmp/server.err")"
  sleep 0.1
done
url=$(crlf "$tmp/server.out" | sed -n '1s|^listening on \(http://127\.0\.0\.1:[0-9]\{1,5\}\)$|\1|p')
[ -n "$url" ] || fail "tarvex-server.exe did not say where it listens: $(head -c 300 "$tmp/server.out")"
flash download "$url/TarvexDownload/update.hex" 'C:\update.hex' ||
  fail "download exit $?: $(cat "$tmp/err")"
cmp "$tmp/files/TarvexDownload/update.hex" "$WINEPREFIX/drive_c/update.hex" || fail "the downloaded file differs"
grep -q "matches its maker's published checksum" "$tmp/err" || fail "download did not check the checksum: $(cat "$tmp/err")"
! grep -Eq "$bad_output" "$tmp/err" || fail "download: $(cat "$tmp/err")"

# --- tarvex-pc from the zip -------------------------------------------------------------------------------
# Two starts at once, each for 5 s: it must still run (or have ended with 0) and report no missing
# plugin or DLL. Offscreen, as a test can watch it: that plugin is not part of the package (users have
# a display), so for this run alone Qt is pointed at the SDK's platforms folder. And on the package's
# own windows platform, the one users get (on the private display), with Wine's loader telling where
# each DLL came from.
WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_PLATFORM_PLUGIN_PATH=$(winpath "$offscreen_dir") \
  "$wine" "$pkg/tarvex-pc.exe" >"$tmp/offscreen.out" 2>"$tmp/offscreen.err" &
pc_pid=$!
WINEDEBUG=$WINEDEBUG,+loaddll "$wine" "$pkg/tarvex-pc.exe" >"$tmp/windows.out" 2>"$tmp/windows.err" &
pc_pid="$pc_pid $!"
sleep 5
for run in offscreen windows; do
  pid=${pc_pid%% *}
  pc_pid=${pc_pid#"$pid"}; pc_pid=${pc_pid# }
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  else
    wait "$pid" || fail "tarvex-pc.exe ($run) ended with exit $?: $(cat "$tmp/$run.err")"
  fi
  ! grep -v ':trace:loaddll:' "$tmp/$run.out" "$tmp/$run.err" | grep -Eq "$bad_output" ||
    fail "tarvex-pc.exe ($run): $(cat "$tmp/$run.out" "$tmp/$run.err")"
done
# Every DLL it loaded was the package's or Windows' own, the windows platform and the style among them.
pkg_win=$(winpath "$pkg" | sed 's/\\/\\\\/g')  # as the loader prints it
loaded=$(sed -n 's/^.*:trace:loaddll:[a-z_]* Loaded L"\([^"]*\)" at [0-9A-Fa-f]*: native$/\1/p' "$tmp/windows.err")
for plugin in 'platforms\\qwindows.dll' 'styles\\qwindowsvistastyle.dll'; do
  grep -qxF "$pkg_win\\\\$plugin" <<<"$loaded" || fail "the windows run did not load $plugin from the package: $loaded"
done
stray=$(grep -vF "$pkg_win\\\\" <<<"$loaded" | grep -viF 'C:\\windows\\' || true)
[ -z "$stray" ] || fail "tarvex-pc.exe loaded DLLs from outside the package: $stray"
# Its support traces show it came through to its own code: the first line names it and its version.
traces=("$WINEPREFIX"/drive_c/users/*/AppData/Local/TarvexUK/logs/tarvex-pc-*.log)
[ ${#traces[@]} -eq 2 ] && [ -f "${traces[1]}" ] || fail "tarvex-pc.exe did not leave two traces: ${traces[*]}"
for trace in "${traces[@]}"; do
  head -1 "$trace" | grep -q " trace tarvex-pc $version (Qt " || fail "trace: $(head -c 300 "$trace")"
done

# --- The installer -------------------------------------------------------------------------------------
if [ $nsis = yes ]; then
  "$wine" "$installer" /S '/D=C:\TarvexTest' >"$tmp/setup.log" 2>&1 || fail "the installer exit $?: $(cat "$tmp/setup.log")"
  installed=$WINEPREFIX/drive_c/TarvexTest
  for f in $expected Uninstall.exe; do
    [ -e "$installed/$f" ] || fail "the installer did not install $f"
  done
  "$wine" 'C:\TarvexTest\tarvex-flash.exe' --version >"$tmp/out" 2>"$tmp/err" || fail "installed --version exit $?"
  [ "$(crlf "$tmp/out")" = "tarvex-flash $version" ] || fail "installed --version printed: $(cat "$tmp/out")"
  shortcut=("$WINEPREFIX"/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/*/Tarvex\ UK\ PC\ Program.lnk)
  [ -f "${shortcut[0]}" ] || fail "no start-menu shortcut"
  grep -aq 'tarvex-pc\.exe' "${shortcut[0]}" || fail "the shortcut does not start tarvex-pc.exe"
  # _?= runs the uninstaller in place, so Wine returns when it is done.
  "$wine" 'C:\TarvexTest\Uninstall.exe' /S '_?=C:\TarvexTest' >"$tmp/uninstall.log" 2>&1 ||
    fail "the uninstaller exit $?: $(cat "$tmp/uninstall.log")"
  left=$(cd "$installed" && find . -mindepth 1 ! -name Uninstall.exe)  # it cannot remove itself in place
  [ -z "$left" ] || fail "the uninstaller left: $left"
  [ ! -e "${shortcut[0]}" ] || fail "the uninstaller left the shortcut"
  echo "installer: installed, ran and uninstalled under Wine"
else
  echo "installer: not built (makensis was not found when the build was configured)"
fi
echo "windows package: $(stat -c %s "$zip") bytes zip, $( [ $nsis = yes ] && stat -c %s "$installer" || echo no) installer, $((SECONDS - started)) s"
