#!/usr/bin/env bash
# Sets up the machine, builds the agent and the local collector, and runs the
# agent's main job against that collector on loopback. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PORT=${MORVIA_RUN_PORT:-16600}
# MORVIA_SKIP_BUILD=1 reuses what is built already.
if [ "${MORVIA_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" --target morvia-vozi morvia-collector
fi

collector="$BUILD_DIR/tools/collector/morvia-collector"
agent="$(pwd)/$BUILD_DIR/morvia-vozi"

# Where the kernel cannot attach kprobes, the probes see nothing on this host:
# run the same job inside a Debian kernel under qemu instead (VM mode), with
# loopback traffic for the probes to see. MORVIA_RUN_VM=0/1 forces the choice.
kprobes=1
if [ ! -e /sys/bus/event_source/devices/kprobe ] && [ ! -e /sys/kernel/tracing/kprobe_events ] \
   && [ ! -e /sys/kernel/debug/tracing/kprobe_events ]; then
  kprobes=0
fi
if [ "${MORVIA_RUN_VM:-$((1 - kprobes))}" = 1 ]; then
  kernel=${MORVIA_RUN_KERNEL:-6.1}
  seconds=${MORVIA_RUN_SECONDS:-150}
  echo "This kernel cannot attach kprobes: running the agent, the collector and some traffic in a Debian $kernel"
  echo "guest for $seconds s (MORVIA_RUN_SECONDS); the first minute report comes at the guest's next minute."
  MORVIA_VM_LIVE=1 MORVIA_VM_FILES="$agent $collector" \
    exec bash scripts/vm/guest-test.sh "$kernel" scripts/vm/run-in-guest.sh "$seconds"
fi

HOME_DIR=$(mktemp -d /tmp/morvia-run-XXXXXX)
mkdir -p "$HOME_DIR/logs"
umask 077

# A fresh project key, known only to this run's collector and agent.
"$collector" keygen --pcode 1001 --out "$HOME_DIR/accesskey"
cat > "$HOME_DIR/tagrule.yaml" <<'RULES'
# Tag rules: see README.md
RULES
{
  echo "accesskey=$(head -n1 "$HOME_DIR/accesskey")"
  echo "morvia.server.host=127.0.0.1"
  echo "net_udp_port=$PORT"
  echo "intervalOption=1"
  echo "tagRuleConfig=$HOME_DIR/tagrule.yaml"
} > "$HOME_DIR/morvia.conf"

"$collector" --listen "127.0.0.1:$PORT" --key-file "$HOME_DIR/accesskey" --output "$HOME_DIR/packs.jsonl" \
  --rules "$HOME_DIR/tagrule.yaml" --view &
collector_pid=$!
sleep 0.5

MORVIA_NPM_HOME="$HOME_DIR" MORVIA_CONFIG_HOME="$HOME_DIR" "$agent" &
agent_pid=$!

stop() {
  trap - INT TERM EXIT
  # The worker ends itself within a second of losing the supervisor.
  kill -TERM "$agent_pid" 2>/dev/null || true
  kill -TERM "$collector_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  echo
  echo "Stopped. Logs: $HOME_DIR/logs, received packs: $HOME_DIR/packs.jsonl"
}
trap stop INT TERM EXIT
echo "Agent (pid $agent_pid) reporting to the local collector on 127.0.0.1:$PORT; Ctrl-C stops both."
wait "$collector_pid"
