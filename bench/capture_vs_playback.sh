#!/usr/bin/env bash
# The live capture's stamps against the played timeline, for several depths
# of the player's buffer, on a private virtual sound card.
#
#   bench/capture_vs_playback.sh [latency_ms ...]     (default: 40 250)
#
# For each latency: starts a private PulseAudio null sink (44.1 kHz), runs
# build/tests/capture_probe (the live mode's capture ring and stream clock)
# for 36 s, and plays 30 s of clicks, four a second, with
# `pacat --latency-msec=N -v`. Every click the probe heard after its first
# 10 s is mapped by the fitted line to the system clock and compared with
# the instant pacat's reports of its stream time say it was played (their
# median within 2 s). Prints mean, standard deviation and range in ms
# (+: the capture stamps it later than the player's report). The capture
# side is the same in every run; only the player's buffer changes.
# Needs pulseaudio, pacat and python3 (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
latencies=("$@")
[ ${#latencies[@]} -gt 0 ] || latencies=(40 250)

cmake --build build -j2 --target capture_probe >/dev/null
work=$(mktemp -d)
cleanup() {
  bash tests/live/pulse_fixture.sh stop "$work/pulse" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for latency in "${latencies[@]}"; do
  bash tests/live/pulse_fixture.sh start "$work/pulse" 44100 >"$work/env"
  python3 - "$work" "$latency" <<'EOF'
import os, statistics, struct, subprocess, sys, threading, time

work, latency = sys.argv[1], int(sys.argv[2])
RATE = 44100
env = dict(os.environ)
for line in open(os.path.join(work, "env")):
    key, value = line.strip().split("=", 1)
    env[key] = value

# Clicks of 1 ms at 0.8, four a second from 0.5 s.
length = RATE * 30
audio = bytearray(length * 4)
clicks = list(range(RATE // 2, length - RATE, RATE // 4))
for k in clicks:
    for j in range(RATE // 1000):
        struct.pack_into("<f", audio, (k + j) * 4, 0.8)
clicks_path = os.path.join(work, "clicks.raw")
open(clicks_path, "wb").write(audio)

probe_out = os.path.join(work, "probe.txt")
nocaps = ["setpriv", "--bounding-set", "-sys_time", "--inh-caps", "-sys_time", "--"]
probe = subprocess.Popen(nocaps + ["build/tests/capture_probe", "36"], env=env,
                         stdout=open(probe_out, "w"), stderr=subprocess.PIPE, text=True)
for line in probe.stderr:
    if "listening" in line:
        break
threading.Thread(target=probe.stderr.read, daemon=True).start()
time.sleep(1)

player = subprocess.Popen(["pacat", "-v", "--playback", "--raw", "--format=float32le",
                           "--channels=1", f"--rate={RATE}", f"--latency-msec={latency}",
                           "--client-name=wwv", clicks_path],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
reports = []  # (system clock when read, stream time in s)

def read_reports():
    pending = b""
    while True:
        chunk = os.read(player.stderr.fileno(), 4096)
        if not chunk:
            return
        now = time.time_ns()
        pending += chunk
        while True:
            at = pending.find(b"Time: ")
            end = pending.find(b" sec", at)
            if at < 0 or end < 0:
                break
            reports.append((now, float(pending[at + 6:end])))
            pending = pending[end:]
        pending = pending[-200:]

reader = threading.Thread(target=read_reports)
reader.start()
probe.wait()
player.kill()
reader.join()

lines = open(probe_out).read().split("\n")
buffers = [l.split() for l in lines if l.startswith("buffer ")]
real_minus_steady = statistics.median(int(b[4]) - int(b[3]) for b in buffers if int(b[4]) > 0)
first_arrival = int(buffers[0][3])
errors = []
for line in lines:
    if not line.startswith("click "):
        continue
    mapped_steady = int(line.split()[2])
    if mapped_steady - first_arrival < 10e9:
        continue
    heard = mapped_steady + real_minus_steady
    starts = [r - s * 1e9 for r, s in reports if abs(r - heard) < 2e9 and s > 0.5]
    if len(starts) < 5:
        continue
    played_start = statistics.median(starts)
    position = (heard - played_start) / 1e9 * RATE
    k = min(clicks, key=lambda c: abs(c - position))
    errors.append((heard - (played_start + k / RATE * 1e9)) / 1e6)
if not errors:
    print(f"pacat latency {latency:5d} ms: no clicks compared")
    sys.exit(0)
print(f"pacat latency {latency:5d} ms: capture - played: mean {statistics.mean(errors):+.2f} ms, "
      f"sd {statistics.pstdev(errors):.2f} ms, {min(errors):+.2f} .. {max(errors):+.2f} ms, "
      f"{len(errors)} clicks")
EOF
  bash tests/live/pulse_fixture.sh stop "$work/pulse" >/dev/null
done
