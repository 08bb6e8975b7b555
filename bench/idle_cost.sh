#!/usr/bin/env bash
# The application's idle cost in a real X server: a week of records, the Live Data tab with the
# "2 weeks" window and all curves, polling the simulated sensor for 60 s; then the same on the
# Settings tab, where the port list is kept up to date.
#   bench/idle_cost.sh [seconds]      (BUILD_DIR defaults to build/, a RelWithDebInfo build)
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
BUILD_DIR=${BUILD_DIR:-$TOP/build}
SECONDS_RUN=${1:-60}
BENCH="$BUILD_DIR/bench/bench_idlecost"
[ -x "$BENCH" ] || cmake --build "$BUILD_DIR" --target bench_idlecost

start_xvfb_if_needed

export QT_QPA_PLATFORM=xcb
"$BENCH" "$SECONDS_RUN" 1209600 live
"$BENCH" "$SECONDS_RUN" 1209600 settings
