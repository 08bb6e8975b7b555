# Shared by run.sh and test.sh: install what is missing, configure and build.
# Sourced, not run.

set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages needed to build and run the application and its simulated sensor.
BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev libqt5svg5-dev libqt5svg5
    libmodbus-dev libxlsxwriter-dev libboost-dev
    zlib1g-dev  # the workbook test reads the xlsx zip container
    libmosquitto-dev  # publishing the records over MQTT
    fonts-dejavu-core
)

# Installs the packages given that are not installed yet; apt is not touched when all are there.
install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# build_tree <dir> [cmake options...]: configures once, then builds incrementally.
build_tree() {
    local dir=$1
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$TOP" -B "$dir" -G Ninja "$@"
    fi
    cmake --build "$dir" --parallel "$(nproc)"
}

# start_xvfb_if_needed [WxH]: without a display, starts a virtual X server (1280x1024 unless
# given) on the first free display from :90, exports DISPLAY and stops the server when the
# script exits. Returns once the server's socket is there: a window started earlier finds none.
start_xvfb_if_needed() {
    [ -z "${DISPLAY:-}" ] || return 0
    local display
    for display in $(seq 90 99); do
        [ -e "/tmp/.X11-unix/X$display" ] || break
    done
    Xvfb ":$display" -screen 0 "${1:-1280x1024}x24" -nolisten tcp > /dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
    export DISPLAY=":$display"
    for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X$display" ] && break
        sleep 0.1
    done
}
