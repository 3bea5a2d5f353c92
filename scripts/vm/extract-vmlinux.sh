#!/usr/bin/env bash
# Prints the ELF vmlinux inside a bzImage (xz, zstd or gzip payload).
set -euo pipefail
img=$1
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
try() {  # <magic> <decompressor...>
  local pos
  for pos in $(LC_ALL=C grep -abo -P "$1" "$img" | cut -d: -f1); do
    tail -c +$((pos + 1)) "$img" | "${@:2}" >"$tmp" 2>/dev/null || true
    if [ "$(head -c 4 "$tmp" | od -An -c | tr -d ' ')" = '177ELF' ]; then cat "$tmp"; exit 0; fi
  done
}
try '\xFD7zXZ\x00' xz -dc
try '\x28\xB5\x2F\xFD' zstd -dc
try '\x1F\x8B\x08' gzip -dc
echo "no vmlinux found in $img" >&2
exit 1
