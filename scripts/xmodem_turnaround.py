#!/usr/bin/env python3
"""Where an XMODEM block's turn-around goes, on a timed 115200-baud cable between two vqxfer.

    scripts/xmodem_turnaround.py [--build DIR] [--size BYTES] [--1k] [--rx]

Runs `vqxfer xsend` -> `vqxfer xrecv` (or x1ksend/x1krecv; --rx: lrzsz's `rx -c` on an exec:
line, our UART timing the line) with a line trace on the sender's side (VQ_TRACE) and splits
the period of one block, all in the sender's machine time, into:

  line       the block's own bytes at 11520 bytes/s (header, data, check)
  sender     from the ACK whole in the sender's UART to the first byte of the next block on the
             line: the receive FIFO's character time-out for the lone ACK, the wake-up, the
             sender's own work between two blocks
  rest       from the block's last byte on the line to the ACK whole at the sender: the cable
             both ways, the receiver's turn-around (its FIFO time-out for the block's last bytes,
             its wake-up, writing the block, its own work) and the ACK's character

Medians over all blocks. Not a test: the figures depend on the host's load.
"""
import argparse
import os
import random
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHAR_S = 10 / 115200


def records(path):
    """(time, direction, bytes) for every byte run of a trace."""
    out = []
    for line in open(path):
        f = line.split()
        if line.startswith("#") or len(f) < 4 or f[2] not in ("tx", "rx"):
            continue
        n = int(f[3])
        out.append((float(f[0]), f[2], bytes(int(x, 16) for x in f[4:4 + n])))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", type=int, default=131072)
    ap.add_argument("--1k", dest="long", action="store_true", help="1K XMODEM")
    ap.add_argument("--rx", action="store_true", help="lrzsz's rx receives (exec: line)")
    args = ap.parse_args()
    vqxfer = os.path.join(os.path.abspath(args.build), "tests/tools/vqxfer")
    work = tempfile.mkdtemp(prefix="vqturn-")
    os.makedirs(os.path.join(work, "r"))
    with open(os.path.join(work, "data.bin"), "wb") as f:
        f.write(random.Random(1).randbytes(args.size))
    send, recv = ("x1ksend", "x1krecv") if args.long else ("xsend", "xrecv")
    line = ("exec:cd %s && exec rx -q -c got.bin" % os.path.join(work, "r") if args.rx else
            "cable:turn")
    env = dict(os.environ, XDG_RUNTIME_DIR=work, VQ_COM1=line)
    env.pop("VQ_PACE", None)
    tx = subprocess.Popen([vqxfer, send, "data.bin"], cwd=work, stderr=subprocess.DEVNULL,
                          env=dict(env, VQ_TRACE=os.path.join(work, "s.trace")))
    if not args.rx:
        while not os.path.exists(os.path.join(work, "vqcomm", "turn.lock0")):
            time.sleep(0.01)
        subprocess.run([vqxfer, recv, "got.bin"], cwd=os.path.join(work, "r"),
                       stderr=subprocess.DEVNULL, env=env)
    tx.wait()
    s = records(os.path.join(work, "s.trace"))
    # Each ACK, and the first byte run after it (the next block).
    starts, sender = [], []
    for i, (t, d, b) in enumerate(s):
        if d == "rx" and b[:1] == b"\x06":
            nxt = next((s[j] for j in range(i + 1, len(s)) if s[j][1] == "tx"), None)
            if nxt and nxt[2][:1] in (b"\x01", b"\x02"):
                starts.append(nxt[0])
                # The ACK is whole one character after it is taken; the block's first byte is
                # traced when its stop bit is out, one character after it began.
                sender.append(nxt[0] - CHAR_S - (t + CHAR_S))
    period = statistics.median([b - a for a, b in zip(starts, starts[1:])])
    block = (1029 if args.long else 133) * CHAR_S
    turn = statistics.median(sender)
    data = 1024 if args.long else 128
    print("%s, %d blocks: period %.3f ms = line %.3f + sender %.3f + rest %.3f; efficiency "
          "%.1f %%" % (send, len(starts), period * 1e3, block * 1e3, turn * 1e3,
                       (period - block - turn) * 1e3, 100 * data / period / 11520))
    print("work directory (traces):", work)


if __name__ == "__main__":
    main()
