#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test tirnwade.
# Quick when everything is already there: apt is only asked about missing packages.
#
#   bash scripts/setup.sh [ARCH...]   ARCH (arm64, armhf): also what a cross
#                                     build for it needs (scripts/setup-cross.sh)
set -euo pipefail
cross_archs=("$@")
cross_setup() {
  local arch
  for arch in "${cross_archs[@]}"; do
    bash "$(dirname "$0")/setup-cross.sh" "$arch"
  done
}

packages=(
  g++ cmake make pkg-config
  portaudio19-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 espeak-ng
  pulseaudio pulseaudio-utils libasound2-plugins
  dpkg-dev file lintian man-db
  libhamlib-dev libhamlib-utils
  # what the chronyd unpacked by tests/chrony/fetch_chronyd.sh links against
  libnettle8 libgnutls30 libcap2 libseccomp2 util-linux
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

# The chrony tests fetch Debian's package with apt-get download, which needs
# the package lists even when nothing is to be installed.
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  "${sudo_cmd[@]}" apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  cross_setup
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
cross_setup
