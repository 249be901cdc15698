#!/bin/bash
# Runs rtt_bench's two ends over a fresh cable on the timed 115200 line and prints the figures,
# then host_rtt: the same round trip between two plain processes, the host's own share of it.
#   bench/rtt_bench.sh BUILD_DIR [count] [fifo]
set -eu
build=${1:?build directory}
count=${2:-200}
fifo=${3:-1}
tool=$build/bench/rtt_bench
export VQ_COM1=cable:rtt$$
unset VQ_PACE
"$tool" echo "$fifo" &
echo_pid=$!
"$tool" ping "$count" "$fifo"
wait "$echo_pid"
"$build/bench/host_rtt" "$count"
