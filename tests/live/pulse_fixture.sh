#!/usr/bin/env bash
# A private PulseAudio server with one virtual sound card, for the live tests.
#
#   pulse_fixture.sh start DIR RATE [CHANNELS]
#                                     starts the server in DIR (made if missing),
#                                     waits until it answers, keeps the card
#                                     running with a stream of silence, and
#                                     prints the environment for clients
#   pulse_fixture.sh stop DIR         stops exactly the processes it started
#
# The card is a null sink (float32le, RATE Hz, mono unless CHANNELS is 2, as
# for a radio's I and Q) whose monitor is the default source: what is played
# into the sink is what an input stream hears.
# Nothing touches HOME or a user's own server.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?folder}

client_env() {
  echo "PULSE_SERVER=unix:$dir/native"
  echo "PULSE_RUNTIME_PATH=$dir/runtime"
  echo "PULSE_COOKIE=$dir/cookie"
  echo "PULSE_STATE_PATH=$dir/state"
}

stop_pid_file() {
  local file=$1
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  rm -f "$file"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
start)
  rate=${3:?rate}
  channels=${4:-1}
  command -v pulseaudio >/dev/null || { echo "pulse_fixture: pulseaudio is not installed" >&2; exit 1; }
  command -v pacat >/dev/null || { echo "pulse_fixture: pacat is not installed" >&2; exit 1; }
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home/pulse"
  chmod 700 "$dir" "$dir/runtime"
  cat >"$dir/home/pulse/daemon.conf" <<CONF
exit-idle-time = -1
default-sample-format = float32le
default-sample-rate = $rate
alternate-sample-rate = $rate
default-sample-channels = $channels
avoid-resampling = yes
CONF
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=wwv format=float32le channels=$channels rate=$rate
set-default-sink wwv
set-default-source wwv.monitor
PA
  # The server reads daemon.conf from its own XDG_CONFIG_HOME, kept inside DIR.
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
  PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    pulseaudio -n --daemonize=no --use-pid-file=no --disallow-exit --exit-idle-time=-1 \
      --log-target=file:"$dir/server.log" --log-level=warning \
      -F "$dir/default.pa" </dev/null >/dev/null 2>"$dir/server.err" &
  echo $! >"$dir/server.pid"
  eval "$(client_env | sed 's/^/export /')"
  for _ in $(seq 100); do
    if pactl info >/dev/null 2>&1; then break; fi
    if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
      echo "pulse_fixture: pulseaudio exited:" >&2
      cat "$dir/server.err" "$dir/server.log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "pulse_fixture: pulseaudio did not answer within 5 s" >&2
    "$0" stop "$dir"
    exit 1
  fi
  # Without a steady client the null sink renders in 2 s blocks.
  pacat --playback --raw --format=float32le --channels="$channels" --rate="$rate" --latency-msec=20 \
    --client-name=keeper </dev/zero >/dev/null 2>&1 &
  echo $! >"$dir/keeper.pid"
  client_env
  ;;
stop)
  stop_pid_file "$dir/keeper.pid"
  stop_pid_file "$dir/server.pid"
  ;;
*)
  echo "usage: $0 start DIR RATE [CHANNELS] | stop DIR" >&2
  exit 2
  ;;
esac
