#!/usr/bin/env bash
# Builds tirnwade and its signal generator, writes a three-minute sample
# recording of WWV (real broadcast features, some noise) and decodes it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target tirnwade wwvgen-cli

mkdir -p sample
if [ ! -f sample/wwv-sample.wav ]; then
  ./build/tools/wwvgen/wwvgen --out sample/wwv-sample.wav --start 2026-12-14T12:34:56.789Z \
    --duration 180 --real --noise 0.05 --seed 7
fi
./build/tirnwade --file sample/wwv-sample.wav
