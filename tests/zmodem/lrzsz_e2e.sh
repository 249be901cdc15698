#!/usr/bin/env bash
# ZMODEM against lrzsz's sz and rz (black-box peers) over exec: lines.
#
#   lrzsz_e2e.sh VQXFER SCENARIO
#
# Scenarios: send_batch recv_batch send_resume recv_resume send_skip recv_skip send_noise
# recv_noise. "send" means vqxfer zsend to rz, "recv" means sz to vqxfer zrecv. Exit 77 (skip)
# when lrzsz is not installed.
set -u
VQXFER=$1
SCENARIO=$2

if ! command -v sz >/dev/null 2>&1 || ! command -v rz >/dev/null 2>&1; then
    echo "lrzsz (sz, rz) not installed: skipping"
    exit 77
fi

export TZ=UTC VQ_PACE=fast VQ_ZPAUSE=0 VQXFER_DCD=1
unset VQ_COM2 VQ_COM3 VQ_COM4
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vqz-e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
S=$WORK/send
R=$WORK/recv
mkdir -p "$S" "$R"
LIMIT=240 # seconds for one transfer; a healthy one takes a few

fail() {
    echo "FAIL: $*"
    for f in "$WORK"/*.log; do
        [ -f "$f" ] && { echo "--- $f (tail)"; tail -n 20 "$f"; }
    done
    exit 1
}

# Even modification times: a DOS time stamp keeps seconds / 2.
make_file() { # name size [mtime]
    head -c "$2" /dev/urandom >"$S/$1"
    touch -d "@${3:-1600000000}" "$S/$1"
}

# vqzs side: vqxfer zsend to rz started in $R. $1: log, $2: rz options, $3: noise prefix, rest: files
vq_send() {
    local log=$1 rzopts=$2 noise=$3
    shift 3
    (cd "$S" && VQ_COM1="${noise}exec:cd '$R' && exec rz $rzopts" \
        timeout $LIMIT "$VQXFER" -b 115200 zsend "$@") >"$WORK/$log.log" 2>&1
}

# vqzr side: sz started in $S to vqxfer zrecv into $R. $1: log, $2: sz options, $3: noise, rest: files
# With fast pacing nothing holds sz back but ZMODEM itself: it is given a window (-w) smaller than
# the receive ring, as a sender on a link without flow control needs.
vq_recv() {
    local log=$1 szopts=$2 noise=$3
    shift 3
    local files=""
    for f in "$@"; do files="$files '$f'"; done
    VQ_COM1="${noise}exec:cd '$S' && exec sz -w 16384 $szopts $files" \
        timeout $LIMIT "$VQXFER" -b 115200 zrecv "$R" >"$WORK/$log.log" 2>&1
}

# The values of one status code in a log, one a line. The peer's progress output shares the
# stream, so a report may sit in the middle of a line.
statuses() { # code log
    grep -ao "status $1 -*[0-9]*" "$WORK/$2.log" | awk '{print $3}'
}

same_file() { # name: content and modification time
    cmp -s "$S/$1" "$R/$1" || fail "$1 differs"
    [ "$(stat -c %Y "$S/$1")" = "$(stat -c %Y "$R/$1")" ] ||
        fail "$1: time $(stat -c %Y "$R/$1"), expected $(stat -c %Y "$S/$1")"
}

batch_files() {
    make_file empty 0
    make_file small1 100 1600000002
    make_file small2 3000 1500000000
    make_file big 4194304 1700000000
}

case $SCENARIO in
send_batch)
    batch_files
    vq_send send "-b -y" "" empty small1 small2 big || fail "vqxfer zsend exit $?"
    for f in empty small1 small2 big; do same_file $f; done
    ;;
recv_batch)
    batch_files
    vq_recv recv "-b" "" empty small1 small2 big || fail "vqxfer zrecv exit $?"
    for f in empty small1 small2 big; do same_file $f; done
    ;;
send_resume | recv_resume)
    make_file big 1500000 1700000000
    # First run: the line goes dead part way through; the transfer must fail, not hang.
    if [ "$SCENARIO" = send_resume ]; then
        vq_send cut "-b -r" "noise:cut=600000,dir=tx," big && fail "a cut transfer reported success"
        part=$(stat -c %s "$R/big" 2>/dev/null || echo 0)
        vq_send resume "-b -r" "" big || fail "vqxfer zsend exit $?"
    else
        vq_recv cut "-b -r" "noise:cut=600000,dir=rx," big && fail "a cut transfer reported success"
        part=$(stat -c %s "$R/big" 2>/dev/null || echo 0)
        vq_recv resume "-b -r" "" big || fail "vqxfer zrecv exit $?"
        [ "$(statuses 12 resume)" != "" ] || fail "the receiver did not resume"
        # The first ZRPOS asked for the existing length: the first progress report is beyond it.
        first=$(statuses 20 resume | head -n 1)
        [ "${first:-0}" -gt "$part" ] || fail "progress $first does not continue from $part"
    fi
    [ "$part" -gt 0 ] && [ "$part" -lt 1500000 ] || fail "the cut run left $part bytes"
    same_file big
    echo "resumed after $part bytes"
    ;;
send_skip | recv_skip)
    make_file same 200000 1700000000
    make_file other 5000 1700000000
    cp "$S/same" "$R/same"
    touch -d @1000000000 "$R/same" # an identical copy, older time: a rewrite would change it
    if [ "$SCENARIO" = send_skip ]; then
        # rz answers the offer of a file it holds whole with a position at its end: no data
        # goes out again, only the empty closing subpacket.
        vq_send skip "-b -r" "" same other || fail "vqxfer zsend exit $?"
        first=$(statuses 22 skip | head -n 1)
        [ "$first" = 200000 ] || fail "data of the identical file was sent again (first at $first)"
    else
        vq_recv skip "-b" "" same other || fail "vqxfer zrecv exit $?"
        [ "$(statuses 18 skip | wc -l)" = 1 ] || fail "the identical file was received"
        [ "$(stat -c %Y "$R/same")" = 1000000000 ] || fail "the identical file was rewritten"
    fi
    cmp -s "$S/same" "$R/same" || fail "same differs"
    same_file other
    ;;
send_noise | recv_noise)
    make_file a 150000 1700000000
    make_file b 20000 1700000002
    ok=0
    for seed in 1 2 3 4 5; do
        rm -f "$R"/*
        noise="noise:seed=$seed,flip=1e-4,drop=1e-4,burst=1e-4,"
        if [ "$SCENARIO" = send_noise ]; then
            vq_send noise$seed "-b -y" "$noise" a b
        else
            vq_recv noise$seed "-b" "$noise" a b
        fi
        rc=$?
        tr '\r' '\n' <"$WORK/noise$seed.log" | grep -a '^noise:' | tail -n 1
        if [ $rc = 0 ]; then
            # Success claimed: everything must be there and identical.
            for f in a b; do
                cmp -s "$S/$f" "$R/$f" || fail "seed $seed: $f corrupted after a reported success"
            done
            ok=$((ok + 1))
        elif [ $rc = 124 ]; then
            fail "seed $seed: no end within $LIMIT s"
        else
            echo "seed $seed: reported failure (exit $rc)"
        fi
    done
    echo "$ok of 5 noisy runs completed"
    ;;
*)
    echo "unknown scenario $SCENARIO"
    exit 2
    ;;
esac
echo "PASS $SCENARIO"
