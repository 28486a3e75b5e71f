#!/usr/bin/env bash
# Builds the settings-reader fuzzer with libFuzzer, ASan and UBSan and runs it.
#
#   fuzz/run.sh [seconds]   fuzz for that long (default 60), starting from
#                           fuzz/corpus; new inputs collect in build-fuzz/corpus
#   fuzz/run.sh --minimize  merge build-fuzz/corpus into build-fuzz/minimized,
#                           the candidate for a new fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-fuzz
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Isrc \
  fuzz/settings_fuzz.cpp src/app/settings.cpp src/platform/files.cpp \
  -o "$out/settings_fuzz"

if [[ "${1:-}" == "--minimize" ]]; then
  rm -rf "$out/minimized"
  mkdir -p "$out/minimized"
  # Edge coverage only: hit counts would keep many near-duplicates.
  "$out/settings_fuzz" -merge=1 -use_counters=0 "$out/minimized" fuzz/corpus "$out/corpus"
  echo "minimized corpus: $(ls "$out/minimized" | wc -l) files in $out/minimized"
  exit 0
fi

seconds=${1:-60}
"$out/settings_fuzz" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
  -dict=fuzz/settings.dict "$out/corpus" fuzz/corpus
