#!/bin/sh
# Brings the source copy in <cache>/src in step with <src> by content: a file
# is written only when its bytes differ, so unchanged files keep their time
# stamps and ninja, building in <cache>/build, recompiles only what changed,
# even when every file of <src> is new (a fresh clone). Files gone from <src>
# go from the copy. A cache made by other build packages is dropped whole.
#   sync-build-cache.sh <src> <cache>
set -eu
src=$1
cache=$2
export LC_ALL=C

dpkg-query -W >/tmp/build-packages
if ! cmp -s /tmp/build-packages "$cache/build-packages"; then
  find "$cache" -mindepth 1 -delete
  cp /tmp/build-packages "$cache/build-packages"
fi
mkdir -p "$cache/src"

# "<sha1>  ./<path>" of every file, both trees read as they are now.
sums() { (cd "$1" && find . -type f -print0 | xargs -0 -r sha1sum | sort); }
sums "$cache/src" >/tmp/cached.sums
sums "$src" >/tmp/wanted.sums
comm -23 /tmp/cached.sums /tmp/wanted.sums | cut -c43- | while IFS= read -r f; do
  rm -f "$cache/src/$f"
done
cd "$src"
comm -13 /tmp/cached.sums /tmp/wanted.sums | cut -c43- | while IFS= read -r f; do
  mkdir -p "$cache/src/${f%/*}"
  cp "$f" "$cache/src/$f"
done
