#!/usr/bin/env bash
# The long soak: the agent in a guest kernel on the real clock.
#   scripts/soak.sh [minutes (default 10)] [kernel: 5.10|6.1|6.12|newest (default 6.1)]
#     a connection storm of the given length, with the collector restarted,
#     the tag rule file broken, and on a second agent the configuration
#     broken and the worker hung (at most 11 minutes).
#   scripts/soak.sh defaults [minutes (default 30)] [kernel (default 6.1)]
#     the agent at its shipped settings (60-s interval, CPU limit 5% over 3
#     checks) under churn from short-lived processes: a worker crash, a
#     stalled scheduler, a 10-minute collector outage and stop signals in an
#     outage. MORVIA_SOAK_OUTAGE=<seconds> shortens the outage (default 600)
#     and MORVIA_SOAK_STALL=0 leaves the stall out, for shorter runs.
# MORVIA_SOAK_TIMEOUT: seconds the guest may run (default: the minutes plus 5).
# Prints the figures block at the end.
set -euo pipefail

mode=storm
if [ "${1:-}" = defaults ]; then
  mode=defaults
  shift
fi
if [ $mode = defaults ]; then
  minutes=${1:-30}
  min=1 max=60 filter=Soak.DISABLED_DefaultSettings
else
  minutes=${1:-10}
  min=1 max=11 filter=Soak.StormAndFaults
fi
kernel=${2:-6.1}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${MORVIA_SOAK_BUILD:-$root/${BUILD_DIR:-build}}

case $minutes in
  '' | *[!0-9]*) echo "minutes must be a whole number" >&2; exit 2 ;;
esac
if [ "$minutes" -lt $min ] || [ "$minutes" -gt $max ]; then
  echo "minutes must be $min to $max for the $mode soak" >&2
  exit 2
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$build" -j2 test_soak_guest
# The guest's time: the run plus boot, set-up and the final checks.
export MORVIA_VM_TIMEOUT=${MORVIA_SOAK_TIMEOUT:-$((minutes * 60 + 300))}
stall=stall
[ "${MORVIA_SOAK_STALL:-1}" = 0 ] && stall=nostall
# The same fixed work on the host, the median of three: the guest compares
# its own time with it to scale the CPU limit by what emulation adds.
host_ms=0
if [ $mode = defaults ]; then
  host_ms=$(for i in 1 2 3; do "$build/tests/soak/test_soak_guest" calibrate | head -1; done | sort -n | sed -n 2p)
  echo "soak: emulation calibration on the host: $host_ms ms (median of three)"
fi
exec "$here/vm/guest-test.sh" "$kernel" "$build/tests/soak/test_soak_guest" "$minutes" "${MORVIA_SOAK_OUTAGE:-600}" \
  "$stall" "$host_ms" "--gtest_filter=$filter" --gtest_also_run_disabled_tests
