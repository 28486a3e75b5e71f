#!/usr/bin/env bash
# The throughput figures side by side, in one run: the decoder alone at
# 48 kHz (seconds of audio per second of CPU), the fast file mode against
# ffmpeg alone on a one-hour 48 kHz WAV, and tirnwade's peak memory.
#
#   bench/throughput.sh [rounds]
#
# Run it on an idle machine: a virtual machine's neighbours can slow a run
# by a third, so the decoder's figure is the best of `rounds` medians.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}

cmake --build build -j2 --target decoder_bench >/dev/null
best=0
for ((i = 1; i <= rounds; i++)); do
  r=$(./build/bench/decoder_bench --benchmark_filter=PushSamplesTenMinutes --benchmark_repetitions=5 2>/dev/null |
      awk '/_median/ { for (k = 1; k <= NF; k++) if ($k ~ /^realtime=/) { sub("realtime=", "", $k); print $k } }')
  v=$(echo "${r%/s}" | sed 's/k$/ * 1000/' | bc)
  printf 'decoder round %d: %.0fx real time\n' "$i" "$v"
  if [ "$(echo "$v > $best" | bc)" = 1 ]; then best=$v; fi
done
printf 'decoder at 48 kHz: %.0fx real time (best of %d medians)\n' "$best" "$rounds"
bash bench/filemode_ratio.sh 60 "$rounds"
