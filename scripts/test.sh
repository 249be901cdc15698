#!/usr/bin/env bash
# Builds everything (normal and sanitizer configurations) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
for cfg in build:OFF build-asan:ON; do
  dir=${cfg%%:*}; san=${cfg##*:}
  cmake -S . -B "$dir" -DVQ_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs"
done
# Sanitizer run first: it is the stricter one. Then the normal build, which the end-to-end
# tests also use for the programs.
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
