#!/usr/bin/env bash
# Speed of vqzs/vqzr against lrzsz on a timed 115200 bit/s line (no VQ_PACE=fast), with
# VQ_ZPAUSE=0 and with the default pause, and of lrzsz against itself over the paced null
# modem (tests/tools/nullmodem.py).
# Not a test: prints seconds and bytes/s (11520 bytes/s is the line's limit).
#
#   tests/utilities/measure.sh BUILD_DIR [SIZE]      SIZE defaults to 1 MiB
set -u
build=$(cd "$1" && pwd)
size=${2:-1048576}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vqmeasure.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/dst"
head -c "$size" /dev/urandom >"$work/src/big.bin"
export XDG_RUNTIME_DIR=$work
unset VQ_PACE
vqzs=$build/programs/utilities/vqzs
vqzr=$build/programs/utilities/vqzr

timed() { # label command...
    local label=$1
    shift
    rm -f "$work/dst/"*
    local s e
    s=$(date +%s.%N)
    "$@" >"$work/out.txt" 2>&1
    e=$(date +%s.%N)
    local ok=DIFFERENT
    cmp -s "$work/src/big.bin" "$work/dst/big.bin" && ok=identical
    awk -v l="$label" -v s="$s" -v e="$e" -v n="$size" -v ok="$ok" \
        'BEGIN { t = e - s; printf "%-28s %7.1f s %7.0f bytes/s %5.1f%% %s\n", l, t, n / t, 100 * n / t / 11520, ok }'
}
for pause in 0 1; do
    export VQ_ZPAUSE=$pause
    timed "vqzs -> rz VQ_ZPAUSE=$pause" \
        env VQ_COM1="exec:cd '$work/dst' && exec rz -q" sh -c "cd '$work/src' && '$vqzs' big.bin -b 115200"
    timed "sz -> vqzr VQ_ZPAUSE=$pause" \
        env VQ_COM1="exec:exec sz -q '$work/src/big.bin'" sh -c "cd '$work/dst' && '$vqzr' -b 115200"
done
# sz and rz on the two sides of the paced null modem; the time is the later end of the two.
timed "sz -> rz (null modem)" python3 "$here/../tools/nullmodem.py" --baud 115200 \
    --a "exec sz -q '$work/src/big.bin' <\$NULLMODEM_TTY >\$NULLMODEM_TTY" \
    --b "cd '$work/dst' && exec rz -q <\$NULLMODEM_TTY >\$NULLMODEM_TTY"
