#!/usr/bin/env bash
# Runs the start-phase sweep (bench/start_phase_sweep.cpp): the decoder
# started at every millisecond of a second of the minute tone, the hour tone
# and a normal second, WWV and WWVH, 48000, 44100 and 8000 Hz, 15, 20 and
# 30 dB, in the NIST layout with every sound of the broadcast. Prints the
# per-condition table and the worst runs, each with the command that repeats
# it, and exits non-zero when any run lost the ticks or reported a tick where
# none was sent (seconds 29 and 59, the hour tone's second 0).
#
#   bash bench/start_phase.sh   # about 5 minutes on 10 threads
#
# Settings (environment): JOBS threads (all cores), RUN_SECONDS of audio per run
# (75), STEP_MS between start offsets (1), SEEDS taking turns over them (3),
# WORST runs to list (10), OUT for every run as TSV (none), BUILD (build).
# Anything else on the command line goes to the sweep, e.g. --no-voice.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-0}
RUN_SECONDS=${RUN_SECONDS:-75}
STEP_MS=${STEP_MS:-1}
SEEDS=${SEEDS:-3}
WORST=${WORST:-10}
BUILD=${BUILD:-build}

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$BUILD" -j 4 --target start_phase_sweep > /dev/null

args=(--jobs "$JOBS" --seconds "$RUN_SECONDS" --step-ms "$STEP_MS" --seeds "$SEEDS" --worst "$WORST")
[ -z "${OUT:-}" ] || args+=(--out "$OUT")
# The sweep never needs to set the clock; it runs without the capability.
exec setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
  "$BUILD/bench/start_phase_sweep" "${args[@]}" "$@"
