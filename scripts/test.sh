#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, runs the engine, node and service suites again in a ThreadSanitizer build
# (ZELVOR_TSAN=0 leaves that out), then builds the fuzz targets with clang and runs each for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
build=build/asan

# A compiler cache, where the machine has one, makes the three builds below cheap after the first.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVOR_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "${launcher[@]}"
cmake --build "$build" -j "$jobs"

# Each GUI test program starts its own Xvfb (tests/manager/guisupport); here a missing display
# fails those tests instead of skipping them.
export ZELVOR_GUI_TEST_REQUIRE_DISPLAY=1
# Any sanitizer report fails the run.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

# ThreadSanitizer: a separate build of the engine, node and service suites (the MIDI bridge's among
# them) and the manager's engine link, run test by test like the ASan suite. Any report fails the
# test that raised it. The drivers, plug-in and end-to-end suites stay with ASan: they reach no
# engine or node lock that these suites leave untested.
if [ "${ZELVOR_TSAN:-1}" != 0 ]; then
  tbuild=build/tsan
  cmake -S . -B "$tbuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVOR_TSAN=ON -DZELVOR_BENCH=OFF \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "${launcher[@]}"
  cmake --build "$tbuild" -j "$jobs" --target test_engine test_zuz test_service test_service_midi test_manager_link
  export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
  for suite in engine zuz service manager/link; do
    ctest --test-dir "$tbuild/tests/$suite" --output-on-failure -j "$jobs" --timeout 600
  done
  unset TSAN_OPTIONS
fi

# Fuzzing: clang build of the fuzz targets, each run for a bounded time from its seeds.
fuzz_seconds=${ZELVOR_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ] && ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  fbuild=build/fuzz
  cmake -S . -B "$fbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVOR_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}"
  cmake --build "$fbuild" -j "$jobs" --target fuzz_all
  # The targets run side by side, so the whole step takes about fuzz_seconds of wall time.
  pids=()
  names=()
  for f in fuzz/fuzz_*.cpp; do
    name=$(basename "$f" .cpp)
    work="$fbuild/corpus-$name"
    rm -rf "$work" && mkdir -p "$work" && cp -r "fuzz/corpus/$name/." "$work/"
    echo "fuzzing $name for ${fuzz_seconds}s"
    "$fbuild/fuzz/$name" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" \
      > "$fbuild/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  failed=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "${names[$i]}: $(grep -E 'stat::number_of_executed_units' "$fbuild/${names[$i]}.log" || echo ran)"
    else
      echo "fuzz target ${names[$i]} failed:"
      tail -50 "$fbuild/${names[$i]}.log"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
fi
echo "all tests passed"
