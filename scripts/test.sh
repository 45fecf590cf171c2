#!/usr/bin/env bash
# Installs what is missing, checks that every program it and the tests start is there, builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test, runs every suite
# with threads again in a ThreadSanitizer build (ZELVOR_TSAN=0 leaves that out), then builds the
# fuzz targets with clang and runs each for a bounded time. The later builds run one after another
# in the background, at a lower priority, from the start of the first suite: the suites spend much
# of their time waiting on real processes, timers and the network, and the builds take that time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Every program this script and the tests start is on the PATH, or the run stops here, naming it
# and its package: a program the machine happens to have must not stand in for an install step.
. scripts/deps.sh
if ! zelvor_check_programs; then
  echo "stopped before building: the install step did not bring the programs above" >&2
  exit 1
fi

# No include runs up a floor or across sibling folders against scripts/layering.txt.
python3 scripts/check-layering.py

jobs=$(nproc)
build=build/asan
tbuild=build/tsan
fbuild=build/fuzz
tsan=${ZELVOR_TSAN:-1}
have_fuzz=0
if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  have_fuzz=1
fi

# A compiler cache, where the machine has one, makes the three builds below cheap after the first.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# Each step's time since the start, for the log.
step() { echo "== $* at $((SECONDS / 60))m$((SECONDS % 60))s"; }

# The builds after the first run one after another in the background, at a lower priority, while
# the suites run: the ThreadSanitizer tree, the fuzzing tree, then the benchmark programs of the
# first tree (built so that they cannot rot; nothing runs them here). Each writes its output to
# build/<name>.log and, when it ends, its exit status to build/steps/<name>; a failed build ends
# the chain. The chain is a process group of its own, so a run that stops early stops it whole.
steps=build/steps
rm -rf "$steps" && mkdir -p "$steps"
chain_pid=
trap '[ -z "$chain_pid" ] || kill -- "-$chain_pid" 2>/dev/null || true' EXIT
chained_build() { # <name> <command>...
  local name=$1 rc=0
  shift
  "$@" > "build/$name.log" 2>&1 || rc=$?
  echo "$rc" > "$steps/$name.part" && mv "$steps/$name.part" "$steps/$name"
  return "$rc"
}
# Waits for a chained build to end; shows the end of its output and stops if it failed.
await_build() { # <name>
  until [ -e "$steps/$1" ]; do
    if ! kill -0 "$chain_pid" 2>/dev/null && [ ! -e "$steps/$1" ]; then
      echo "the background builds ended before $1 was built:"
      tail -100 "build/$1.log" 2>/dev/null || true
      exit 1
    fi
    sleep 1
  done
  if [ "$(cat "$steps/$1")" != 0 ]; then
    echo "build failed, the end of build/$1.log:"
    tail -100 "build/$1.log"
    exit 1
  fi
  step "$1 built"
}

# The three trees build with clang: it compiles the test programs (GoogleTest and GoogleMock
# instantiated in every file) in less than half the time GCC takes, and on a machine of two cores
# the builds are most of the command. Release builds keep the default compiler.
clang_tree=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# The fuzz targets' seeds are replayed by the fuzzing build below, under the same two sanitizers,
# rather than built a second time here. The benchmark programs are left to the chain.
step "build of $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVOR_SANITIZE=ON -DZELVOR_FUZZ_SEEDS=OFF \
      -DZELVOR_BENCH_IN_ALL=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "${clang_tree[@]}" "${launcher[@]}"
cmake --build "$build" -j "$jobs"
step "$build built"

# ThreadSanitizer: a separate build of every suite whose code runs threads, run like the ASan
# suite (each unit test program whole, the end-to-end suites case by case). The programs that the
# end-to-end and plug-in suites start (ZVVNM, zvvmidid) are those of this build, so the node and
# driver processes run under it too.
tsan_targets=(
  test_protocol test_platform test_platform_midi                # foundation: threads, locks, events
  test_drivers test_drivers_vmidi                               # Ethernet and virtual MIDI drivers
  test_engine test_zuz                                          # engine, node
  test_linkserver test_plugins test_plugins_tcpip test_plugins_usb  # link server, plug-ins
  test_service test_service_midi                                # service, MIDI bridge and manager
  test_manager_link test_manager_upgrade                        # manager's engine link, upgrades
  test_e2e test_e2e_linkapp test_e2e_midi test_e2e_vmidi        # end to end, real processes
  # The manager's GUI suites: JUCE's message thread beside the engine's threads, each program
  # on an Xvfb of its own (the network tabs' items: results delivered on an engine thread).
  test_manager_widgets test_manager_menu test_manager_app test_manager_tabs
)
build_tsan() {
  cmake -S . -B "$tbuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVOR_TSAN=ON -DZELVOR_BENCH=OFF \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "${clang_tree[@]}" "${launcher[@]}" &&
    cmake --build "$tbuild" -j "$jobs" --target "${tsan_targets[@]}"
}
# Fuzzing build: clang, AddressSanitizer and UndefinedBehaviorSanitizer.
build_fuzz() {
  cmake -S . -B "$fbuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DZELVOR_FUZZ=ON \
        "${clang_tree[@]}" "${launcher[@]}" &&
    cmake --build "$fbuild" -j "$jobs" --target fuzz_all
}
set -m # the chain in a process group of its own
(
  renice -n 10 -p "$BASHPID" >/dev/null
  if [ "$tsan" != 0 ]; then chained_build tsan build_tsan || exit 1; fi
  if [ "$have_fuzz" -eq 1 ]; then chained_build fuzz build_fuzz || exit 1; fi
  chained_build bench cmake --build "$build" -j "$jobs" --target bench_all
) &
chain_pid=$!
set +m

# Each GUI test program starts its own Xvfb (tests/manager/guisupport); here a missing display
# fails those tests instead of skipping them.
export ZELVOR_GUI_TEST_REQUIRE_DISPLAY=1
# Likewise the end-to-end cases fail, not skip, when this root cannot make network namespaces.
export ZELVOR_NETNS_TEST_REQUIRE=1
# Any sanitizer report fails the run.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
step "ASan suite"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
step "ASan suite passed"

# Every process writes its reports to one folder (log_path), and any report, in a test or in a
# process it started, fails the step, whether or not the test noticed the process end.
if [ "$tsan" != 0 ]; then
  await_build tsan
  step "ThreadSanitizer suite"
  tsan_logs="$PWD/$tbuild/tsan-reports"
  rm -rf "$tsan_logs" && mkdir -p "$tsan_logs"
  export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$tsan_logs/report"
  tsan_failed=0
  # Only the targets above are built in this tree, so one run over it runs exactly them, with the
  # end-to-end suites' one-at-a-time rule kept across the whole run. The fuzz seeds, and the suites
  # of single-threaded code not in the list (each shows as <target>_NOT_BUILT), are registered
  # without being built here; the ASan run has them.
  ctest --test-dir "$tbuild" --output-on-failure -j "$jobs" --timeout 600 -LE fuzzseeds -E "_NOT_BUILT$" || tsan_failed=1
  unset TSAN_OPTIONS
  if compgen -G "$tsan_logs/report*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$tsan_logs"/report*
    tsan_failed=1
  fi
  [ "$tsan_failed" -eq 0 ] || exit 1
  step "ThreadSanitizer suite passed"
fi

# Fuzzing: each target first runs once over every seed of its corpus (the seeds' test), then for a
# bounded time from them (ZELVOR_FUZZ_SECONDS=0 leaves the fuzzing out, not the seeds).
fuzz_seconds=${ZELVOR_FUZZ_SECONDS:-60}
if [ "$have_fuzz" -eq 1 ]; then
  await_build fuzz
  names=()
  failed=0
  for f in fuzz/fuzz_*.cpp; do
    name=$(basename "$f" .cpp)
    names+=("$name")
    work="$fbuild/corpus-$name"
    rm -rf "$work" && mkdir -p "$work" && cp -r "fuzz/corpus/$name/." "$work/"
    seeds=$(find "$work" -type f | wc -l)
    # -runs=0: every seed is run once and nothing new is tried.
    if [ "$seeds" -gt 0 ] &&
       "$fbuild/fuzz/$name" -runs=0 -artifact_prefix="$fbuild/" "$work" > "$fbuild/$name.seeds.log" 2>&1; then
      echo "$name seeds: $seeds replayed"
    else
      echo "$name seeds failed (fuzz/corpus/$name):"
      tail -50 "$fbuild/$name.seeds.log" 2>/dev/null || true
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
  if [ "$fuzz_seconds" -gt 0 ]; then
    # The targets run side by side, so this takes about fuzz_seconds of wall time.
    pids=()
    for name in "${names[@]}"; do
      echo "fuzzing $name for ${fuzz_seconds}s"
      "$fbuild/fuzz/$name" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        -artifact_prefix="$fbuild/" "$fbuild/corpus-$name" \
        > "$fbuild/$name.log" 2>&1 &
      pids+=($!)
    done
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
  step "fuzzing passed"
fi
await_build bench
echo "all tests passed"
