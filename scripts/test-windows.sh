#!/usr/bin/env bash
# Builds the Windows executable (scripts/windows-build.sh) and tests it under
# wine: the command line's exact output, the settings file under USERPROFILE,
# a fast decode of a generated recording, read directly and through an ffmpeg
# stand-in, the ffmpeg child process and the clock setter's refusal
# (platform_check.exe).
# Prints one line per check and "windows: N passed, N failed"; exits non-zero
# when anything failed.
# No set -e: a failed check is counted and the next one still runs.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

build_dir=${TIRNWADE_WINDOWS_BUILD_DIR:-build-win}
if ! bash scripts/windows-build.sh "$build_dir"; then
  echo "windows: the build failed"
  exit 1
fi
build_dir=$(cd "$build_dir" && pwd)

# A prefix of our own, no window system, no Mono or Gecko installers.
export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY WINEPATH
# Wine's SetSystemTime does not reach the host clock, but nothing run here
# gets the right to set it either way.
no_clock=(setpriv --bounding-set -sys_time --inh-caps -sys_time --)

work="$build_dir/test-windows"
rm -rf "$work"
mkdir -p "$work"

winpath() { local p=$1; echo "Z:${p//\//\\}"; }

exe=$(winpath "$build_dir/tirnwade.exe")
standin=$(winpath "$build_dir/standin")
version=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' src/app/options.h)

# run OUT_PREFIX [VAR=VALUE...] -- PROGRAM ARGS...: standard output, standard
# error and exit code go to OUT_PREFIX.out, .err and .rc.
run() {
  local prefix=$1; shift
  local vars=()
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  env "${vars[@]}" "${no_clock[@]}" wine "$@" >"$prefix.out" 2>"$prefix.err" </dev/null
  echo $? >"$prefix.rc"
}

crlf() { sed 's/$/\r/'; }

passed=0
failed=0
report() {
  if [ "$1" = ok ]; then
    passed=$((passed + 1)); echo "ok   $2"
  else
    failed=$((failed + 1)); echo "FAIL $2"
  fi
}

# same_bytes NAME EXPECTED_FILE ACTUAL_FILE
same_bytes() {
  if cmp -s "$2" "$3"; then
    report ok "$1"
  else
    report fail "$1"
    diff <(cat -A "$2") <(cat -A "$3") | head -n 20
  fi
}

# expect RESULT_PREFIX CODE OUT_FILE ERR_FILE NAME: exact exit code and bytes.
expect() {
  local r=$1 code=$2 out=$3 err=$4 name=$5
  if [ "$(cat "$r.rc")" = "$code" ] && cmp -s "$out" "$r.out" && cmp -s "$err" "$r.err"; then
    report ok "$name"
  else
    report fail "$name (exit $(cat "$r.rc"), wanted $code)"
    diff <(cat -A "$out") <(cat -A "$r.out") | head -n 10
    diff <(cat -A "$err") <(cat -A "$r.err") | head -n 10
  fi
}

# The first run creates the prefix and talks about it; later runs are quiet.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "${no_clock[@]}" wine wineboot --init >/dev/null 2>&1
fi

echo "== Windows build under wine =="

check_command_line() {
  : >"$work/empty"
  sed "s|PROGRAM|${exe//\\/\\\\}|" tests/data/help.txt | crlf >"$work/help.expected"
  local flag
  for flag in --help -h; do
    run "$work/help" -- "$exe" "$flag"
    expect "$work/help" 0 "$work/help.expected" "$work/empty" "$flag prints the help, CRLF line ends"
  done
  printf 'tirnwade %s\r\n' "$version" >"$work/version.expected"
  run "$work/version" -- "$exe" --version
  expect "$work/version" 0 "$work/version.expected" "$work/empty" "--version"

  local args
  for args in "--bogus" "--freq-khz 5000 --bogus" "--file"; do
    # shellcheck disable=SC2086
    run "$work/unknown" -- "$exe" $args
    printf 'Unknown option: %s\r\n' "${args##* }" >"$work/unknown.expected"
    expect "$work/unknown" 1 "$work/empty" "$work/unknown.expected" "unknown option: $args"
  done
}

# The settings file lives under USERPROFILE (wine never passes HOME on), at
# C:\users\NAME/.tirnwade/settings.json, and is written in text mode.
check_settings() {
  local profile
  profile=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n1)
  local file="$profile/.tirnwade/settings.json"
  rm -rf "$profile/.tirnwade"
  local missing
  missing=$(winpath "$work/no such file.wav")
  printf 'tirnwade %s\r\nFile (fast): %s\r\nPress Ctrl+C to stop.\r\n\r\n' "$version" "$missing" \
    >"$work/missing.expected"

  run "$work/first" WINEPATH="$standin" -- "$exe" --file "$missing"
  expect "$work/first" 0 "$work/missing.expected" "$work/empty" "a missing recording ends after the header"
  crlf <tests/data/default_settings.json >"$work/default.expected"
  same_bytes "the first run writes the default settings under USERPROFILE" "$work/default.expected" "$file"

  crlf <tests/windows/settings_in.json >"$file"
  run "$work/second" WINEPATH="$standin" -- "$exe" --file "$missing" --freq-khz 15000
  crlf <tests/windows/settings_out.json >"$work/settings.expected"
  same_bytes "a hand-edited file (CRLF, backslashed COM port) and an override are written back" \
    "$work/settings.expected" "$file"
}

# decodes_the_recording NAME WAV_WINDOWS_PATH [VAR=VALUE...]: runs the fast
# file mode on the recording and checks its header, first frame and frames.
decodes_the_recording() {
  local name=$1 wav=$2; shift 2
  run "$work/$name" "$@" -- "$exe" --file "$wav"
  printf 'tirnwade %s\r\nFile (fast): %s\r\nPress Ctrl+C to stop.\r\n\r\n' "$version" "$wav" \
    >"$work/$name.header"
  local first
  first=$(grep -m1 -a '^==> ' "$work/$name.out")
  # Every frame line after the first is one second later.
  local steps
  steps=$(grep -a '^==> ' "$work/$name.out" | awk '{ split($3, t, ":"); s = t[1]*3600 + t[2]*60 + t[3];
            if (NR > 1 && s - prev != 1) bad++; prev = s } END { print NR, bad + 0 }')
  if [ "$(cat "$work/$name.rc")" = 0 ] && [ ! -s "$work/$name.err" ] &&
     cmp -s "$work/$name.header" <(head -c "$(wc -c <"$work/$name.header")" "$work/$name.out") &&
     [ "$first" = $'==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]\r' ] &&
     [ "${steps% *}" -ge 50 ] && [ "${steps#* }" = 0 ] &&
     grep -aq '\[conf:2\]' "$work/$name.out"; then
    return 0
  fi
  echo "exit $(cat "$work/$name.rc"), frames/gaps: $steps"
  head -c 400 "$work/$name.out" | cat -A; cat "$work/$name.err"
  return 1
}

check_fast_decode() {
  # Characters cmd.exe would act on; the path must reach ffmpeg unchanged.
  local wav streamed
  wav="$work/rec %PATH% ^& (1) !x!.wav"
  run "$work/gen" -- "$(winpath "$build_dir/tools/wwvgen/wwvgen.exe")" --out "$(winpath "$wav")" --no-truth \
    --rate 48000 --duration 130 --start 2026-12-14T12:54:56.789Z --noise 0.03 --seed 1 --real
  if [ "$(cat "$work/gen.rc")" != 0 ]; then
    report fail "wwvgen.exe writes the recording"; cat "$work/gen.err"; return
  fi
  # The same recording as a WAV whose writer never filled in the data size:
  # not read directly, so it goes to ffmpeg.
  streamed="$work/rec %PATH% ^& (1) !x! streamed.wav"
  cp "$wav" "$streamed"
  printf '\377\377\377\377' | dd of="$streamed" bs=1 seek=40 conv=notrunc status=none

  if decodes_the_recording direct "$(winpath "$wav")"; then
    report ok "fast file mode reads a 48 kHz mono WAV directly, without ffmpeg"
  else
    report fail "fast file mode reads a 48 kHz mono WAV directly, without ffmpeg"
  fi
  if decodes_the_recording decode "$(winpath "$streamed")" WINEPATH="$standin"; then
    report ok "fast file mode decodes a 48 kHz recording through the ffmpeg stand-in"
  else
    report fail "fast file mode decodes a 48 kHz recording through the ffmpeg stand-in"
  fi

  run "$work/nostandin" -- "$exe" --file "$(winpath "$streamed")"
  printf 'tirnwade %s\r\n' "$version" >"$work/nostandin.expected"
  printf 'Failed to launch ffmpeg: %s\r\n' "$(winpath "$streamed")" >"$work/nostandin.err.expected"
  expect "$work/nostandin" 1 "$work/nostandin.expected" "$work/nostandin.err.expected" \
    "without ffmpeg on PATH the launch fails"
}

check_platform() {
  mkdir -p "$work/scratch"
  run "$work/platform" WINEPATH="$standin" -- "$(winpath "$build_dir/tests-windows/platform_check.exe")" \
    "$(winpath "$work/scratch")"
  sed 's/\r$//; s/^/     /' "$work/platform.out"
  cat "$work/platform.err"
  if [ "$(cat "$work/platform.rc")" = 0 ] && grep -q ' 0 failed' "$work/platform.out"; then
    report ok "platform_check.exe: clock refusal, calendar, child process, folders"
  else
    report fail "platform_check.exe (exit $(cat "$work/platform.rc"))"
  fi
}

# PortAudio's Windows host APIs see wine's PulseAudio driver; with a private
# server holding one null sink, its monitor must be listed as an input.
check_device_listing() {
  local fixture=tests/live/pulse_fixture.sh
  if [ ! -f "$fixture" ] || ! command -v pulseaudio >/dev/null; then
    echo "skip --list-devices: no pulseaudio or no $fixture"
    return
  fi
  # A short path: the server's socket name has to fit a sockaddr_un.
  local dir
  dir=$(mktemp -d /tmp/tirnwade-winpulse-XXXXXX)
  trap 'bash "$fixture" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
  local client_env
  if ! client_env=$(bash "$fixture" start "$dir" 48000 2>"$work/pulse.err"); then
    report fail "private PulseAudio server starts"; cat "$work/pulse.err"; return
  fi
  # shellcheck disable=SC2086
  run "$work/devices" $client_env -- "$exe" --list-devices
  bash "$fixture" stop "$dir" >/dev/null 2>&1
  rm -rf "$dir"
  trap - EXIT
  if [ "$(cat "$work/devices.rc")" = 0 ] &&
     [ "$(head -n1 "$work/devices.out")" = $'Available audio input devices:\r' ] &&
     grep -aqE '^  \[[0-9]+\] Monitor of Null Output  \([0-9]+ Hz, [0-9]+ ch\)'$'\r''$' "$work/devices.out"; then
    report ok "--list-devices lists the virtual capture device"
  else
    report fail "--list-devices lists the virtual capture device"
    cat -A "$work/devices.out" | head -n 12
  fi
}

check_command_line
check_settings
check_fast_decode
check_platform
check_device_listing

"${no_clock[@]}" wineserver -w 2>/dev/null
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
