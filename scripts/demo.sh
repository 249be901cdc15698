#!/usr/bin/env bash
# demo.sh - the main job: sends a small batch from vqzs to vqzr over a virtual null-modem cable
# and checks that every file arrived identical.
#
#   scripts/demo.sh            builds into build/ if needed, then runs the batch
#
# Settings: VQ_BUILD_DIR (default build/ in the repository), BAUD (default 115200). The other
# VQ_ settings of the programs pass through (VQ_PACE=fast, VQ_ZPAUSE=0 make it quicker).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build}
baud=${BAUD:-115200}

if [[ ! -x $build/programs/utilities/vqzs || ! -x $build/programs/utilities/vqzr ]]; then
    echo "== building vqzs and vqzr in $build"
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" --target vqzs vqzr -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
fi
vqzs=$build/programs/utilities/vqzs
vqzr=$build/programs/utilities/vqzr

work=$(mktemp -d "${TMPDIR:-/tmp}/vqdemo.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/send" "$work/recv"
export VQ_COM1=cable:demo-$$

# A few files of different sizes: a short text, and random data of 3 and 12 kB.
printf 'Hello from vqzs.\r\nThis is a ZMODEM batch over a virtual cable.\r\n' >"$work/send/readme.txt"
head -c 3000 /dev/urandom >"$work/send/small.bin"
head -c 12000 /dev/urandom >"$work/send/data.bin"

# The ZMODEM pauses (a second after each binary header but ZDATA and each ZCRCW subpacket, as
# the protocol's original timing has it) are what makes a run slow: say which is in force.
if [[ -n ${VQ_ZPAUSE+set} ]]; then
    echo "== VQ_ZPAUSE=$VQ_ZPAUSE (seconds of each ZMODEM pause)"
else
    echo "== VQ_ZPAUSE not set: one-second ZMODEM pauses (VQ_ZPAUSE=0 runs without them)"
fi
if [[ ${VQ_PACE:-timed} == fast ]]; then
    echo "== VQ_PACE=fast (characters as fast as the programs go)"
else
    echo "== VQ_PACE=${VQ_PACE:-timed} (every character takes its time at $baud bit/s)"
fi
echo "== vqzr receiving into $work/recv"
(cd "$work/recv" && "$vqzr" -b "$baud" >"$work/vqzr.out" 2>&1) &
receiver=$!
echo "== vqzs sending readme.txt small.bin data.bin at $baud bit/s"
sender_status=0
(cd "$work/send" && "$vqzs" readme.txt small.bin data.bin -b "$baud" >"$work/vqzs.out" 2>&1) ||
    sender_status=$?
receiver_status=0
wait "$receiver" || receiver_status=$?

# Progress lines ("Sent %ld", "Received %ld") end with CR and overwrite each other on a
# terminal: show the last one of each run.
show() {
    tr '\r' '\n' <"$1" | awk '
        /^(Sent|Received) [0-9]+$/ { last = $0; next }
        { if (last != "") { print "   " last; last = "" } if ($0 != "") print "   " $0 }
        END { if (last != "") print "   " last }'
}
echo "== vqzs said (exit $sender_status):"
show "$work/vqzs.out"
echo "== vqzr said (exit $receiver_status):"
show "$work/vqzr.out"

status=0
for f in readme.txt small.bin data.bin; do
    if cmp -s "$work/send/$f" "$work/recv/$f"; then
        echo "== $f: identical ($(stat -c %s "$work/recv/$f") bytes)"
    else
        echo "== $f: DIFFERENT or missing"
        status=1
    fi
done
((sender_status == 0 && receiver_status == 0)) || status=1
if ((status == 0)); then echo "== demo passed"; else echo "== demo FAILED"; fi
exit $status
