#!/usr/bin/env bash
# fuzz_long.sh [BUILD] [EXECUTIONS] [JOBS] [TARGET...]: the long fuzz run. Each target runs as
# JOBS libFuzzer jobs side by side (sharing one scratch corpus seeded from fuzz/corpus) until
# together they have executed EXECUTIONS inputs; prints per target the executions, the time and
# whether any crash, leak, sanitizer report or time-out came up. Not part of the test suite.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
total=${2:-10000000}
jobs=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_zheader fuzz_zsubpacket fuzz_interpretblock fuzz_xmrec
                                     fuzz_wxrec fuzz_telnet)
per_job=$(( (total + jobs - 1) / jobs ))
status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d "${TMPDIR:-/tmp}/vqfuzzlong.XXXXXX")
  mkdir -p "$work/corpus" "$work/artifacts"
  start=$(date +%s)
  (cd "$work" && "$build/fuzz/$t" -jobs="$jobs" -workers="$jobs" -runs="$per_job" -timeout=25 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      corpus "$root/fuzz/corpus/$t" >/dev/null 2>&1)
  secs=$(( $(date +%s) - start ))
  runs=$(cat "$work"/fuzz-*.log | awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}')
  found=$(ls "$work/artifacts" | wc -l)
  bad=$(grep -l -E "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY:" \
        "$work"/fuzz-*.log 2>/dev/null | wc -l)
  printf '%-22s %10d executions %6d s  %d artifacts, %d jobs with reports  (%s)\n' \
      "$t" "$runs" "$secs" "$found" "$bad" "$work"
  if [ "$found" -ne 0 ] || [ "$bad" -ne 0 ]; then status=1; fi
done
exit $status
