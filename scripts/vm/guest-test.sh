#!/usr/bin/env bash
# Boots a Debian kernel under qemu with an initramfs holding one test binary
# and runs it there (kprobes work in the guest, not on the host).
#   guest-test.sh <kernel: 5.10|6.1|6.12|newest> <test binary> [args for the binary]
# Exit: the binary's status; 77 when the kernel cannot be had and
# MORVIA_VM_OPTIONAL=1 allows that, 1 otherwise.
# MORVIA_VM_FILES: more files (programs or scripts) put next to the binary.
# MORVIA_VM_LIVE=1: show the guest's output while it runs, not at the end.
# MORVIA_VM_TIMEOUT: seconds the binary may run in the guest (default 500: below
# the tests' own 600-s limit, so a guest that hangs still shows its console).
# Kernels are cached under $MORVIA_VM_CACHE (default /var/cache/morvia-vm).
set -euo pipefail

label=$1
binary=$2
shift 2
cache=${MORVIA_VM_CACHE:-/var/cache/morvia-vm}
kdir=$cache/$label
guest_timeout=${MORVIA_VM_TIMEOUT:-500}
case $guest_timeout in
  '' | *[!0-9]*) echo "MORVIA_VM_TIMEOUT must be a number of seconds" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
# Modules the tests need, loaded in dependency order in the guest.
MODULES=(nft_chain_nat nft_nat nf_nat nf_conntrack nf_tables nft_numgen nft_counter veth sch_netem sch_prio cls_u32)

skip() { echo "guest-test: SKIP: $*" >&2; exit 77; }

case $label in
  5.10|6.1|6.12|newest) ;;
  *) echo "unknown kernel $label" >&2; exit 2 ;;
esac

# A kernel of the matrix that cannot be had fails the run; only an explicit
# opt-out (MORVIA_VM_OPTIONAL=1) turns that into a skip.
if [ ! -s "$kdir/kver" ]; then
  mkdir -p "$cache"
  if ! (
    flock 9
    [ -s "$kdir/kver" ] || "$here/fetch-kernel.sh" "$label" "$kdir"
  ) 9>"$cache/.lock"; then
    [ "${MORVIA_VM_OPTIONAL:-0}" = 1 ] && skip "kernel $label could not be downloaded"
    echo "guest-test: FAIL: kernel $label could not be downloaded (MORVIA_VM_OPTIONAL=1 skips)" >&2
    exit 1
  fi
fi
kver=$(cat "$kdir/kver")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,proc,sys,dev,tmp,run,mods,t,etc}

copy_with_libs() {  # <file> <dest dir in root>
  install -D -m 0755 "$1" "$root/$2/$(basename "$1")"
  { ldd "$1" 2>/dev/null || true; } | awk '$3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
    [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
  done
}

cp /bin/busybox "$root/bin/busybox"
copy_with_libs /usr/bin/bash usr/bin
copy_with_libs "$(command -v ip)" usr/sbin
copy_with_libs "$(command -v nft)" usr/sbin
copy_with_libs "$(command -v tc)" usr/sbin
copy_with_libs "$binary" t
for f in ${MORVIA_VM_FILES:-}; do copy_with_libs "$f" t; done

# Modules in load order: dependencies first, each once.
: >"$root/mods/order"
for m in "${MODULES[@]}"; do
  modprobe -S "$kver" -d "$kdir/root" --show-depends "$m" 2>/dev/null || true
done | awk '$1 == "insmod" {print $2}' | while read -r path; do
  name=$(basename "$path")
  base=${name%.xz}
  base=${base%.zst}
  grep -qx "$base" "$root/mods/order" && continue
  case $name in
    *.xz) xz -dc "$path" >"$root/mods/$base" ;;
    *.zst) zstd -qdc "$path" >"$root/mods/$base" ;;
    *) cp "$path" "$root/mods/$base" ;;
  esac
  echo "$base" >>"$root/mods/order"
done

args=""
for a in "$@"; do args+=" '$a'"; done
cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null
stty -F /dev/ttyS1 raw -echo
stty -F /dev/ttyS2 raw -echo
for m in \$(cat /mods/order); do insmod /mods/\$m 2>/dev/null; done
/usr/sbin/ip link set lo up
cd /t && timeout $guest_timeout /usr/bin/bash -c "./$(basename "$binary")$args" >/dev/ttyS1 2>&1
echo "exit=\$?" >/dev/ttyS2
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd"

# A soft lockup prints every CPU's stack on the console, which a guest that
# does not finish shows below.
# One boot; a guest whose kernel dies before the test starts (the newest
# kernel panics now and then while patching its own text under emulation)
# is booted once more: nothing of the test ran, so nothing is hidden.
qpid=""
tailpid=""
# The live tail inherits the caller's lock descriptor: it must not outlive the run.
trap 'kill $qpid $tailpid 2>/dev/null || true; rm -rf "$work" || true' EXIT
for attempt in 1 2; do
  : >"$work/out"
  : >"$work/status"
  timeout $((guest_timeout + 60)) qemu-system-x86_64 -accel tcg,thread=multi -cpu max -smp 2 -m 1024 -nographic -no-reboot \
    -kernel "$kdir/vmlinux" -initrd "$work/initrd" \
    -append "console=ttyS0 panic=-1 oops=panic quiet loglevel=5 softlockup_all_cpu_backtrace=1" \
    -serial "file:$work/console" -serial "file:$work/out" -serial "file:$work/status" \
    -monitor none >/dev/null 2>&1 &
  qpid=$!
  if [ "${MORVIA_VM_LIVE:-0}" = 1 ]; then
    tail -n +1 -f "$work/out" &
    tailpid=$!
    wait $qpid || true
    sleep 0.5
    kill $tailpid 2>/dev/null || true
  else
    wait $qpid || true
    cat "$work/out"
  fi
  if [ -s "$work/status" ] || [ -s "$work/out" ] || [ $attempt = 2 ]; then
    break
  fi
  echo "guest-test: the guest died before the test started; booting again. Its console:" >&2
  tail -20 "$work/console" >&2
done
status=$(tr -d '\r' <"$work/status" | sed -n 's/^exit=//p' | head -1)
if [ -z "$status" ]; then
  echo "guest-test: the guest did not report a status; console:" >&2
  tail -200 "$work/console" >&2
  exit 1
fi
echo "guest-test: kernel $kver exit $status"
exit "$status"
