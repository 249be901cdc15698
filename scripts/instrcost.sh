#!/usr/bin/env bash
# instrcost.sh - what a byte of a ZMODEM transfer costs our programs in instructions: one random
# file at fast pacing (nothing timed), our side under callgrind, instructions executed divided
# by the file's bytes. Unlike CPU seconds the count hardly varies with the machine's load.
#
#   scripts/instrcost.sh [SIZE_BYTES] [PAIRING...]   (default 1048576; all three pairings)
#
# Pairings: torz (vqzs -> lrzsz rz on vqzs's exec: line), fromsz (lrzsz sz -w 16384 -> vqzr on
# vqzr's exec: line), pair (vqzs -> vqzr over a cable, both counted). They run side by side.
# Settings: VQ_BUILD_DIR (default build/; a Release build gives the figures that matter).
# Needs valgrind, and lrzsz for torz and fromsz. Under callgrind a MiB takes 10-30 s.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${VQ_BUILD_DIR:-$root/build}" && pwd)
size=${1:-1048576}
shift || true
pairings=("$@")
[[ ${#pairings[@]} -gt 0 ]] || pairings=(torz fromsz pair)
vqzs=$build/programs/utilities/vqzs
vqzr=$build/programs/utilities/vqzr
[[ -x $vqzs && -x $vqzr ]] || { echo "instrcost.sh: build vqzs and vqzr in $build first" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "instrcost.sh: valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vqinstrcost.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$size" /dev/urandom >"$work/payload.bin"
export VQ_PACE=fast VQ_ZPAUSE=0 TZ=UTC

counted() { # $1: callgrind output file. Instructions per byte of the payload.
    awk -v n="$size" '/^(summary|totals):/ { printf "%.0f", $2 / n; exit }' "$1"
}

one() { # $1: pairing. Prints one line.
    local p=$1 w=$work/$1
    mkdir -p "$w/send" "$w/recv"
    cp "$work/payload.bin" "$w/send/"
    local cg=(valgrind --tool=callgrind)
    case $p in
    torz)
        (cd "$w/send" && XDG_RUNTIME_DIR=$w VQ_COM1="exec:cd $w/recv && exec rz -q" \
            "${cg[@]}" --callgrind-out-file="$w/cg.s" "$vqzs" payload.bin -b 115200 \
            </dev/null >/dev/null 2>&1)
        echo "vqzs -> rz: vqzs $(counted "$w/cg.s") instructions per byte" ;;
    fromsz)
        (cd "$w/recv" && XDG_RUNTIME_DIR=$w \
            VQ_COM1="exec:cd $w/send && exec sz -q -w 16384 payload.bin" \
            "${cg[@]}" --callgrind-out-file="$w/cg.r" "$vqzr" -b 115200 \
            </dev/null >/dev/null 2>&1)
        echo "sz -> vqzr: vqzr $(counted "$w/cg.r") instructions per byte" ;;
    pair)
        local line=cable:instrcost-$$
        (cd "$w/recv" && XDG_RUNTIME_DIR=$w VQ_COM1=$line "${cg[@]}" \
            --callgrind-out-file="$w/cg.r" "$vqzr" -b 115200 </dev/null >/dev/null 2>&1) &
        local receiver=$!
        (cd "$w/send" && XDG_RUNTIME_DIR=$w VQ_COM1=$line "${cg[@]}" \
            --callgrind-out-file="$w/cg.s" "$vqzs" payload.bin -b 115200 \
            </dev/null >/dev/null 2>&1)
        wait "$receiver"
        echo "vqzs -> vqzr: vqzs $(counted "$w/cg.s"), vqzr $(counted "$w/cg.r") instructions per byte" ;;
    *)
        echo "instrcost.sh: no pairing $p (torz, fromsz, pair)" >&2
        return 2 ;;
    esac
    cmp -s "$work/payload.bin" "$w/recv/payload.bin" || echo "$p: the received file DIFFERS"
}

for p in "${pairings[@]}"; do one "$p" >"$work/$p.out" 2>&1 & done
wait
for p in "${pairings[@]}"; do cat "$work/$p.out"; done
