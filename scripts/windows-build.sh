#!/usr/bin/env bash
# Cross-builds tirnwade.exe and the Windows test programs with mingw-w64.
#
#   bash scripts/windows-build.sh [BUILD_DIR]      (default: build-win)
#
# Installs what is missing with apt-get (the mingw-w64 compiler with the posix
# thread model, wine to run the results, the build tools), cross-builds a
# static PortAudio from Debian's source package once and keeps it under
# BUILD_DIR/deps (or $TIRNWADE_WINDOWS_DEPS), then builds with CMake. The
# programs end up in BUILD_DIR: tirnwade.exe, tests-windows/platform_check.exe,
# standin/ffmpeg.exe and tools/wwvgen/wwvgen.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-win}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# TIRNWADE_WINDOWS_DEPS moves the cached PortAudio out of the build folder,
# e.g. to keep it across fresh clones.
deps_dir=${TIRNWADE_WINDOWS_DEPS:-$build_dir/deps}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
portaudio_dir="$deps_dir/portaudio"
mingw=x86_64-w64-mingw32

packages=(g++-mingw-w64-x86-64-posix wine wine64 cmake make ca-certificates)

install_missing() {
  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Debian's source package, fetched through a private apt configuration (one
# deb-src line for the archive the system already uses, and state and cache
# folders of our own), so the system's apt set-up stays as it is.
fetch_portaudio_source() {
  local work=$1
  local archive suite
  archive=$(grep -rhoE 'https?://[^ ]*debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
              | grep -v security | head -n1 | tr -d ' ' || true)
  archive=${archive:-http://deb.debian.org/debian}
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  mkdir -p "$work/apt/state/lists/partial" "$work/apt/cache/archives/partial"
  echo "deb-src $archive $suite main" > "$work/apt/sources.list"
  local apt_opts=(
    -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=/nonexistent"
    -o "Dir::State=$work/apt/state"
    -o "Dir::Cache=$work/apt/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  apt-get -qq "${apt_opts[@]}" update
  (cd "$work" && apt-get -qq "${apt_opts[@]}" source --download-only portaudio19)
  tar -xzf "$work"/portaudio19_*.orig.tar.gz -C "$work"
}

# Only the library is built (not PortAudio's examples and tests). WASAPI does
# not build from this version with mingw; MME, DirectSound and WDM-KS do.
build_portaudio() {
  local work="$deps_dir/portaudio-src"
  rm -rf "$work"
  mkdir -p "$work"
  echo "Cross-building PortAudio for Windows (once; kept in $portaudio_dir)"
  fetch_portaudio_source "$work"
  (
    cd "$work/portaudio"
    ./configure -q --host=$mingw --with-winapi=wmme,directx,wdmks \
      --enable-static --disable-shared CC=$mingw-gcc-posix >/dev/null
    make -s -j "$(nproc 2>/dev/null || echo 2)" lib/libportaudio.la >/dev/null 2>&1
  )
  mkdir -p "$portaudio_dir/lib" "$portaudio_dir/include"
  cp "$work/portaudio/lib/.libs/libportaudio.a" "$portaudio_dir/lib/"
  cp "$work/portaudio/include/portaudio.h" "$portaudio_dir/include/"
  rm -rf "$work"
}

install_missing
if [ ! -f "$portaudio_dir/lib/libportaudio.a" ]; then
  build_portaudio
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DTIRNWADE_PORTAUDIO_DIR="$portaudio_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" \
  --target tirnwade platform_check ffmpeg_standin wwvgen-cli
