#!/bin/bash
# Runs cable_bench's two ends over a fresh cable with fast pacing and prints both reports.
#   bench/cable_bench.sh BUILD_DIR [bytes]
set -eu
build=${1:?build directory}
bytes=${2:-4000000}
tool=$build/bench/cable_bench
name=bench$$
export VQ_PACE=fast VQ_COM1=cable:$name
"$tool" recv "$bytes" &
recv=$!
"$tool" send "$bytes"
wait "$recv"
