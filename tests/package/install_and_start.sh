#!/usr/bin/env bash
# Builds the Debian package from the build folder, installs it with apt-get, checks that the
# files land where a desktop looks for them, starts the installed program under the X server
# until its window shows, and removes the package again.
#   install_and_start.sh <build folder>
# Needs root (it installs into /usr); without it the test is skipped (exit 77).
set -euo pipefail

BUILD_DIR=$(cd "$1" && pwd)
PACKAGE=tavo-rarivazi
SKIP=77

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root; run as root to test the .deb"
    exit $SKIP
fi
for tool in cpack apt-get dpkg-deb dpkg-shlibdeps xwininfo; do
    if ! command -v "$tool" > /dev/null; then
        echo "FAIL: $tool is missing (scripts/test.sh installs it)"
        exit 1
    fi
done
# Someone's own installation is not ours to replace or remove.
if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q 'install ok installed'; then
    echo "SKIP: $PACKAGE is already installed on this machine; leaving it alone"
    exit $SKIP
fi

# The installed program talks to the X server like a user's would.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

WORK=$(mktemp -d)
APP_PID=
INSTALLED=
cleanup() {
    [ -n "$APP_PID" ] && kill "$APP_PID" 2> /dev/null || true
    [ -n "$INSTALLED" ] && DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$PACKAGE" > /dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

echo "== building the package"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$WORK/out" > "$WORK/cpack.log" 2>&1 || {
    cat "$WORK/cpack.log"
    echo "FAIL: cpack did not build the package"
    exit 1
}
DEB=$(ls "$WORK"/out/${PACKAGE}_*.deb)
dpkg-deb --field "$DEB"

# Depends must name the toolkit, found by the library scan, and the SVG plugin.
depends=$(dpkg-deb --field "$DEB" Depends)
for needed in libqt5widgets5 libqt5serialport5 libqt5svg5 libmosquitto1; do
    if [[ "$depends" != *"$needed"* ]]; then
        echo "FAIL: Depends lacks $needed: $depends"
        exit 1
    fi
done

echo "== installing"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$DEB"
INSTALLED=yes

missing=0
for file in /usr/bin/TAVO-Rarivazi \
    /usr/share/applications/tavo-rarivazi.desktop \
    /usr/share/icons/hicolor/scalable/apps/tavo-rarivazi.svg \
    /usr/share/icons/hicolor/256x256/apps/tavo-rarivazi.png \
    /usr/share/tavo-rarivazi/Company-Logo.ico \
    /usr/share/tavo-rarivazi/VIR-UDI.png \
    /usr/share/tavo-rarivazi/analog-formula.svg \
    /usr/share/tavo-rarivazi/visc-map.svg \
    /usr/lib/systemd/system/tavo-rarivazi-record@.service; do
    if [ ! -s "$file" ]; then
        echo "FAIL: $file is not installed"
        missing=1
    fi
done
[ $missing -eq 0 ]
grep -qx 'Exec=TAVO-Rarivazi' /usr/share/applications/tavo-rarivazi.desktop
# The recorder's service is there to be enabled, not enabled by the installation.
if compgen -G '/etc/systemd/system/*.wants/tavo-rarivazi-record@*' > /dev/null; then
    echo "FAIL: the installation enabled the recorder's service"
    exit 1
fi
file_size=$(od -An -tu4 -j16 -N8 --endian=big /usr/share/icons/hicolor/256x256/apps/tavo-rarivazi.png | xargs)
if [ "$file_size" != "256 256" ]; then
    echo "FAIL: the theme's 256x256 icon is $file_size"
    exit 1
fi

echo "== starting the installed program"
# From an empty folder, as from a desktop menu: no settings file, no pictures beside it.
mkdir "$WORK/home"
cd "$WORK/home"
# In a sanitized build: the X keyboard library hands strndup a bound longer than its
# unterminated buffer, which the strict string checks take for an overflow; ours are not involved.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" \
    QT_QPA_PLATFORM=xcb TAVO-Rarivazi > "$WORK/app.log" 2>&1 &
APP_PID=$!
shown=
for _ in $(seq 100); do
    if ! kill -0 "$APP_PID" 2> /dev/null; then
        cat "$WORK/app.log"
        echo "FAIL: the installed program ended before showing its window"
        exit 1
    fi
    # The main window carries the application's name as its title; it counts once it is mapped.
    for window in $(xwininfo -root -tree 2> /dev/null | awk '/"TAVO-Rarivazi": \(/ {print $1}'); do
        if xwininfo -id "$window" 2> /dev/null | grep -q 'Map State: IsViewable'; then
            shown=yes
        fi
    done
    [ -n "$shown" ] && break
    sleep 0.2
done
if [ -z "$shown" ]; then
    cat "$WORK/app.log"
    echo "FAIL: no window of the installed program appeared within 20 s"
    exit 1
fi
# Still running a moment later: it did not show a window and then fall over.
sleep 1
kill -0 "$APP_PID"
# The high-density switches count only when set before the application object is built.
if grep -q 'must be set before QCoreApplication is created' "$WORK/app.log"; then
    cat "$WORK/app.log"
    echo "FAIL: start-up sets an application attribute too late"
    exit 1
fi
kill "$APP_PID"
wait "$APP_PID" 2> /dev/null || true
APP_PID=

echo "== removing"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$PACKAGE"
INSTALLED=
if [ -e /usr/bin/TAVO-Rarivazi ]; then
    echo "FAIL: the program is still there after removing the package"
    exit 1
fi
echo "PASS: the package installs, its program starts and shows its window, and it removes cleanly"
