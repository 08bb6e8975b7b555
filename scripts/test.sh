#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite through ctest.
#   scripts/test.sh            the ordinary build, in build/
#   scripts/test.sh sanitize   clang with AddressSanitizer and UndefinedBehaviorSanitizer, in
#                              build-sanitize/, then the fuzz targets
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FLAVOUR=${1:-default}
# The package test builds the .deb (dpkg-shlibdeps finds its library dependencies), checks the
# menu entry and looks for the installed program's window.
# The MQTT test starts brokers of its own and makes their certificates.
TEST_PACKAGES=(xvfb xauth desktop-file-utils dpkg-dev x11-utils mosquitto mosquitto-clients openssl)
case "$FLAVOUR" in
    default)
        install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
        BUILD_DIR="$TOP/build"
        build_tree "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        # The core alone against Qt 6: the layer beneath the window keeps to what both offer.
        install_missing qt6-base-dev
        build_tree "$TOP/build-qt6-core" -DTAVO_CORE_QT6=ON -DCMAKE_BUILD_TYPE=Release
        ;;
    sanitize)
        install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" clang libclang-rt-14-dev
        BUILD_DIR="$TOP/build-sanitize"
        build_tree "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVO_SANITIZE=ON -DTAVO_FUZZ=ON
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
        export LSAN_OPTIONS=suppressions=$TOP/scripts/lsan.supp:print_suppressions=0
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        # The X platform loads Mesa's GL drivers for nothing we use and unloads them at exit,
        # after which LeakSanitizer finds their globals' allocations with no library to name
        # (and so none to suppress). The windows need no GL.
        export QT_XCB_GL_INTEGRATION=none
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
    # Every fuzz target: first the inputs of earlier findings in fuzz/regressions/<target>/, then
    # fresh inputs grown from the seeds in fuzz/corpus/<target>/ (a million for the two quick
    # ones, TAVO_FUZZ_SECONDS each for those that read whole files). A finding ends the run with
    # an error; its input is kept in build-sanitize/fuzz-findings/<target>/, to be added to the
    # regressions once mended.
    fuzz_seconds=${TAVO_FUZZ_SECONDS:-45}
    for fuzzer in "$BUILD_DIR"/fuzz/fuzz_*; do
        [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
        name=$(basename "$fuzzer")
        target=${name#fuzz_}
        findings="$BUILD_DIR/fuzz-findings/$target/"
        grown="$BUILD_DIR/fuzz-corpus/$target"
        mkdir -p "$findings" "$grown"
        options=(-print_final_stats=1 -artifact_prefix="$findings" -timeout=20 -rss_limit_mb=4096)
        case $target in
            replydecoder | csvline) options+=(-runs=1000000 -max_len=300) ;;
            *) options+=(-max_total_time="$fuzz_seconds") ;;
        esac
        [ -f "$TOP/fuzz/$target.dict" ] && options+=(-dict="$TOP/fuzz/$target.dict")
        corpora=("$grown")
        [ -d "$TOP/fuzz/corpus/$target" ] && corpora+=("$TOP/fuzz/corpus/$target")
        echo "Fuzzing $name"
        if [ -d "$TOP/fuzz/regressions/$target" ]; then
            "$fuzzer" "$TOP/fuzz/regressions/$target"/* > /dev/null 2>&1 \
                || { echo "$name: a regression input fails again" >&2; exit 1; }
        fi
        if ! "$fuzzer" "${options[@]}" "${corpora[@]}" > "$BUILD_DIR/$name.log" 2>&1; then
            tail -n 40 "$BUILD_DIR/$name.log"
            echo "$name found a fault; its input is in $findings" >&2
            exit 1
        fi
        tail -n 12 "$BUILD_DIR/$name.log"
    done
fi
