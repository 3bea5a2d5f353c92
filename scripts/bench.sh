#!/usr/bin/env bash
# Runs every benchmark of the project once and prints its figures; the source
# of docs/PERFORMANCE.md. Build first (the test command does).
#   bench.sh [--no-vm]    BUILD_DIR (default build), OUT (default stdout)
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
vm=1
[ "${1:-}" = --no-vm ] && vm=0

section() { printf '\n## %s\n$ %s\n' "$1" "$2"; }
run() {  # <title> <command...>
  section "$1" "${*:2}"
  "${@:2}" 2>&1 | grep -v '^\*\*\*WARNING\|^Run on\|^CPU Caches\|^  L[123]\|^Load Average\|^-\{10,\}$'
}

echo "# morvia-vozi benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "host: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
for b in $(find "$BUILD_DIR/bench" -type f -executable -name 'bench_*' | sort); do
  case $(basename "$b") in
    bench_worker_load | bench_probes_guest) continue ;;
  esac
  run "$(basename "$b")" "$b" --benchmark_min_time=0.2
done
run "worker under 10,240 live sessions" "$BUILD_DIR/bench/bpf/bench_worker_load" 60
if [ "$vm" = 1 ]; then
  run "kernel probe overhead, kprobe and trampoline flavours (newest Debian kernel guest, software emulation)" \
    scripts/vm/guest-test.sh newest "$BUILD_DIR/bench/bpf/bench_probes_guest"
fi
