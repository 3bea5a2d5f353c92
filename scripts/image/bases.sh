#!/usr/bin/env bash
# Makes the bases the agent's Dockerfile starts from, debian:bookworm and
# debian:bookworm-slim, where no registry can be reached: a minbase bookworm
# root file system from this machine's own Debian archive (debootstrap checks
# the archive's signature), kept as tar files in the cache directory, and
# imported into the Docker Engine that DOCKER_HOST names unless it holds an
# image of the same tar file already (a new image would void the build cache).
#   bases.sh [cache dir]     default /var/cache/morvia-image
# DOCKER names the client (default docker). Tar files older than 30 days are
# made again, so the bases follow the archive's point releases.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-/var/cache/morvia-image}
docker=${DOCKER:-docker}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$cache"
exec 9>"$cache/bases.lock"
flock 9

# What Debian's own container images set: no .deb files, package lists or
# translations kept in image layers.
minimize() {
  local root=$1
  cat >"$root/etc/apt/apt.conf.d/docker-clean" <<'EOF'
DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
APT::Update::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
  echo 'Acquire::Languages "none";' >"$root/etc/apt/apt.conf.d/docker-no-languages"
  echo 'Acquire::GzipIndexes "true";' >"$root/etc/apt/apt.conf.d/docker-gzip-indexes"
  echo 'Apt::AutoRemove::SuggestsImportant "false";' >"$root/etc/apt/apt.conf.d/docker-autoremove-suggests"
  rm -rf "$root"/var/cache/apt/*.bin "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
  rm -f "$root"/var/log/*.log "$root"/etc/resolv.conf "$root"/etc/hostname
}

# The slim variant: no documentation, manual pages or translations, now or
# from later installs (copyright files stay).
slim() {
  local root=$1
  cat >"$root/etc/dpkg/dpkg.cfg.d/docker" <<'EOF'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/lintian/*
path-exclude /usr/share/linda/*
path-exclude /usr/share/locale/*
EOF
  find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
  find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
  rm -rf "$root"/usr/share/{man,groff,info,lintian,linda,locale}/*
}

fresh() { [ -s "$1" ] && [ -z "$(find "$1" -mtime +30)" ]; }

if ! fresh "$cache/bookworm.tar" || ! fresh "$cache/bookworm-slim.tar"; then
  command -v debootstrap >/dev/null || { echo "bases: debootstrap is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  uri=$("$here/../apt-archive.sh" bookworm)
  root=$cache/rootfs
  rm -rf "$root"
  echo "bases: debootstrap bookworm (minbase)"
  debootstrap --variant=minbase --keyring="$keyring" bookworm "$root" "$uri" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; exit 1; }
  minimize "$root"
  tar --numeric-owner --xattrs -C "$root" -cf "$cache/bookworm.tar.new" .
  slim "$root"
  tar --numeric-owner --xattrs -C "$root" -cf "$cache/bookworm-slim.tar.new" .
  rm -rf "$root"
  mv "$cache/bookworm.tar.new" "$cache/bookworm.tar"
  mv "$cache/bookworm-slim.tar.new" "$cache/bookworm-slim.tar"
fi

for tag in bookworm bookworm-slim; do
  tar=$cache/$tag.tar
  sum=$(sha256sum "$tar" | cut -d' ' -f1)
  have=$($docker image inspect -f '{{index .Config.Labels "morvia-vozi.rootfs"}}' "debian:$tag" 2>/dev/null || true)
  [ "$have" = "$sum" ] && continue
  $docker import -c 'CMD ["bash"]' -c "LABEL morvia-vozi.rootfs=$sum" "$tar" "debian:$tag" >/dev/null
  echo "bases: imported debian:$tag"
done
