#!/usr/bin/env bash
# Installs the morvia-vozi agent on a systemd host: binary, unit, a commented
# morvia.conf and example tag rules. Safe to run again: an existing morvia.conf
# or tag rule file is kept, the binary and the unit are replaced.
#
#   install.sh [BINARY]     BINARY defaults to build/morvia-vozi of this checkout
#   DESTDIR=/some/root install.sh ...   stages the files below that root instead
#                                       (no systemctl calls)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
binary="${1:-$repo/build/morvia-vozi}"
root="${DESTDIR:-}"
root="${root%/}"

if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
  echo "install.sh: no agent executable at $binary (build it, or pass its path)" >&2
  exit 1
fi
if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: run as root, or set DESTDIR to stage the files" >&2
  exit 1
fi

sbin="$root/usr/sbin"
unitdir="$root/etc/systemd/system"
confdir="$root/etc/morvia-vozi"
home="$root/var/lib/morvia-vozi"
docdir="$root/usr/share/doc/morvia-vozi/examples"

install -d -m 0755 "$sbin" "$unitdir" "$docdir"
install -d -m 0750 "$confdir"
install -d -m 0700 "$home"

# Copy next to the target and rename, so a running agent keeps its old file.
tmp="$(mktemp "$sbin/.morvia-vozi.XXXXXX")"
trap 'rm -f "$tmp"' EXIT
install -m 0755 "$binary" "$tmp"
mv -f "$tmp" "$sbin/morvia-vozi"
trap - EXIT

install -m 0644 "$here/systemd/morvia-vozi.service" "$unitdir/morvia-vozi.service"
install -m 0644 "$here/conf/morvia.conf" "$docdir/morvia.conf"
install -m 0644 "$here/conf/tagrule.yaml" "$docdir/tagrule.yaml"

# morvia.conf holds the access key: created for root only, never replaced.
conf="$confdir/morvia.conf"
if [ -e "$conf" ]; then
  echo "install.sh: keeping $conf"
  if [ -n "$(find "$conf" -maxdepth 0 -perm /077)" ]; then
    echo "install.sh: warning: $conf is readable by others; it holds the access key (chmod 600)" >&2
  fi
else
  (umask 077 && cp "$here/conf/morvia.conf" "$conf.new")
  chmod 0600 "$conf.new"
  mv "$conf.new" "$conf"
  echo "install.sh: wrote $conf: set accesskey and morvia.server.host"
fi

# The agent replaces this file with the collector's copy of the rules.
rules="$confdir/tagrule.yaml"
if [ ! -e "$rules" ]; then
  install -m 0644 "$here/conf/tagrule.yaml" "$rules"
fi

if [ -z "$root" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable morvia-vozi.service
  # Picks up a new binary when the agent runs already; a first install waits
  # for the operator to fill in morvia.conf.
  systemctl try-restart morvia-vozi.service
  if ! systemctl is-active --quiet morvia-vozi.service; then
    echo "install.sh: start the agent with: systemctl start morvia-vozi"
  fi
fi
