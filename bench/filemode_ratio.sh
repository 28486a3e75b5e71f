#!/usr/bin/env bash
# Fast file mode against ffmpeg alone, on a generated recording.
#
#   bench/filemode_ratio.sh [minutes] [rounds]
#
# Prints the wall time of `tirnwade --file` and of the same ffmpeg command
# writing to /dev/null, measured alternately, their ratio (medians), and the
# peak resident memory of tirnwade itself (not ffmpeg). The recording is a
# 48 kHz mono 16-bit WAV, which tirnwade reads without ffmpeg; pass a third
# argument, a wwvgen --rate, for one that goes through ffmpeg's pipe.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
rounds=${2:-3}
rate=${3:-48000}

cmake --build build -j2 --target tirnwade wwvgen-cli >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wav="$work/recording.wav"
./build/tools/wwvgen/wwvgen --out "$wav" --no-truth --duration $((minutes * 60)) --real --noise 0.05 --rate "$rate" >/dev/null
echo "recording: $minutes min, $rate Hz 16-bit WAV, $(du -h "$wav" | cut -f1)"

now() { date +%s.%N; }

run_tirnwade() {
  local start end
  start=$(now)
  HOME="$work" ./build/tirnwade --file "$wav" >/dev/null
  end=$(now)
  echo "$end - $start" | bc
}

# A separate run for the memory: sampling /proc while timing would take CPU
# from the two processes being timed. VmHWM is the peak resident set so far.
peak_rss_kb() {
  local peak=0 hwm
  HOME="$work" ./build/tirnwade --file "$wav" >/dev/null &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
    sleep 0.05
  done
  wait "$pid"
  echo "$peak"
}

run_ffmpeg() {
  local start end
  start=$(now)
  ffmpeg -i "$wav" -f f32le -ar 48000 -ac 1 -loglevel quiet - >/dev/null
  end=$(now)
  echo "$end - $start" | bc
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

tirnwade_times=() ffmpeg_times=()
for ((i = 1; i <= rounds; i++)); do
  t=$(run_tirnwade)
  f=$(run_ffmpeg)
  tirnwade_times+=("$t") ffmpeg_times+=("$f")
  printf 'round %d: tirnwade %.2f s, ffmpeg alone %.2f s\n' "$i" "$t" "$f"
done
t=$(printf '%s\n' "${tirnwade_times[@]}" | median)
f=$(printf '%s\n' "${ffmpeg_times[@]}" | median)
p=$(peak_rss_kb)
printf 'median: tirnwade %.2f s, ffmpeg alone %.2f s, ratio %.3f; peak RSS of tirnwade %.1f MB\n' \
  "$t" "$f" "$(echo "$t / $f" | bc -l)" "$(echo "$p / 1024" | bc -l)"
