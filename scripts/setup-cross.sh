#!/usr/bin/env bash
# Installs what a cross build for ARCH (arm64 or armhf) needs beyond the
# host's own build (scripts/setup.sh ARCH runs both): Debian's cross toolchain, the libraries tirnwade and its
# tests link, from Debian's packages for ARCH installed beside the machine's
# own (multiarch), and qemu-user-static to run the results.
# Quick when everything is already there: apt is only asked about missing packages.
#
#   bash scripts/setup-cross.sh ARCH
#
# The foreign packages must be of the very version of the machine's own
# (Multi-Arch: same), so apt may bring the machine's up to date with them.
set -euo pipefail
arch=${1:?arm64 or armhf}

packages=(
  "crossbuild-essential-$arch" qemu-user-static
  "portaudio19-dev:$arch" "libhamlib-dev:$arch"
  "libgtest-dev:$arch" "libgmock-dev:$arch" "libbenchmark-dev:$arch"
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

added=no
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "Adding the $arch architecture to dpkg"
  "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  added=yes
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ "$added" = yes ] || ! compgen -G "/var/lib/apt/lists/*_binary-${arch}_Packages*" >/dev/null; then
  "${sudo_cmd[@]}" apt-get update -qq
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
