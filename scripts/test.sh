#!/usr/bin/env bash
# Builds tirnwade twice (plain Release with Hamlib, and with AddressSanitizer + UBSan without it)
# and runs every test in both, then once more with ThreadSanitizer for the live audio tests, and
# the Windows build under wine. Beside them all, the arm64 and armhf cross builds with their
# packages and the decoder's and file modes' tests under qemu; their output follows at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh arm64 armhf

jobs=$(nproc 2>/dev/null || echo 2)

# The ARM stage shares no build folder with the others, and its tests are
# emulated, not timed: a third of the cores, at a lower priority, keeps it
# beside them without starving the real-time tests.
arm_log=$(mktemp)
# Its own session, so that a failure above ends the whole stage with it.
TIRNWADE_JOBS=$(( jobs / 3 > 2 ? jobs / 3 : 2 )) setsid nice -n 10 bash -c '
  started=$SECONDS
  bash scripts/arm64-build.sh && bash scripts/armhf-build.sh
  status=$?
  echo "ARM stage: $((SECONDS - started)) s"
  exit $status' >"$arm_log" 2>&1 </dev/null &
arm_pid=$!
trap 'kill -- "-$arm_pid" 2>/dev/null || true; rm -f "$arm_log"' EXIT

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 ${skip_labels:+-LE "$skip_labels"} \
    ${skip_tests:+-E "$skip_tests"})
}

echo "== Release build =="
# The sound server's loss runs on its own, after the rest and with nothing beside it, and
# up to three times: now and then PortAudio's ALSA thread spins for good once the server is
# gone, and the stream's abort waits on it, in the library, before tirnwade can say a word
# (seen in every stage, most often where the machine is busiest). A run that passes once
# shows the reopening works.
lost_input='^LiveCard\.ALostInputIsReportedAndReopenedWithBackOff$'
skip_tests=$lost_input run_suite build
(cd build && ctest --output-on-failure --timeout 120 --repeat until-pass:3 -R "$lost_input")
echo "== Debian package, from the Release build =="
bash scripts/package.sh build
# This build also keeps the radio-control stub tested: it is the one without Hamlib.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build, without Hamlib =="
# The real-time chronyd run once is enough; its code runs sanitized in refclock_test.
# The sound server's loss runs in the plain build only: at a sanitized build's pace, PortAudio's
# ALSA thread often spins for good once the server is gone, and the stream's abort waits on it
# forever, in the library, before tirnwade can say a word (seen here, and once under
# ThreadSanitizer).
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 skip_labels='^chrony$' \
  skip_tests='^LiveCard\.ALostInputIsReportedAndReopenedWithBackOff$' \
  run_suite build-asan -DTIRNWADE_SANITIZE=ON -DTIRNWADE_BENCH=OFF -DTIRNWADE_HAMLIB=OFF
echo "== ThreadSanitizer build: live audio end to end =="
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release -DTIRNWADE_TSAN=ON -DTIRNWADE_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
tsan_supp="$PWD/tests/live/tsan.supp"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$tsan_supp" \
  ctest -L '^live$' -E '^LiveCard\.ALostInputIsReportedAndReopenedWithBackOff$' \
    --output-on-failure --timeout 600)
echo "== Windows build, tested under wine =="
bash scripts/test-windows.sh
echo "== ARM builds (arm64, armhf), tested under qemu, run beside the stages above =="
arm_status=0
wait "$arm_pid" || arm_status=$?
cat "$arm_log"
exit "$arm_status"
