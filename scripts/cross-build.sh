#!/usr/bin/env bash
# Cross-builds tirnwade, its tests and its Debian package for a Linux on ARM,
# and runs the tests under qemu. The per-architecture entry points are
# scripts/arm64-build.sh and scripts/armhf-build.sh; this is what they share.
#
#   bash scripts/cross-build.sh ARCH [BUILD_DIR]   ARCH: arm64 or armhf
#                                                  (default BUILD_DIR: build-ARCH)
#
# Installs what is missing with apt-get (scripts/setup.sh ARCH: Debian's
# cross toolchain, the libraries of Debian's packages for ARCH beside the
# machine's own, qemu-user-static), builds with the toolchain file of ARCH,
# builds and checks the package (scripts/package.sh: lintian, the binary run
# from it under qemu), then runs the decoder's and the file modes' tests
# under qemu through ctest (CMAKE_CROSSCOMPILING_EMULATOR; no binfmt_misc).
# The live and chrony tests need a sound server and chronyd of the host's
# kind and run in the host's build only.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?arm64 or armhf}
case "$arch" in
arm64) triple=aarch64-linux-gnu ;;
armhf) triple=arm-linux-gnueabihf ;;
*) echo "cross-build: no toolchain for $arch" >&2; exit 2 ;;
esac
build_dir=${2:-build-$arch}
# TIRNWADE_JOBS: fewer jobs when other builds run beside this one.
jobs=${TIRNWADE_JOBS:-$(nproc 2>/dev/null || echo 2)}

bash scripts/setup.sh "$arch"

echo "== $arch: build =="
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triple.cmake" >/dev/null
cmake --build "$build_dir" -j "$jobs"
file "$build_dir/tirnwade"

echo "== $arch: Debian package =="
qemu=$(sed -n 's/^TIRNWADE_QEMU:FILEPATH=//p' "$build_dir/CMakeCache.txt")
DEB_HOST_ARCH=$arch TIRNWADE_PACKAGE_RUNNER=$qemu bash scripts/package.sh "$build_dir"

echo "== $arch: tests under $qemu =="
# The decoder's and the file modes' tests. Not here: the live mode's and the
# chrony tests, which need a sound server, a radio daemon or chronyd of the
# host's kind, the real-time file mode's, which plays to a virtual card in
# real time, and those that cannot work under qemu-user:
# - the clock shim's own tests, and the others that start the test program
#   itself again under the shim, run a foreign executable, which the kernel
#   cannot run without binfmt_misc;
# - qemu runs a vfork as a fork, so a program that cannot be started is seen
#   as a child that starts and exits 127, not as a failed launch;
# - a host ffmpeg started by the emulated program inherits the target's clock
#   shim in LD_PRELOAD, which the host's loader refuses on standard error;
# - qemu's fork of a process whose other threads run can leave the child
#   stuck in qemu's own locks: the test that starts every mode at once from
#   threads of its own hangs now and then.
not_under_qemu='^(FileInput\.FfmpegNotOnPathFailsToLaunch|FileModeTest\.FailedLaunchesEndWithExitCodeOne'
not_under_qemu+='|HostileInputTest\.RealTimeModeNeverSetsTheClockFromThem'
not_under_qemu+='|HostileInputTest\.FuzzedSettingsThroughEveryModesQuickStart'
not_under_qemu+='|SignalDelay\.FullDecodeSetsTheClockToTheDecodedTimePlusTheDelay'
not_under_qemu+='|AutoBand\.TheClockIsSetOnlyThroughAnOpenGateAndTheLogLineNamesTheBand)$'
started=$SECONDS
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 300 \
  -LE '^(live|livemode_test|chrony|realtime_test|clocksync_test)$' -E "$not_under_qemu")
echo "$arch: tests under qemu took $((SECONDS - started)) s"

# For information only: emulated time says nothing of a real core's.
echo "== $arch: the decoder's throughput under qemu (48 kHz, ten minutes of audio) =="
"$qemu" "$build_dir/bench/decoder_bench" --benchmark_filter=PushSamplesTenMinutes \
  --benchmark_repetitions=1 2>/dev/null | grep PushSamplesTenMinutes
