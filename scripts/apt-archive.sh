#!/usr/bin/env bash
# Prints the URI of this machine's Debian archive that serves <suite>, read
# from its own apt configuration (one-line and deb822 files alike), so no
# mirror is named in the tree: the security archive for "-security" suites,
# the main archive for the rest. Exits 1 when there is none.
#   apt-archive.sh <suite>
set -euo pipefail
suite=$1

# "<uri> <suite>" for every enabled deb entry.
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

uri=$(archive_for "$suite")
[ -n "$uri" ] || { echo "apt-archive: no Debian archive for $suite in this machine's apt configuration" >&2; exit 1; }
echo "$uri"
