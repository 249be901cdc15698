#!/usr/bin/env bash
# noisy.sh [--build DIR] [--size BYTES] [--flip P] PAIRING SEED...: one random file over a timed
# 115200-baud line with bit flips, once per seed (seed 0: a clean line), printing the wall time
# and whether the file arrived identical. Pairings: sz (lrzsz sz -> vqzr on an exec: line),
# rz (vqzs -> lrzsz rz on an exec: line), pair (vqzs -> vqzr over a cable, the noise on the
# sender's end). The seeds run side by side. Not part of the test suite.
#
#   scripts/noisy.sh sz 0 1 2 3 4 5
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build size=1048576 flip=1e-4
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2;;
    --size) size=$2; shift 2;;
    --flip) flip=$2; shift 2;;
    *) break;;
  esac
done
pairing=${1:?pairing: sz, rz or pair}; shift
bin=$build/programs/utilities
work=$(mktemp -d "${TMPDIR:-/tmp}/vqnoisy.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
head -c "$size" /dev/urandom > "$work/src/payload.bin"

one() {
  local seed=$1 d="$work/$1" noise="" start end
  mkdir -p "$d"
  [ "$seed" != 0 ] && noise="noise:seed=$seed,flip=$flip,"
  start=$(date +%s.%N)
  case $pairing in
    sz) (cd "$d" && XDG_RUNTIME_DIR=$d VQ_ZPAUSE=0 \
           VQ_COM1="${noise}exec:cd $work/src && exec sz -q payload.bin" \
           timeout 900 "$bin/vqzr" -b 115200 > "$d/log" 2>&1);;
    rz) (cd "$work/src" && XDG_RUNTIME_DIR=$d VQ_ZPAUSE=0 \
           VQ_COM1="${noise}exec:cd $d && exec rz -q" \
           timeout 900 "$bin/vqzs" payload.bin -b 115200 > "$d/log" 2>&1);;
    pair) (cd "$d" && XDG_RUNTIME_DIR=$d VQ_ZPAUSE=0 VQ_COM1=cable:noisy \
             timeout 900 "$bin/vqzr" -b 115200 > "$d/log.r" 2>&1) &
          (cd "$work/src" && XDG_RUNTIME_DIR=$d VQ_ZPAUSE=0 VQ_COM1="${noise}cable:noisy" \
             timeout 900 "$bin/vqzs" payload.bin -b 115200 > "$d/log" 2>&1)
          wait;;
    *) echo "noisy.sh: unknown pairing $pairing" >&2; return 2;;
  esac
  end=$(date +%s.%N)
  local verdict=DIFFERENT
  cmp -s "$d/payload.bin" "$work/src/payload.bin" && verdict=identical
  printf '%-5s seed %-3s %7.1f s  %s\n' "$pairing" "$seed" "$(awk "BEGIN { print $end - $start }")" "$verdict"
}

for seed in "$@"; do one "$seed" & done
wait
