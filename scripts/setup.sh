#!/usr/bin/env bash
# Installs every build and test dependency from Debian bookworm packages;
# with --build-only just what building the agent needs (the image's build
# stage). Non-interactive, installs only what is missing, safe to run twice.
set -euo pipefail

BUILD_PACKAGES=(
  # toolchain; clang-14 compiles the probes
  build-essential g++-12 cmake ninja-build pkg-config git ca-certificates clang-14
  # kernel side
  bpftool libbpf-dev libelf-dev zlib1g-dev linux-libc-dev
  # libraries
  libpcap-dev libyaml-cpp-dev libre2-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libpugixml-dev libgoogle-perftools-dev libfmt-dev
)
TEST_PACKAGES=(
  # fuzzing, sanitizer symbols, formatting
  llvm-14 lld-14 libclang-rt-14-dev clang-format-14
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # test environment: namespaces, NAT, VM guests, path tracing, real peers
  iproute2 nftables iptables kmod procps psmisc util-linux
  qemu-system-x86 busybox-static cpio xz-utils dpkg-dev file binutils
  traceroute python3 python3-botocore default-jdk-headless
  # the container image: its Debian bases, the engine that builds and runs it
  debootstrap docker.io containerd runc
  # a real Prometheus server and promtool for the metrics endpoint tests
  prometheus
)

case ${1:-} in
  --build-only) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  "") PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: setup.sh [--build-only]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (apt-get needs it)" >&2
  exit 1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
