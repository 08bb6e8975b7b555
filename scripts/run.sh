#!/usr/bin/env bash
# Installs what is missing, builds, starts the simulated sensor and then the application, whose
# port list offers the simulator as a virtual port. Run from anywhere; as root or with sudo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing "${BUILD_PACKAGES[@]}" xauth xvfb
build_tree "$TOP/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display is available to show the window; run it under a virtual X server instead: xvfb-run -a $0"
    exit 1
fi

# The application reads its settings and pictures from its working directory.
RUN_DIR="$TOP/build/run"
mkdir -p "$RUN_DIR"
cp -u "$TOP"/resources/*.png "$TOP"/resources/*.svg "$RUN_DIR"/ 2>/dev/null || true

SENSOR_LINK="$RUN_DIR/simulated-sensor"
# TAVO_SIM_OPTIONS: more options for the simulated sensor, e.g. "--fault no-reply:p=0.05".
# shellcheck disable=SC2086  # split into words on purpose
"$TOP/build/sim/tavo-sim" --link "$SENSOR_LINK" ${TAVO_SIM_OPTIONS:-} > "$RUN_DIR/sim-port.txt" &
SIM_PID=$!
trap 'kill $SIM_PID 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [ -s "$RUN_DIR/sim-port.txt" ] && break
    sleep 0.1
done
echo "Simulated sensor on $(cat "$RUN_DIR/sim-port.txt") ($SENSOR_LINK), address 1, 19200 baud, none, 1"

# Offer the simulator in the port list: the top-level key extraPorts names extra device paths.
INI="$RUN_DIR/gui_settings.ini"
if ! grep -q '^extraPorts=' "$INI" 2>/dev/null; then
    if grep -q '^\[General\]' "$INI" 2>/dev/null; then
        sed -i "/^\[General\]/a extraPorts=$SENSOR_LINK" "$INI"
    else
        { printf '[General]\nextraPorts=%s\n\n' "$SENSOR_LINK"; cat "$INI" 2>/dev/null || true; } > "$INI.new"
        mv "$INI.new" "$INI"
    fi
fi

cd "$RUN_DIR"
"$TOP/build/TAVO-Rarivazi" "$@"
