#!/usr/bin/env bash
# A long decode through the real ffmpeg: HOURS of generated WWV (the real
# broadcast's sounds, moderate noise, a sound card a little fast) in the fast
# file mode. Checks that every minute is decoded once and right, samples the
# resident memory of tirnwade from /proc while it runs, and compares the time
# taken with ffmpeg decoding the same file alone.
#
#   bash bench/longrun.sh                  # 24 hours, a few minutes on 2 cores
#   HOURS=1 bash bench/longrun.sh          # a quick look
#
# Settings (environment): HOURS (24), NOISE (RMS at 8000 Hz, 0.15: an SNR of
# 23.5 dB as docs/sensitivity.md defines it), PPM (20), SEED (1), BUILD (build),
# WORK (/tmp/tirnwade-longrun; the recording there takes 58 MB per hour).
# ANALYZE_ONLY=1 checks the output of the last run in WORK again.
set -euo pipefail
cd "$(dirname "$0")/.."

HOURS=${HOURS:-24}  # whole hours
NOISE=${NOISE:-0.15}
PPM=${PPM:-20}
SEED=${SEED:-1}
BUILD=${BUILD:-build}
WORK=${WORK:-/tmp/tirnwade-longrun}
START=2026-12-31T11:59:50Z  # crosses midnight into a new year
RATE=8000                   # ffmpeg resamples to 48 kHz as for any file

generate_and_decode() {
  for tool in "$BUILD/tirnwade" "$BUILD/tools/wwvgen/wwvgen"; do
    [ -x "$tool" ] || { echo "missing $tool: cmake -S . -B $BUILD && cmake --build $BUILD -j2" >&2; exit 1; }
  done
  mkdir -p "$WORK/home"
  # Private copies, so that a rebuild during the run changes nothing.
  cp "$BUILD/tirnwade" "$BUILD/tools/wwvgen/wwvgen" "$WORK/"

  seconds=$((HOURS * 3600))
  echo "== generating $HOURS h at $RATE Hz (noise $NOISE, $PPM ppm, seed $SEED)"
  "$WORK/wwvgen" --out "$WORK/longrun.wav" --truth "$WORK/longrun.truth.json" --start "$START" \
    --duration "$seconds" --rate "$RATE" --real --noise "$NOISE" --ppm "$PPM" --seed "$SEED"

  now() { date +%s.%N; }

  echo "== ffmpeg alone"
  t0=$(now)
  ffmpeg -nostdin -loglevel quiet -i "$WORK/longrun.wav" -f f32le -ar 48000 -ac 1 - > /dev/null
  ffmpeg_seconds=$(echo "$(now) - $t0" | bc)

  echo "== tirnwade --file (memory sampled 5 times a second)"
  # The fast file mode never sets the clock; it runs without the right to all the same.
  t0=$(now)
  HOME="$WORK/home" setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
    "$WORK/tirnwade" --file "$WORK/longrun.wav" > "$WORK/out.txt" 2> "$WORK/err.txt" &
  pid=$!
  printf 'elapsed_s\tvmrss_kb\tlast_frame_line\n' > "$WORK/rss.tsv"
  while kill -0 "$pid" 2> /dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2> /dev/null || true)
    last=$(tail -c 2000 "$WORK/out.txt" | grep -o '==> [0-9-]* [0-9:]*' | tail -1 | cut -c5- || true)
    [ -n "$rss" ] && printf '%s\t%s\t%s\n' "$(echo "$(now) - $t0" | bc)" "$rss" "$last" >> "$WORK/rss.tsv"
    sleep 0.2
  done
  wait "$pid" && status=0 || status=$?
  tirnwade_seconds=$(echo "$(now) - $t0" | bc)
  printf '%s %s %s\n' "$status" "$ffmpeg_seconds" "$tirnwade_seconds" > "$WORK/times.txt"
}

[ "${ANALYZE_ONLY:-0}" = 1 ] || generate_and_decode
read -r status ffmpeg_seconds tirnwade_seconds < "$WORK/times.txt"

python3 - "$WORK" "$status" "$ffmpeg_seconds" "$tirnwade_seconds" <<'EOF'
import calendar, json, re, statistics, sys, time

work, status, ffmpeg_s, tirnwade_s = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
truth = json.load(open(f"{work}/longrun.truth.json"))
hours = truth["durationSeconds"] / 3600
start = truth["startUtcMs"] / 1000.0
end = start + truth["durationSeconds"]
frames = {f["minuteUtcSeconds"]: f for f in truth["frames"]}
# A minute can be decoded once all of it, and the measurement of its last
# second 0.83 s in, is in the audio, after the decoder's 2 s warm-up.
expected = {m for m in frames if m >= start + 2 and m + 59.9 <= end}

line_re = re.compile(r"==> (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) UTC  Day (\d{3})  UT1([+-]\d\.\d)s  \[conf:(\d+)\]")
lines = []
for m in line_re.finditer(open(f"{work}/out.txt").read()):
    y, mo, d, h, mi, s, day, dut1, conf = m.groups()
    utc = calendar.timegm((int(y), int(mo), int(d), int(h), int(mi), int(s)))
    lines.append((utc, int(day), float(dut1), int(conf)))

# A line names the running UTC and the fields of the latest frame: the
# minute just completed at second 59, the one before it from second 0 on.
def wrong(utc, day, dut1):
    minute = utc - utc % 60 - (0 if utc % 60 == 59 else 60)
    f = frames.get(minute)
    return f is None or f["dayOfYear"] != day or round(f["dut1"] * 10) != round(dut1 * 10)

first_finds = {}
for utc, day, dut1, conf in lines:
    if utc % 60 == 59:
        first_finds.setdefault(utc - 59, []).append((day, dut1, conf))
decoded_once = sum(1 for m in expected if len(first_finds.get(m, [])) == 1)
repeated = sum(1 for m in first_finds if len(first_finds[m]) > 1)
wrong_lines = [l for l in lines if wrong(l[0], l[1], l[2])]
wrong_conf2 = [l for l in wrong_lines if l[3] >= 2]
jumps = sum(1 for a, b in zip(lines, lines[1:]) if b[0] - a[0] != 1)
missing = sorted(expected - set(first_finds))

rss = []
for row in open(f"{work}/rss.tsv").read().splitlines()[1:]:
    parts = row.split("\t")
    if len(parts) == 3 and parts[2]:
        utc = calendar.timegm(time.strptime(parts[2], "%Y-%m-%d %H:%M:%S"))
        rss.append(((utc - start) / 3600.0, int(parts[1])))
first_hour = [kb for h, kb in rss if h < 1]
last_hour = [kb for h, kb in rss if h >= hours - 1]
def span(v):
    if not v:
        return "no samples"
    return f"{min(v) / 1024:.2f}-{max(v) / 1024:.2f} MiB (median {statistics.median(v) / 1024:.2f}, {len(v)} samples)"

print(f"""
exit status:                 {status}
frame lines:                 {len(lines)} ({jumps} not 1 s after the one before)
minutes in the recording:    {len(expected)}
decoded exactly once, right: {decoded_once}
minutes never decoded:       {len(missing)}{' ' + str([time.strftime('%H:%M', time.gmtime(m)) for m in missing[:10]]) if missing else ''}
minutes found twice or more: {repeated}
wrong frame lines:           {len(wrong_lines)} ({len(wrong_conf2)} at confidence >= 2)
VmRSS first hour:            {span(first_hour)}
VmRSS last hour:             {span(last_hour)}
VmRSS whole run:             {span([kb for h, kb in rss])}
tirnwade --file:             {tirnwade_s:.1f} s ({hours * 3600 / tirnwade_s:.0f}x real time)
ffmpeg alone:                {ffmpeg_s:.1f} s
ratio tirnwade / ffmpeg:     {tirnwade_s / ffmpeg_s:.2f}
""")
EOF
