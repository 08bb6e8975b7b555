#!/usr/bin/env bash
# Makes the README's pictures: the application connected to the simulated sensor, in docs/images/
# (settings.png, live-data.png, viscosity-mapping.png). Installs what is missing, builds, and
# starts a virtual X server when there is no display. Takes about a minute: the live data run
# that long.
#   BUILD_DIR=... scripts/screenshots.sh    use another build folder than build/
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing "${BUILD_PACKAGES[@]}" xvfb xauth
BUILD_DIR=${BUILD_DIR:-$TOP/build}
build_tree "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -z "${DISPLAY:-}" ]; then
    for display in $(seq 90 99); do
        [ -e "/tmp/.X11-unix/X$display" ] || break
    done
    Xvfb ":$display" -screen 0 1600x1200x24 -nolisten tcp > /dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
    export DISPLAY=":$display"
    for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X$display" ] && break
        sleep 0.1
    done
fi

QT_QPA_PLATFORM=xcb "$BUILD_DIR/tests/tavo-screenshots" "$TOP/docs/images"
