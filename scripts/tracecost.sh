#!/usr/bin/env bash
# tracecost.sh - what the line trace (VQ_TRACE) costs: one file sent from vqzs to vqzr over a
# virtual cable, once without a trace and once with both programs tracing, each program's CPU
# time (user + system) and wall time, and the size of the traces.
#
#   scripts/tracecost.sh [SIZE_BYTES] [BAUD]     (default 1048576 at 115200, timed pacing)
#
# Settings: VQ_BUILD_DIR (default build/), VQ_PACE (timed or fast; default timed), RUNS (the
# pair of runs repeated, default 1). Timed pacing at 115200 takes about 95 s per MiB and run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build}
size=${1:-1048576}
baud=${2:-115200}
runs=${RUNS:-1}
vqzs=$build/programs/utilities/vqzs
vqzr=$build/programs/utilities/vqzr
[[ -x $vqzs && -x $vqzr ]] || { echo "tracecost.sh: build vqzs and vqzr in $build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vqtracecost.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/send" "$work/recv"
head -c "$size" /dev/urandom >"$work/send/payload.bin"
export VQ_PACE=${VQ_PACE:-timed} VQ_ZPAUSE=0

one_run() { # $1: "off" or "on"
    local label=$1 line="cable:tracecost-$$-$RANDOM"
    rm -f "$work/recv/payload.bin" "$work"/*.trace
    local rx_env=() tx_env=()
    if [[ $label == on ]]; then
        rx_env=(VQ_TRACE="$work/vqzr.trace")
        tx_env=(VQ_TRACE="$work/vqzs.trace")
    fi
    (cd "$work/recv" && env VQ_COM1="$line" "${rx_env[@]}" /usr/bin/time -f "%U %S %e" \
        -o "$work/vqzr.time" "$vqzr" -b "$baud" >/dev/null 2>&1) &
    local receiver=$!
    (cd "$work/send" && env VQ_COM1="$line" "${tx_env[@]}" /usr/bin/time -f "%U %S %e" \
        -o "$work/vqzs.time" "$vqzs" payload.bin -b "$baud" >/dev/null 2>&1)
    wait "$receiver"
    cmp -s "$work/send/payload.bin" "$work/recv/payload.bin" || { echo "transfer failed" >&2; exit 1; }
    for program in vqzs vqzr; do
        read -r user sys wall <"$work/$program.time"
        local trace=-
        [[ -f $work/$program.trace ]] && trace=$(stat -c %s "$work/$program.trace")
        printf '%-5s %-4s cpu %6.2f s (user %5.2f sys %5.2f)  wall %7.2f s  trace %s bytes\n' \
            "$program" "$label" "$(echo "$user + $sys" | bc)" "$user" "$sys" "$wall" "$trace"
    done
}

echo "== $size bytes at $baud, VQ_PACE=$VQ_PACE, load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < runs; i++)); do
    one_run off
    one_run on
done
