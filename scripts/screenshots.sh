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

start_xvfb_if_needed 1600x1200

QT_QPA_PLATFORM=xcb "$BUILD_DIR/tests/tavo-screenshots" "$TOP/docs/images"
