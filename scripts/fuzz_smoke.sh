#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ in a clang ASan+UBSan tree and runs
# each for a short while on a scratch copy of its seed corpus. Every folder
# fuzz/<dir>/ with a morvia_fuzz(<name> ...) call is picked up; seeds live in
# fuzz/<dir>/corpus/.
#
#   FUZZ_SECONDS  run time per target (default 20)
#   FUZZ_BUILD_DIR build tree (default build-fuzz); BUILD_DIR, the main
#                 tree of scripts/test.sh, is not this one
#   FUZZ_JOBS     parallel compile jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-20}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_JOBS=${FUZZ_JOBS:-2}

# Coverage instrumentation for the libraries too, not only the fuzz entry
# points, so the fuzzer can see the branches of the code under test.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DMORVIA_FUZZ=ON -DMORVIA_ASAN=ON -DMORVIA_TESTS=OFF -DMORVIA_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null

declare -a names=() dirs=()
for list in fuzz/*/CMakeLists.txt; do
  dir=$(dirname "$list")
  while read -r name; do
    names+=("$name")
    dirs+=("$dir")
  done < <(sed -n 's/^[[:space:]]*morvia_fuzz([[:space:]]*\([A-Za-z0-9_]*\).*/\1/p' "$list")
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets found under fuzz/"
  exit 0
fi

ninja -C "$BUILD_DIR" -j "$FUZZ_JOBS" "${names[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  dir=${dirs[$i]}
  bin="$BUILD_DIR/$dir/$name"
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  seeds=()
  [ -d "$dir/corpus" ] && seeds+=("$dir/corpus")
  echo "== $name (${FUZZ_SECONDS}s)"
  if ! "$bin" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1; then
    failed+=("$name")
    tail -n 40 "$work/log"
    mkdir -p "$BUILD_DIR/fuzz-artifacts/$name"
    cp -r "$work/artifacts/." "$BUILD_DIR/fuzz-artifacts/$name/" 2>/dev/null || true
  else
    grep -E "^(stat::number_of_executed_units|stat::new_units_added|Done)" "$work/log" || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (crashing inputs under $BUILD_DIR/fuzz-artifacts/)"
  exit 1
fi
echo "all ${#names[@]} fuzz targets ran clean"
