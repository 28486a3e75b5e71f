#!/usr/bin/env bash
# The service as it is installed: tirnwade runs the unit's own command as an
# unprivileged user with no capabilities (as DynamicUser= and the unit's
# hardening run it), and feeds a private chronyd configured with the lines of
# the shipped chrony example: SHM unit 2 with perm=0666 exactly, and the SOCK
# line with its path moved into a scratch folder, opened to all as the
# example's drop-in does. chronyd must select one of them and keep the other.
#
#   unprivileged_service.sh TIRNWADE WWVGEN CHRONY_CACHE
#
# Unit 2 is the real one, so the run takes an IPC namespace of its own (the
# segment key is machine-wide otherwise), which needs root; without it, or
# without chronyd or pulseaudio, the test is skipped (exit 77).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
tirnwade=${1:?tirnwade binary}
wwvgen=${2:?wwvgen binary}
cache=${3:?chrony cache folder}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}

if [ -z "${TIRNWADE_OWN_IPC:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root for an IPC namespace of its own and another user"
  TIRNWADE_OWN_IPC=1 exec unshare --ipc -- "$0" "$@"
fi

chronyd=$(bash "$here/fetch_chronyd.sh" "$cache") || {
  [ $? -eq 2 ] && skip "chronyd could not be fetched"
  exit 1
}
chronyc=${chronyd%/sbin/chronyd}/bin/chronyc
command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"

example=$source_dir/packaging/chrony-tirnwade.conf
unit=$source_dir/packaging/tirnwade.service.in
shm_line=$(grep -E '^refclock SHM ' "$example")
sock_line=$(sed -n 's/^#\(refclock SOCK .*\)/\1/p' "$example")
sock_path=$(awk '{ print $3 }' <<<"$sock_line")
open_sock=$(sed -n 's/^#   ExecStartPost=+\(.*\)/\1/p' "$example")
unit_args=$(sed -n 's|^ExecStart=@BINDIR@/tirnwade ||p' "$unit")
[ "$shm_line" = "refclock SHM 2:perm=0666 refid WWV poll 0 dpoll -2" ] &&
  [ -n "$sock_path" ] && [ "${open_sock% *}" = "/bin/chmod 0666" ] &&
  [ "$unit_args" = "--full-decode --refclock-shm 2 --status-file /run/tirnwade/status.json" ] || {
  echo "the example or the unit no longer reads as this test expects:"
  echo "  $shm_line"$'\n'"  $sock_line"$'\n'"  $open_sock"$'\n'"  $unit_args"
  exit 1
}

work=$(mktemp -d /tmp/tirnwade-service-XXXXXX)
cleanup() {
  set +e
  [ -n "${player:-}" ] && kill "$player" 2>/dev/null
  [ -n "${program:-}" ] && kill -INT "$program" 2>/dev/null && wait "$program" 2>/dev/null
  [ -n "${daemon:-}" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  bash "$source_dir/tests/live/pulse_fixture.sh" stop "$work/pulse" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
# Others pass through to what is theirs: the program, its home, the sound
# server's socket and the folder that stands for /run.
chmod 0711 "$work"
no_clock=(setpriv --bounding-set -sys_time --inh-caps -sys_time --)

# As the package installs it.
mkdir -p "$work/usr/bin"
install -m 0755 "$tirnwade" "$work/usr/bin/tirnwade"

# The daemon, as the existing chrony tests run it (stays root, -x), with the
# example's lines; /run becomes a folder of our own.
mkdir -m 0700 "$work/chronyd"
mkdir -m 0755 "$work/run"
sock=$work/run/$(basename "$sock_path")
cat >"$work/chronyd/chrony.conf" <<EOF
pidfile $work/chronyd/chronyd.pid
bindcmdaddress $work/chronyd/chronyd.sock
cmdport 0
port 0
user root
$shm_line
${sock_line/$sock_path/$sock}
EOF
# Both lines name the source WWV; the socket's is renamed to tell them apart.
sed -i 's/^\(refclock SOCK .* refid\) WWV /\1 WWVS /' "$work/chronyd/chrony.conf"
"${no_clock[@]}" "$chronyd" -x -d -f "$work/chronyd/chrony.conf" >"$work/chronyd.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  sleep 0.05
done
[ -S "$sock" ] || { echo "chronyd made no socket"; cat "$work/chronyd.log"; exit 1; }
echo "chronyd made $(stat -c '%A %U' "$sock") $sock and $(ipcs -m | awk '$1 == "0x4e545032" { print "unit 2, mode " $4 ", owner " $3 }')"
# What the example's drop-in runs after chronyd has started.
${open_sock/$sock_path/$sock}

mkdir -p "$work/pulse"
pulse_env=$(bash "$source_dir/tests/live/pulse_fixture.sh" start "$work/pulse" 48000)
chmod 0711 "$work/pulse"
server=$(grep '^PULSE_SERVER=' <<<"$pulse_env")

# A minute boundary B at least 6 s away; the signal starts 6 s before it.
now=$(date +%s)
minute=$(( (now + 12) / 60 * 60 + 60 ))
start=$((minute - 6))
"$wwvgen" --out "$work/wwv.wav" --no-truth --rate 48000 --duration 150 --real --noise 0.01 \
  --start "$(date -u -d "@$start" +%Y-%m-%dT%H:%M:%SZ)" >/dev/null

# The state folder of StateDirectory=, owned by the service's user, and the
# folder of RuntimeDirectory= under our stand-in for /run.
state=$work/state
mkdir -m 0700 "$state"
chown nobody:nogroup "$state"
run_dir=$work/run/tirnwade
mkdir -m 0755 "$run_dir"
chown nobody:nogroup "$run_dir"
unit_args=${unit_args//\/run\/tirnwade/$run_dir}
# The user of DynamicUser= without its supplementary groups (audio, dialout):
# the sound card here is the server's socket, which needs none.
(
  umask 0077
  cd "$state"
  exec env -i PATH=/usr/bin:/bin HOME="$state" "$server" PULSE_COOKIE="$state/cookie" \
    PULSE_RUNTIME_PATH="$state/pulse" PULSE_STATE_PATH="$state/pulse" \
    nice -n -10 "${no_clock[@]}" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    --bounding-set -all --inh-caps -all --no-new-privs -- \
    "$work/usr/bin/tirnwade" $unit_args --refclock-sock "$sock"
) >"$work/tirnwade.out" 2>"$work/tirnwade.err" </dev/null &
program=$!

sleep "$(awk -v t="$start" -v now="$(date +%s.%N)" 'BEGIN { d = t - now; print (d > 0 ? d : 0) }')"
# shellcheck disable=SC2046
env $pulse_env nice -n -10 paplay --latency-msec=250 "$work/wwv.wav" &
player=$!

# Confidence 2 comes with frame B+1, at B+120; chronyd then needs some polls.
source_row() { awk -F, -v id="$1" '$3 == id { print $2 "," $6 }' <<<"$sources"; }
selected=""
while [ "$(date +%s)" -lt $((minute + 140)) ]; do
  sleep 2
  sources=$("$chronyc" -h "$work/chronyd/chronyd.sock" -c sources 2>&1 || true)
  shm=$(source_row WWV)
  sockrow=$(source_row WWVS)
  if [[ ${shm%,*}${sockrow%,*} == *'*'* && ${shm%,*} == [*+-] && ${sockrow%,*} == [*+-] ]]; then
    selected="SHM ${shm%,*} reach ${shm#*,}, SOCK ${sockrow%,*} reach ${sockrow#*,}"
    break
  fi
done
echo "at B+$(( $(date +%s) - minute )) s, chronyc sources:"
sed 's/^/  /' <<<"$sources"

kill -INT "$program"
wait "$program" && rc=0 || rc=$?
program=""
status=0
if [ -z "$selected" ]; then
  echo "FAIL chronyd selected neither source, or did not keep both"
  status=1
else
  echo "ok   chronyd selected the unprivileged tirnwade: $selected"
fi
expected="Refclock: SHM 2, SOCK $sock (the time daemon sets the clock, tirnwade does not)"
if grep -qxF "$expected" "$work/tirnwade.out" && [ ! -s "$work/tirnwade.err" ] && [ "$rc" = 0 ]; then
  echo "ok   tirnwade ran as nobody, wrote both drivers and ended cleanly; its last lines:"
  tail -n 2 "$work/tirnwade.out" | sed 's/^/  /'
else
  echo "FAIL tirnwade (exit $rc):"
  tail -n 5 "$work/tirnwade.out"
  cat "$work/tirnwade.err"
  status=1
fi
# The status a monitor reads, as another user than the service's.
status_json=$run_dir/status.json
if setpriv --reuid=daemon --regid=daemon --clear-groups -- cat "$status_json" 2>/dev/null |
  grep -q '"state": "decided"'; then
  echo "ok   the status file is readable by another user and says the time is decided"
else
  echo "FAIL the status file $status_json:"
  ls -l "$run_dir"
  cat "$status_json"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "chronyd:"
  cat "$work/chronyd.log"
fi
exit "$status"
