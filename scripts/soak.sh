#!/usr/bin/env bash
# The long soak: the agent in a guest kernel under a connection storm of the
# given length on the real clock, with the collector restarted, the tag rule
# file broken, and on a second agent the configuration broken and the worker
# hung. Prints the figures block at the end.
#   scripts/soak.sh [minutes (default 10)] [kernel: 5.10|6.1|6.12|newest (default 6.1)]
# The guest ends every run after 780 s, so the storm can last at most ~11
# minutes.
set -euo pipefail

minutes=${1:-10}
kernel=${2:-6.1}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${MORVIA_SOAK_BUILD:-$root/${BUILD_DIR:-build}}

case $minutes in
  '' | *[!0-9]*) echo "minutes must be a whole number" >&2; exit 2 ;;
esac
if [ "$minutes" -lt 1 ] || [ "$minutes" -gt 11 ]; then
  echo "minutes must be 1 to 11 (the guest's time limit is 13 minutes)" >&2
  exit 2
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$build" -j2 test_soak_guest
exec "$here/vm/guest-test.sh" "$kernel" "$build/tests/soak/test_soak_guest" "$minutes"
