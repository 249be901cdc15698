#!/usr/bin/env bash
# Builds everything (normal and sanitizer configurations) and runs every test in both; with
# clang available, also builds the libFuzzer targets and gives each a short bounded run.
#   VQ_JOBS   parallel build and test jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${VQ_JOBS:-$(nproc)}
# The Tests build type keeps the models' assert()s on (it defines no NDEBUG, as Release and
# RelWithDebInfo do) and has no debug information (much faster to build): -O1 without -g.
flags=(-DCMAKE_BUILD_TYPE=Tests -DCMAKE_CXX_FLAGS_TESTS=-O1 -DCMAKE_C_FLAGS_TESTS=-O1)
for cfg in build-tests:OFF build-asan:ON; do
  dir=${cfg%%:*}; san=${cfg##*:}
  cmake -S . -B "$dir" "${flags[@]}" -DVQ_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs"
done
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz "${flags[@]}" -DVQ_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzzers
fi
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
ctest --test-dir build-tests --output-on-failure -j "$jobs" --timeout 600
if [ -d build-fuzz ]; then
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
fi
