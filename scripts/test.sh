#!/usr/bin/env bash
# Sets up the machine, builds everything, runs a short fuzz smoke run of every
# wire parser, then every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR"
bash deploy/debian/build-deb.sh "$BUILD_DIR/morvia-vozi" "$BUILD_DIR/deb"
FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash scripts/fuzz_smoke.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
