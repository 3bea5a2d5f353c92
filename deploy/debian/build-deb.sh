#!/usr/bin/env bash
# Builds the Debian package of the agent from a built executable:
#   build-deb.sh <binary> <outdir>   ->   <outdir>/morvia-vozi_<version>_<arch>.deb
# The version is the one the executable reports; Depends are the packages that
# provide its shared libraries on this (build) system.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <binary> <outdir>" >&2
  exit 2
fi
binary="$1"
outdir="$2"
here="$(cd "$(dirname "$0")" && pwd)"
deploy="$(cd "$here/.." && pwd)"

if [ ! -x "$binary" ]; then
  echo "build-deb.sh: $binary is not an executable" >&2
  exit 1
fi

version="$("$binary" -v | sed -n 's/^Version: *//p' | head -n1)"
if ! [[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]]; then
  echo "build-deb.sh: no usable version from '$binary -v': '$version'" >&2
  exit 1
fi
arch="$(dpkg --print-architecture 2>/dev/null || echo amd64)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pkg="$work/pkg"

install -d -m 0755 "$pkg/DEBIAN" "$pkg/usr/sbin" "$pkg/lib/systemd/system" \
  "$pkg/usr/share/doc/morvia-vozi/examples"
install -d -m 0750 "$pkg/etc/morvia-vozi"
# Debug sections out, symbols kept for readable stack dumps.
objcopy --strip-debug "$binary" "$pkg/usr/sbin/morvia-vozi"
chmod 0755 "$pkg/usr/sbin/morvia-vozi"
install -m 0644 "$deploy/systemd/morvia-vozi.service" "$pkg/lib/systemd/system/"
install -m 0600 "$deploy/conf/morvia.conf" "$pkg/etc/morvia-vozi/morvia.conf"
install -m 0644 "$deploy/conf/morvia.conf" "$deploy/conf/tagrule.yaml" "$pkg/usr/share/doc/morvia-vozi/examples/"
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$pkg/DEBIAN/"
echo /etc/morvia-vozi/morvia.conf >"$pkg/DEBIAN/conffiles"
chmod 0644 "$pkg/DEBIAN/conffiles"

# Library packages: dpkg-shlibdeps where dpkg-dev is installed, else the owner
# package of every library the executable needs directly.
depends=""
if command -v dpkg-shlibdeps >/dev/null 2>&1; then
  mkdir -p "$work/src/debian"
  printf 'Source: morvia-vozi\n\nPackage: morvia-vozi\nArchitecture: any\n' >"$work/src/debian/control"
  depends="$(cd "$work/src" && dpkg-shlibdeps -O "$pkg/usr/sbin/morvia-vozi" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')"
fi
if [ -z "$depends" ]; then
  needed="$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')"
  pkgs=()
  while read -r lib; do
    path="$(ldd "$binary" | awk -v l="$lib" '$1 == l && $3 ~ /^\// { print $3; exit }')"
    [ -n "$path" ] || continue
    owner="$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)"
    owner="${owner%%:*}"
    [ -n "$owner" ] && pkgs+=("$owner")
  done <<<"$needed"
  depends="$(printf '%s\n' "${pkgs[@]}" | sort -u | paste -sd, | sed 's/,/, /g')"
fi
if [ -z "$depends" ]; then
  echo "build-deb.sh: could not work out the library packages of $binary" >&2
  exit 1
fi

installed_size="$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)"
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: morvia-vozi
Version: $version
Architecture: $arch
Maintainer: morvia-vozi developers <morvia-vozi@localhost>
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Description: network performance monitoring agent
 Observes every TCP and UDP session of the host with eBPF kernel probes,
 measures traffic, latency, jitter, retransmissions and losses per process,
 container and pod, traces the path to the worst peers and reports to a
 morvia collector once a minute.
CONTROL

(cd "$pkg" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

mkdir -p "$outdir"
deb="$outdir/morvia-vozi_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz -z1 --build "$pkg" "$deb" >/dev/null
echo "$deb"
