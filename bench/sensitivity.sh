#!/usr/bin/env bash
# Runs the sensitivity sweep (bench/sensitivity_sweep.cpp) and publishes its
# table as docs/sensitivity.md and its plot as docs/sensitivity.png.
#
#   bash bench/sensitivity.sh   # about 3 minutes on 2 idle cores, 8 on a busy machine
#
# Settings (environment): FROM and TO (SNR range in dB, 0 and 26), SEEDS per
# step (16), NIST_SEEDS per step for the NIST layout's models (SEEDS), MINUTES per
# run (15), the fade runs: FADE_DB deep (20), FADE_PERIOD seconds (10), at
# FADE_SNR dB (30,20), FADE_SEEDS seeds (16); BUILD (build).
set -euo pipefail
cd "$(dirname "$0")/.."

FROM=${FROM:-0}
TO=${TO:-26}
SEEDS=${SEEDS:-16}
MINUTES=${MINUTES:-15}
NIST_SEEDS=${NIST_SEEDS:-$SEEDS}
FADE_DB=${FADE_DB:-20}
FADE_PERIOD=${FADE_PERIOD:-10}
FADE_SNR=${FADE_SNR:-30,20}
FADE_SEEDS=${FADE_SEEDS:-16}
BUILD=${BUILD:-build}

if ! command -v gnuplot > /dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends gnuplot-nox > /dev/null ||
    { "${sudo_cmd[@]}" apt-get update -qq && "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends gnuplot-nox > /dev/null; }
fi

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" > /dev/null
cmake --build "$BUILD" -j2 --target sensitivity_sweep > /dev/null

work=$(mktemp -d /tmp/tirnwade-sensitivity-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$BUILD/bench/sensitivity_sweep" --from "$FROM" --to "$TO" --seeds "$SEEDS" --minutes "$MINUTES" \
  --nist-seeds "$NIST_SEEDS" --fade-db "$FADE_DB" --fade-period "$FADE_PERIOD" \
  --fade-snr "$FADE_SNR" --fade-seeds "$FADE_SEEDS" \
  --out "$work/sensitivity.tsv" --markdown "$work/table.md" --show-wrong | tee "$work/log.txt"
# The sweep's tables, and the fade runs' table for a section of its own.
sed '/<!-- fades -->/,$d' "$work/table.md" > "$work/steady.md"
sed '1,/<!-- fades -->/d' "$work/table.md" > "$work/fades.md"
gnuplot -e "data='$work/sensitivity.tsv'; out='docs/sensitivity.png'" bench/plot_sensitivity.gp

runs=$(tail -1 "$work/log.txt")
nist_seeds=""
[ "$NIST_SEEDS" = "$SEEDS" ] ||
  nist_seeds=" ($NIST_SEEDS for the two models in the NIST layout, to keep the run short)"
wrong_times=$(awk -F'\t' 'NR > 1 {n += $10} END {print n + 0}' "$work/sensitivity.tsv")
{
  cat << EOF
# How weak can WWV and WWVH be?

The decoder was fed generated WWV and WWVH (\`tools/wwvgen\`) with white noise
at SNRs from $FROM to $TO dB in steps of 1 dB, $SEEDS noise seeds per step$nist_seeds,
$MINUTES minutes of audio per run, at 8000 Hz, in memory, with the file modes'
settings (no check against the system clock, every frame reported from
confidence 1 on). Separately, the NIST layout's models were faded by
$FADE_DB dB with a period of $FADE_PERIOD s at SNRs of ${FADE_SNR//,/ and } dB ($FADE_SEEDS seeds each).
Everything the decoder reported was scored against the generator's ground
truth. Made by \`bash bench/sensitivity.sh\` ($runs).

In short:

$(grep -E '^(clean|real|nist|wwvh): 50%' "$work/log.txt" | sed 's/^/- /; s/%/ %/g')
$(grep -E '^(nist|wwvh) faded' "$work/log.txt" | sed 's/^/- /; s/%/ %/g')
- wrong frames with a wrong time at confidence 2 or more (those that could
  set a clock wrong): $wrong_times in all runs, the fade runs included.

![Shares of ticks, seconds and minutes decoded, and wrong frames, against the SNR](sensitivity.png)

## The SNR used here

**SNR = the power of the 1 kHz tick tone over the power of the noise in a
100 Hz band.** The tick tone of amplitude A has the power A²/2; 100 Hz is the
resolution of the decoder's 10 ms blocks. White noise of RMS σ at sample rate
f spreads σ² over f/2 Hz, so

    SNR = (A²/2) / (σ² · 100 / (f/2))      σ = sqrt((A²/2) / 10^(SNR/10) · (f/2) / 100)

With the generator's levels (tick A = 0.5, 100 Hz pulses 0.2, their resting
level 10 dB lower) the 100 Hz time code sits 8 dB below the tick in the same
noise. Two handy points: 20 dB is σ = 0.224 at 8000 Hz (0.548 at 48000 Hz);
30 dB is σ = 0.071 at 8000 Hz.

## What is counted

- **ticks**: the share of the ticks sent (not the seconds 29 and 59 of the
  real broadcast, nor the 1500 Hz hour tone) that the decoder reported within
  -10..+30 ms of the true second.
- **seconds**: the share of seconds whose symbol (0, 1 or marker) the decoder
  read as sent, its strongest reading of a second counting, as in the decoder.
- **minutes**: the share of the whole minutes in the audio that the decoder
  reported right at least once: the minute, hour, day, year, DUT1, DST and
  leap-second bits as sent, the frame starting at the true start of the
  minute (-10..+50 ms: the block grid, and a tick of second 0 that crosses the
  threshold a few blocks in), and the running UTC beside it equal to the true
  UTC to the second.
- **wrong c1 / wrong c2+**: distinct wrong frames (any field, or the place or
  running UTC) reported at confidence 1, and at confidence 2 or more. The
  number in brackets counts those at confidence 2 or more whose *time* is
  wrong: only those could set a clock wrong (minConfidence is 2 by default).
  The others have only a DUT1, DST or leap-second bit wrong.

"clean" is the bare model: ticks and the 100 Hz code. "real" adds what the
station sends besides: the 800 ms minute tone (1500 Hz at the hour), no tick
at seconds 29 and 59, the 500/600 Hz tones, and the silence around each tick.
Both use the classic layout (markers at seconds 59 and 0).

"nist" is WWV as NIST broadcasts it today: the NIST layout (position markers
at 9, 19, ... 59, no pulse at second 0, the pulses 30 ms after the second),
every sound of "real", and the tones as scheduled (only in seconds 1-44,
440 Hz in minute 2, none in minutes 29 and 59); the voice announcement is
left out (it would run espeak-ng for every minute). "wwvh" is the same from
WWVH: 1200 Hz ticks and minute tone, its own tone schedule, scored against
WWVH's seconds as heard, and a frame counts only when the decoder names
WWVH. In the NIST layout "seconds" includes second 0, right when read as
having no pulse.

## Results

EOF
  cat "$work/steady.md"
  echo
  cat << EOF
## Quick fades

The NIST layout's models, faded by $FADE_DB dB (a raised cosine in dB:
the gain swings between 0 and -$FADE_DB dB) with a period of $FADE_PERIOD s,
the SNR being that of the unfaded signal; at the bottom of each fade the SNR
is $FADE_DB dB lower. $MINUTES minutes per run, $FADE_SEEDS seeds.

EOF
  cat "$work/fades.md"
  echo
  echo "Wrong frames at confidence 2 or more:"
  echo
  if grep -q "conf [2-9]" "$work/log.txt"; then
    grep "conf [2-9]" "$work/log.txt" | sed 's/^ *//; s/^/- /'
  else
    echo "- none"
  fi
  echo
  cat bench/sensitivity-notes.md 2> /dev/null || true
} > docs/sensitivity.md
echo "wrote docs/sensitivity.md and docs/sensitivity.png"
