#!/usr/bin/env bash
# run_fuzzer.sh FUZZER CORPUS ARTIFACTS SECONDS: runs FUZZER for SECONDS from the seed corpus
# (read only: new inputs go to a temporary directory); fails on any crash, leak or time-out.
set -u
fuzzer=$1 corpus=$2 artifacts=$3 seconds=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vqfuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"
"$fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$(basename "$fuzzer")-" \
    "$scratch" "$corpus"
