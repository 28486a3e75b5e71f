#!/usr/bin/env bash
# Runs the sensitivity sweep (bench/sensitivity_sweep.cpp) and publishes its
# table as docs/sensitivity.md and its plot as docs/sensitivity.png.
#
#   bash bench/sensitivity.sh   # about 4 minutes on 2 idle cores, 10 on a busy machine
#
# Settings (environment): FROM and TO (SNR range in dB, 0 and 26), SEEDS per
# step (16), NIST_SEEDS per step for the NIST layout's models (SEEDS), MINUTES per
# run (15), the fade runs: FADE_DB deep (20), FADE_PERIOD seconds (10), at
# FADE_SNR dB (30,20), FADE_SEEDS seeds (16); the I/Q runs, synchronous against
# envelope detection: at IQ_SNR dB (14,20,26,30; empty leaves them out),
# IQ_SEEDS seeds (16), IQ_RATE Hz (12000), the carrier alone faded IQ_FADE_DB
# deep (25) with IQ_FADE_PERIOD seconds (10); the time decided across minutes:
# DECIDE_SEEDS seeds (64; 0 leaves it out) at DECIDE_SNR dB
# (2,3,4,5,6,8,10,12,14,16,18,20), faded at DECIDE_FADE_SNR dB (10,14,20,30) with
# the fade above and again with a period of DECIDE_ALT_PERIOD s (13), which
# does not divide the minute, and both stations Rayleigh-faded with static
# crashes at DECIDE_HF_SNR dB (4,6,8,10,14,20); BUILD (build).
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
IQ_SNR=${IQ_SNR-14,20,26,30}
IQ_SEEDS=${IQ_SEEDS:-16}
IQ_RATE=${IQ_RATE:-12000}
IQ_FADE_DB=${IQ_FADE_DB:-25}
IQ_FADE_PERIOD=${IQ_FADE_PERIOD:-10}
DECIDE_SEEDS=${DECIDE_SEEDS:-64}
DECIDE_SNR=${DECIDE_SNR:-2,3,4,5,6,8,10,12,14,16,18,20}
DECIDE_FADE_SNR=${DECIDE_FADE_SNR:-10,14,20,30}
DECIDE_ALT_PERIOD=${DECIDE_ALT_PERIOD:-13}
DECIDE_HF_SNR=${DECIDE_HF_SNR:-4,6,8,10,14,20}
BUILD=${BUILD:-build}

if ! command -v gnuplot > /dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends gnuplot-nox > /dev/null ||
    { "${sudo_cmd[@]}" apt-get update -qq && "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends gnuplot-nox > /dev/null; }
fi

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" > /dev/null
cmake --build "$BUILD" -j2 --target sensitivity_sweep minute_decision_sweep > /dev/null

work=$(mktemp -d /tmp/tirnwade-sensitivity-XXXXXX)
trap 'rm -rf "$work"' EXIT
iq=()
[ -z "$IQ_SNR" ] || iq=(--iq-snr "$IQ_SNR" --iq-seeds "$IQ_SEEDS" --iq-rate "$IQ_RATE"
  --iq-fade-db "$IQ_FADE_DB" --iq-fade-period "$IQ_FADE_PERIOD")
"$BUILD/bench/sensitivity_sweep" --from "$FROM" --to "$TO" --seeds "$SEEDS" --minutes "$MINUTES" \
  --nist-seeds "$NIST_SEEDS" --fade-db "$FADE_DB" --fade-period "$FADE_PERIOD" \
  --fade-snr "$FADE_SNR" --fade-seeds "$FADE_SEEDS" "${iq[@]}" \
  --out "$work/sensitivity.tsv" --markdown "$work/table.md" --show-wrong | tee "$work/log.txt"
# The sweep's tables, and the fade runs' and the I/Q runs' tables for sections
# of their own.
sed '/<!-- fades -->/,$d; /<!-- iq -->/,$d' "$work/table.md" > "$work/steady.md"
sed '1,/<!-- fades -->/d; /<!-- iq -->/,$d' "$work/table.md" | sed '${/^$/d}' > "$work/fades.md"
sed '1,/<!-- iq -->/d' "$work/table.md" > "$work/iq.md"
# The I/Q runs' wrong frames have a list of their own.
{ grep "conf [2-9]" "$work/log.txt" || true; } | { grep -v '^ *[a-z]* iq ' || true; } > "$work/wrong.txt"
{ grep "conf [2-9]" "$work/log.txt" || true; } | { grep '^ *[a-z]* iq ' || true; } > "$work/wrong-iq.txt"
gnuplot -e "data='$work/sensitivity.tsv'; out='docs/sensitivity.png'" bench/plot_sensitivity.gp

# The time decided across minutes: steady and faded, then faded again with a
# period that moves the fades' bottoms from minute to minute.
decide_sweep() {
  "$BUILD/bench/minute_decision_sweep" --seeds "$DECIDE_SEEDS" --minutes "$MINUTES" \
    --threads "$(nproc)" --fade-db "$FADE_DB" --fade-snr "$DECIDE_FADE_SNR" --voice 1 "$@"
}
if [ "$DECIDE_SEEDS" -gt 0 ]; then
  {
    decide_sweep --snr "$DECIDE_SNR" --fade-period "$FADE_PERIOD"
    # No steady runs the second time: the range is empty.
    decide_sweep --from 1 --to 0 --fade-period "$DECIDE_ALT_PERIOD"
    decide_sweep --snr "$DECIDE_HF_SNR" --fade-snr "" --models hf
  } | tee "$work/decide.txt"
  # The sweep's columns: model, SNR, fade, minutes, then per-minute, decided,
  # after 5 and untrusted (each a number and "%"), wrong, its margin, first
  # trusted, by 10 min.
  awk '$1 ~ /^(nist|wwvh|hf)$/ {
         printf "| %s | %s | %s | %s %% | %s %% | %s %% | %s | %s %% |\n",
                $2, $1, $3, $5, $7, $9, ($15 == "-" ? "-" : $15 " s"), $16 }' \
    "$work/decide.txt" > "$work/decide.md"
  awk '$1 ~ /^(nist|wwvh)$/ && $3 == "-" { print $1 "\t" $2 "\t" $15 "\t" $16 }' \
    "$work/decide.txt" > "$work/first.tsv"
  gnuplot -e "data='$work/first.tsv'; out='docs/first-trusted.png'" bench/plot_first_trusted.gp
fi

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
  if [ -s "$work/wrong.txt" ]; then
    sed 's/^ *//; s/^/- /' "$work/wrong.txt"
  else
    echo "- none"
  fi
  echo
  if [ -s "$work/decide.md" ]; then
    decide_wrong=$(awk '/^trusted wrong times:/ { w += $4; m += $6 } END { print w + 0 " in " m + 0 }' \
      "$work/decide.txt")
    cat << EOF
## The time decided across minutes

Where no minute reads whole, the decision across minutes
(\`src/decoder/minute_decision.h\`) adds every second's evidence for each
symbol over up to 50 minutes and names the most likely time with its margin
over the next (trusted from 15 nats, the confidence that sets a clock). While
the seconds' phase (docs/seconds-phase.md) is held, the seconds it weighs are
read where that phase puts them and counted on through the tracker's relocks;
a line through the ticks that puts them off the held phase is a jump of the
audio's phase, and the decision starts afresh.

$DECIDE_SEEDS seeds of $MINUTES minutes at each SNR, the NIST layout's WWV and
WWVH with every sound and the voice (\`bench/minute_decision_sweep.cpp\`),
judged after each minute: "per-minute" is today's reading of each minute on
its own, "decided" the decision's time right and trusted, "after 5" the same
of the minutes after the first five, "first trusted" the median audio heard
when the time was first right and trusted ("-": in fewer than half the
runs), "by 10 min" the runs trusted and right within 600 s. The fades are
$FADE_DB dB deep; "hf" is the NIST layout from both stations at once, WWVH
6 ms later and 3 dB down, each Rayleigh-faded (0.1 Hz), with six static
crashes a minute, its SNR WWV's. Trusted wrong times: **$decide_wrong minutes**, fades included.

| SNR dB | model | fade | per-minute | decided | after 5 | first trusted | by 10 min |
|---:|---|---|---:|---:|---:|---:|---:|
EOF
    cat "$work/decide.md"
    cat << EOF

![The audio heard before the first trusted time, against the SNR](first-trusted.png)

The audio starts 5 s before a minute: 126 s is two whole minutes, the least
a clean signal needs (a second says at most 13 nats, and a date one bit away
differs in one second a minute).

Fades of $FADE_PERIOD s period stay out of reach at 20 dB. The period divides the
minute, so the bottoms fall on the same seconds of every minute, in every
run and at any phase of the fade: there some bit of the time (the hour's
units at second 20, for one) is only ever heard at 0 dB, and a time that
differs in that bit alone is told from the truth by little more than a nat
a minute (the evidence for a 0 against a 1 there, as the second itself
measures its level and noise: 1.5 nats on average, the wrong way one time in
five; weighed on the running phase and level it is somewhat more, as the
share right but not yet trusted shows, but still far from the 15 nats in five minutes). A period of $DECIDE_ALT_PERIOD s moves the
bottoms from minute to minute.

EOF
  fi
  cat bench/sensitivity-notes.md 2> /dev/null || true
  if [ -s "$work/iq.md" ]; then
    cat << EOF

## Synchronous against envelope detection of I/Q

The NIST layout's WWV ("nist" above) as a software-defined radio delivers it:
complex baseband at $IQ_RATE Hz, AM on a carrier of amplitude 0.4 at 0 Hz,
with the carrier alone faded by $IQ_FADE_DB dB (a raised cosine in dB, period
$IQ_FADE_PERIOD s) while the sidebands stay, as a selective fade does. Each
run's I/Q (the same, sample for sample, for a seed) was read once through the
front end's synchronous detector and once through its envelope detector
(\`IqDemodulator::forceEnvelope\`), and scored as above. The SNR is that of
the audio the synchronous detector hands the decoder while the carrier is at
its full level: in each of I and Q the noise is the carrier's amplitude times
σ at $IQ_RATE Hz. $MINUTES minutes per run, $IQ_SEEDS seeds. "loop locked" is
the share of the audio read while the carrier loop was locked (until its
first lock the audio is the envelope), "lock losses" the times it lost a lock.

EOF
    cat "$work/iq.md"
    echo
    echo "Wrong frames at confidence 2 or more in the I/Q runs:"
    echo
    if [ -s "$work/wrong-iq.txt" ]; then
      sed 's/^ *//; s/^/- /' "$work/wrong-iq.txt"
    else
      echo "- none"
    fi
  fi
} > docs/sensitivity.md
echo "wrote docs/sensitivity.md and docs/sensitivity.png"
