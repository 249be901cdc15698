#!/usr/bin/env bash
# Windowed XMODEM between two vqxfer processes over a virtual cable.
#   wx_e2e.sh VQXFER clean   files of 0, 1, 127, 128, 129 and 100000 bytes must arrive intact
#   wx_e2e.sh VQXFER noisy   bit flips and drops at 1e-4 with several seeds: each transfer is
#                            intact (up to the 128-byte padding) or reported as failed
# WX_KEEP=1 keeps the work directory (files and both programs' logs).
set -u
vqxfer=$1
mode=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/wx-e2e.XXXXXX")
trap '[[ -n ${WX_KEEP:-} ]] || rm -rf "$work"' EXIT
export VQ_PACE=fast
export XDG_RUNTIME_DIR=$work
status=0

# The sent file padded with 0x1A to whole 128-byte records.
padded() {
    local size
    size=$(stat -c %s "$1")
    cp "$1" "$2"
    local pad=$(( (128 - size % 128) % 128 ))
    if (( pad > 0 )); then head -c "$pad" /dev/zero | tr '\0' '\032' >>"$2"; fi
}

# run NAME SIZE NOISE: one transfer; prints a line; returns 0 intact, 1 reported failure,
# 2 silent corruption or a hang.
run() {
    local name=$1 size=$2 noise=$3
    local cable="wx-$$-$name"
    local src=$work/$name.src dst=$work/$name.dst
    head -c "$size" /dev/urandom >"$src"
    local line="cable:$cable"
    [[ -n $noise ]] && line="noise:$noise,cable:$cable"
    # The sender first: it waits for the receiver's 'W', which would be lost on a cable that
    # has no far end yet. Its first status line says its port (the cable's listening end) is
    # open.
    local fifo=$work/$name.fifo
    mkfifo "$fifo"
    VQ_COM1="$line" timeout 400 "$vqxfer" wsend "$src" 2>"$fifo" &
    local tx=$!
    exec 3<"$fifo"
    local first=""
    read -r first <&3 || true
    { echo "$first"; cat <&3; } >"$work/$name.tx.log" &
    local drain=$!
    exec 3<&-
    VQ_COM1="cable:$cable" timeout 400 "$vqxfer" wrecv "$dst" 2>"$work/$name.rx.log"
    local rx_status=$?
    wait "$tx"
    local tx_status=$?
    wait "$drain"
    padded "$src" "$work/$name.expect"
    if (( tx_status >= 124 || rx_status >= 124 )); then
        echo "$name: HANG (sender $tx_status, receiver $rx_status)"
        return 2
    fi
    if (( rx_status == 0 )); then
        if cmp -s "$dst" "$work/$name.expect"; then
            echo "$name: intact ($size bytes, sender $tx_status)"
            (( tx_status == 0 )) && return 0
            return 1
        fi
        echo "$name: SILENT CORRUPTION ($size bytes)"
        tail -n 3 "$work/$name.rx.log" "$work/$name.tx.log"
        return 2
    fi
    echo "$name: reported failure (sender $tx_status, receiver $rx_status)"
    if (( tx_status == 0 )); then
        echo "$name: the sender reported success for a failed transfer"
        return 2
    fi
    return 1
}

case $mode in
clean)
    for size in 0 1 127 128 129 100000; do
        run "clean$size" "$size" "" || status=1
    done
    ;;
noisy)
    for seed in 1 2 3 4; do
        run "noisy$seed" 100000 "seed=$seed,flip=1e-4,drop=1e-4"
        (( $? == 2 )) && status=1
    done
    ;;
*)
    echo "usage: wx_e2e.sh VQXFER clean|noisy" >&2
    exit 2
    ;;
esac
exit $status
