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

# "<uri> <suite>" for every enabled deb entry, one-line and deb822 files alike.
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } print $i, $(i+1) }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { uris = ""; suites = ""; deb = 0; off = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          n = index($i, ":"); if (n == 0) continue
          k = tolower(substr($i, 1, n - 1)); v = substr($i, n + 1); sub(/^[ \t]+/, "", v)
          if (k == "types" && v ~ /(^| )deb( |$)/) deb = 1
          if (k == "enabled" && v ~ /^no/) off = 1
          if (k == "uris") uris = v
          if (k == "suites") suites = v }
        if (!deb || off) next
        nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
        for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) print u[a], s[b] }' "$f"
  done
}

# The machine's Debian archive for a suite's kind: the security archive for
# "-security" suites, the main archive for the rest.
debian_re='^(buster|bullseye|bookworm|trixie|forky|sid|stable|testing|unstable|oldstable)'
archive_for() {
  local want=main uri
  case $1 in *-security) want=security ;; esac
  uri=$(apt_entries | awk -v want="$want" -v re="$debian_re" '$2 ~ re {
      kind = ($2 ~ /-security$/) ? "security" : "main"; if (kind == want) { print $1; exit } }')
  if [ -z "$uri" ] && [ "$want" = security ]; then
    uri=$(archive_for bookworm)
    [ -n "$uri" ] && uri=${uri%/}-security
  fi
  echo "$uri"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/lists/partial" "$tmp/archives/partial" "$tmp/x"
: >"$tmp/status"
for s in "${suites[@]}"; do
  uri=$(archive_for "$s")
  [ -n "$uri" ] || { echo "fetch-kernel: no Debian archive in this machine's apt configuration" >&2; exit 1; }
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
