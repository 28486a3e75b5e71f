#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it:
# the manual page renders without warnings and names the package version,
# lintian finds no errors or warnings, the package depends on the libraries
# the binary links, and the binary runs from the package unpacked into a
# scratch root.
# It never installs the package.
#
#   bash scripts/package.sh [BUILD_DIR]      (default: build)
#
# For a cross build, TIRNWADE_PACKAGE_RUNNER names the emulator that runs the
# binary (e.g. qemu-aarch64-static), and
# DEB_HOST_ARCH the package's architecture, for dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
started=$SECONDS
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package: $*" >&2
  exit 1
}

echo "-- manual page"
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z docs/tirnwade.1 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "docs/tirnwade.1 has warnings:"$'\n'"$warnings"

echo "-- cpack"
rm -f "$build_dir"/tirnwade_*.deb
if ! (cd "$build_dir" && cpack -G DEB) >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$build_dir"/tirnwade_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tirnwade_*.deb in $build_dir"
deb=${debs[0]}
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends|Recommends|Suggests):'

echo "-- lintian"
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)

echo "-- unpacked into a scratch root"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/tirnwade
for f in usr/share/man/man1/tirnwade.1.gz usr/share/doc/tirnwade/copyright \
  usr/share/doc/tirnwade/changelog.gz usr/share/doc/tirnwade/examples/chrony-tirnwade.conf \
  usr/lib/systemd/system/tirnwade.service; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done

# Every library the binary needs that comes from a package of its own must be
# a dependency (libhamlib4 only when Hamlib is built in).
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
while read -r soname package; do
  if grep -qx "$soname" <<<"$needed" && ! grep -qE "(^|, )$package( |,|$)" <<<"$depends"; then
    fail "the binary needs $soname but Depends lacks $package: $depends"
  fi
done <<'EOF'
libportaudio.so.2 libportaudio2
libhamlib.so.4 libhamlib4
EOF
grep -qE '(^|, )libportaudio2( |,|$)' <<<"$depends" || fail "Depends lacks libportaudio2: $depends"

arch=$(dpkg-deb -f "$deb" Architecture)
[ "$arch" = "${DEB_HOST_ARCH:-$(dpkg --print-architecture)}" ] || fail "the package is for $arch"
read -r -a runner <<<"${TIRNWADE_PACKAGE_RUNNER:-}"

version=$(dpkg-deb -f "$deb" Version)
out=$("${runner[@]}" "$bin" --version)
[[ $out == "tirnwade $version"* ]] || fail "--version says '$out', the package is $version"
echo "$out"
grep -q "^\.TH TIRNWADE 1 \".*\" \"tirnwade $version\"" docs/tirnwade.1 ||
  fail "the .TH line of docs/tirnwade.1 does not name version $version"

IFS= read -r -d '' help < tests/data/help.txt || true
diff <(printf '%s' "${help/PROGRAM/$bin}") <("${runner[@]}" "$bin" --help) || fail "--help differs from tests/data/help.txt"
echo "--help matches tests/data/help.txt"

unit=$root/usr/lib/systemd/system/tirnwade.service
grep -qx 'ExecStart=/usr/bin/tirnwade .*' "$unit" || fail "the unit does not start /usr/bin/tirnwade"
if command -v systemd-analyze >/dev/null; then
  # Verified with ExecStart pointing into the scratch root, where the binary is.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" > "$scratch/tirnwade.service"
  systemd-analyze verify --man=no "$scratch/tirnwade.service"
  echo "systemd-analyze verify: clean"
fi

echo "package: $deb checked in $((SECONDS - started)) s"
