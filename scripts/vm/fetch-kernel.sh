#!/usr/bin/env bash
# Downloads a Debian kernel of the test matrix into <dir> (vmlinux, modules,
# kver), through a temporary sources list built from this machine's own apt
# configuration, so no mirror is named here.
#   fetch-kernel.sh <5.10|6.1|6.12|newest> <dir>
set -euo pipefail
label=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)

case $label in
  5.10) suites=(bullseye bullseye-security) ;;
  6.1) suites=(bookworm bookworm-security) ;;
  6.12) suites=(bookworm-backports) ;;
  newest) suites=(trixie-backports) ;;
  *) echo "fetch-kernel: unknown kernel $label" >&2; exit 2 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/lists/partial" "$tmp/archives/partial" "$tmp/x"
: >"$tmp/status"
for s in "${suites[@]}"; do
  uri=$("$here/../apt-archive.sh" "$s")
  echo "deb $uri $s main"
done >"$tmp/sources.list"
# An empty dpkg status: the host's own installed kernel must not shadow the suite's.
opts=(-o Dir::Etc::SourceList="$tmp/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o Dir::State::Lists="$tmp/lists" -o Dir::State::status="$tmp/status"
      -o Dir::Cache::Archives="$tmp/archives" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
      -o APT::Get::List-Cleanup=0 -o Acquire::Retries=3 -o APT::Sandbox::User=root)
timeout 300 apt-get -qq "${opts[@]}" update >"$tmp/update.log" 2>&1 || { cat "$tmp/update.log" >&2; exit 1; }
pkg=$(apt-cache "${opts[@]}" depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$pkg" ] || { echo "fetch-kernel: no linux-image-amd64 in ${suites[*]}" >&2; exit 1; }
# From 7.x linux-image-<ver> is an empty meta package over linux-binary and linux-modules.
pkgs=("$pkg")
while read -r dep; do pkgs+=("$dep"); done < <(apt-cache "${opts[@]}" depends "$pkg" |
  awk '/Depends: linux-(binary|modules)-[0-9]/ {print $2}' | sort -u)
(cd "$tmp/archives" && timeout 600 apt-get -qq "${opts[@]}" download "${pkgs[@]}") || exit 1
for deb in "$tmp"/archives/*.deb; do dpkg-deb -x "$deb" "$tmp/x"; done
moddir=
for d in "$tmp/x/lib/modules" "$tmp/x/usr/lib/modules"; do
  [ -d "$d" ] && [ -n "$(ls "$d")" ] && { moddir=$d; break; }
done
[ -n "$moddir" ] || { echo "fetch-kernel: no modules in ${pkgs[*]}" >&2; exit 1; }
kver=$(ls "$moddir" | head -1)
vmlinuz=$tmp/x/boot/vmlinuz-$kver
[ -e "$vmlinuz" ] || vmlinuz=$moddir/$kver/vmlinuz
[ -e "$vmlinuz" ] || { echo "fetch-kernel: no kernel image in ${pkgs[*]}" >&2; exit 1; }
rm -rf "$out.new"
mkdir -p "$out.new/root/lib/modules"
# The uncompressed ELF boots faster than the bzImage (PVH entry).
"$here/extract-vmlinux.sh" "$vmlinuz" >"$out.new/vmlinux"
cp -a "$moddir/$kver" "$out.new/root/lib/modules/"
rm -f "$out.new/root/lib/modules/$kver/vmlinuz"
depmod -b "$out.new/root" "$kver" 2>/dev/null
echo "$kver" >"$out.new/kver"
rm -rf "$out"
mv "$out.new" "$out"
echo "fetch-kernel: $label is $kver"
