#!/usr/bin/env bash
# Cross-builds tirnwade for 64-bit ARM (Debian arm64: a Raspberry Pi 3, 4 or
# 5 on a 64-bit system) with Debian's cross toolchain, builds and lints its
# .deb, and runs the decoder's and the file modes' tests under qemu
# (scripts/cross-build.sh says how).
#
#   bash scripts/arm64-build.sh [BUILD_DIR]      (default: build-arm64)
set -euo pipefail
exec bash "$(dirname "$0")/cross-build.sh" arm64 "$@"
