#!/usr/bin/env bash
# Unpacks Debian's chrony package into CACHE_DIR (never installs it: that
# would replace the machine's time daemon) and prints the path of chronyd.
# Usage: fetch_chronyd.sh CACHE_DIR
# Exit 0 with the path; 2 when the package cannot be downloaded (the tests
# then skip); 1 on anything else.
set -euo pipefail
cache=$1
chronyd=$cache/root/usr/sbin/chronyd
mkdir -p "$cache"
# Tests running side by side share one unpacked tree.
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$chronyd" ]; then
  download=$(mktemp -d "$cache/download.XXXXXX")
  # apt's sandbox user must be able to write the download folder.
  chmod 0777 "$download"
  if ! (cd "$download" && apt-get download -q chrony >"$download/log" 2>&1); then
    echo "apt-get download chrony failed:" >&2
    cat "$download/log" >&2
    rm -rf "$download"
    exit 2
  fi
  rm -rf "$cache/root"
  dpkg-deb -x "$download"/chrony_*.deb "$cache/root"
  rm -rf "$download"
fi
missing=$(ldd "$chronyd" | grep 'not found' || true)
if [ -n "$missing" ]; then
  echo "chronyd lacks libraries (scripts/setup.sh installs them):" >&2
  echo "$missing" >&2
  exit 1
fi
echo "$chronyd"
