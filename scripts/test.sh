#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite through ctest.
#   scripts/test.sh            the ordinary build, in build/
#   scripts/test.sh sanitize   clang with AddressSanitizer and UndefinedBehaviorSanitizer, in
#                              build-sanitize/, then the fuzz targets
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FLAVOUR=${1:-default}
# The package test builds the .deb (dpkg-shlibdeps finds its library dependencies), checks the
# menu entry and looks for the installed program's window.
TEST_PACKAGES=(xvfb xauth desktop-file-utils dpkg-dev x11-utils)
case "$FLAVOUR" in
    default)
        install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
        BUILD_DIR="$TOP/build"
        build_tree "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        ;;
    sanitize)
        install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" clang libclang-rt-14-dev
        BUILD_DIR="$TOP/build-sanitize"
        build_tree "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVO_SANITIZE=ON -DTAVO_FUZZ=ON
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
        export LSAN_OPTIONS=suppressions=$TOP/scripts/lsan.supp:print_suppressions=0
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        ;;
    *)
        echo "unknown flavour '$FLAVOUR' (default or sanitize)" >&2
        exit 2
        ;;
esac

# Whole-window tests need a real X server; start one when there is no display.
start_xvfb_if_needed

cd "$BUILD_DIR"
ctest --output-on-failure --parallel 2

if [ "$FLAVOUR" = sanitize ]; then
    # A million inputs for every fuzz target; a finding ends the run with an error.
    for fuzzer in "$BUILD_DIR"/fuzz/fuzz_*; do
        [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
        echo "Fuzzing $(basename "$fuzzer")"
        "$fuzzer" -runs=1000000 -max_len=300 -print_final_stats=1 2>&1 | tail -n 12
    done
fi
