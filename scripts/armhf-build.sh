#!/usr/bin/env bash
# Cross-builds tirnwade for 32-bit ARMv7 (Debian armhf: a Raspberry Pi 2, or a
# 3 or 4 on a 32-bit system) with Debian's cross toolchain, builds and lints its
# .deb, and runs the decoder's and the file modes' tests under qemu
# (scripts/cross-build.sh says how).
#
#   bash scripts/armhf-build.sh [BUILD_DIR]      (default: build-armhf)
set -euo pipefail
exec bash "$(dirname "$0")/cross-build.sh" armhf "$@"
