#!/usr/bin/env python3
"""Receivers of the XMODEM family on lines that carry more than blocks. Every transfer here
must arrive intact: bytes that start no block are skipped, never answered one by one.

  --case result-line  a modem's result line ("CONNECT 9600") comes before the first block:
                      lrzsz's sx, sx -k and sb into vqxfer xrecv, x1krecv and yrecv, over the
                      paced null-modem relay (a link that never hangs up, as a real cable)
  --case bursts       6-byte bursts of noise between the blocks and inside them, between two
                      vqxfer over a cable (noise: line at the sender, fast pacing): XMODEM, 1K
                      XMODEM, YMODEM and Windowed XMODEM, seeds that ended every one of these
                      transfers before the receivers skipped stray bytes

Exit status: 0 passed, 1 failed, 77 skipped (lrzsz not installed, result-line only).
"""
import argparse
import concurrent.futures
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from filecheck import padded_equal, read  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "tools", "nullmodem.py")
LIMIT = 120
# One noise profile, and per protocol the seeds whose bursts stopped it before (a burst between
# two blocks, or the rest of a damaged block, taken for one failed attempt per byte).
BURSTS = "burst=1e-3,burstlen=6"
BURST_SEEDS = {"xmodem": (210, 240), "xmodem1k": (92, 165), "ymodem": (197, 210),
               "wxmodem": (15, 17)}
COMMANDS = {"xmodem": ("xsend", "xrecv"), "xmodem1k": ("x1ksend", "x1krecv"),
            "ymodem": ("ysend", "yrecv"), "wxmodem": ("wsend", "wrecv")}


def log(*args):
    print(*args, flush=True)


def result_line(vqxfer, work):
    failures = []
    cases = [("sx", "xrecv", "got.bin"), ("sx -k", "x1krecv", "got.bin"), ("sb", "yrecv", "in")]
    for n, (sender, receiver, out) in enumerate(cases):
        d = os.path.join(work, "run%d" % n)
        src, dst = os.path.join(d, "send"), os.path.join(d, "recv")
        os.makedirs(src)
        os.makedirs(os.path.join(dst, "in"))
        data = random.Random(n).randbytes(8000)
        with open(os.path.join(src, "data.bin"), "wb") as f:
            f.write(data)
        modem = ("cd %s && printf '\\r\\nCONNECT 9600\\r\\n' >$NULLMODEM_TTY && "
                 "exec %s -q data.bin <$NULLMODEM_TTY >$NULLMODEM_TTY" % (shlex.quote(src), sender))
        ours = ("cd %s && XDG_RUNTIME_DIR=%s VQ_COM1=$NULLMODEM_TTY exec %s -b 115200 %s %s "
                "2>vqxfer.log" % (shlex.quote(dst), shlex.quote(d), shlex.quote(vqxfer), receiver,
                                  out))
        # The receiver first: its 'C' starts the sender, which writes the result line first.
        start = time.monotonic()
        proc = subprocess.run([sys.executable, RELAY, "--baud", "115200", "--timeout", str(LIMIT),
                               "--b", ours, "--a", "sleep 0.5; " + modem],
                              stdin=subprocess.DEVNULL, capture_output=True)
        got = read(os.path.join(dst, out, "data.bin") if out == "in" else os.path.join(dst, out))
        same = got == data if out == "in" else padded_equal(got, data)
        log("  CONNECT 9600, %-6s -> %-8s exit %d intact %s (%.1f s)" % (
            sender, receiver, proc.returncode, same, time.monotonic() - start))
        if proc.returncode != 0 or not same:
            log(proc.stderr.decode(errors="replace")[-400:])
            log((read(os.path.join(dst, "vqxfer.log")) or b"").decode(errors="replace")[-400:])
            failures.append("%s -> %s" % (sender, receiver))
    return failures


def one_burst_run(vqxfer, work, proto, seed):
    d = os.path.join(work, "%s-%d" % (proto, seed))
    src, dst = os.path.join(d, "send"), os.path.join(d, "recv")
    os.makedirs(src)
    os.makedirs(dst)
    data = random.Random(seed).randbytes(16000)
    with open(os.path.join(src, "data.bin"), "wb") as f:
        f.write(data)
    send, recv = COMMANDS[proto]
    out = "." if proto == "ymodem" else "got.bin"
    env = dict(os.environ, VQ_PACE="fast", XDG_RUNTIME_DIR=d)
    cable = "cable:burst"
    logs = [open(os.path.join(d, name), "wb") for name in ("send.log", "recv.log")]
    # The sender first: it waits for the receiver's start character, which a cable without its
    # far end would lose.
    first, second = "send", "recv"
    argv = {"send": [vqxfer, send, "data.bin"], "recv": [vqxfer, recv, out]}
    line = {"send": "noise:seed=%d,%s,%s" % (seed, BURSTS, cable), "recv": cable}
    procs = {}
    for role in (first, second):
        procs[role] = subprocess.Popen(argv[role], cwd=src if role == "send" else dst,
                                       env=dict(env, VQ_COM1=line[role]), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL,
                                       stderr=logs[0 if role == "send" else 1])
        if role == first:
            lock = os.path.join(d, "vqcomm", "burst.lock0")
            end = time.monotonic() + 10
            while not os.path.exists(lock) and time.monotonic() < end:
                time.sleep(0.01)
    rc = {}
    for role, proc in procs.items():
        try:
            rc[role] = proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc[role] = proc.wait()
    for f in logs:
        f.close()
    got = read(os.path.join(dst, "data.bin" if proto == "ymodem" else "got.bin"))
    same = got == data if proto == "ymodem" else padded_equal(got, data)
    ok = rc["recv"] == 0 and rc["send"] == 0 and same
    return proto, seed, rc, same, ok, d


def bursts(vqxfer, work):
    runs = [(p, s) for p in BURST_SEEDS for s in BURST_SEEDS[p]]
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for proto, seed, rc, same, ok, d in pool.map(
                lambda r: one_burst_run(vqxfer, work, *r), runs):
            log("  %-8s seed %-2d sender exit %d receiver exit %d intact %s" % (
                proto, seed, rc["send"], rc["recv"], same))
            if not ok:
                for name in ("send.log", "recv.log"):
                    tail = (read(os.path.join(d, name)) or b"").decode(errors="replace")
                    log("   %s: %s" % (name, " | ".join(tail.splitlines()[-4:])))
                failures.append("%s seed %d" % (proto, seed))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vqxfer", required=True)
    ap.add_argument("--case", required=True, choices=["result-line", "bursts"])
    args = ap.parse_args()
    if args.case == "result-line":
        missing = [p for p in ("sx", "sb") if shutil.which(p) is None]
        if missing:
            log("lrzsz is not installed (missing %s): skipped" % ", ".join(missing))
            return SKIP
    vqxfer = os.path.abspath(args.vqxfer)
    work = tempfile.mkdtemp(prefix="vq-garbage-")
    try:
        log(args.case)
        failures = (result_line if args.case == "result-line" else bursts)(vqxfer, work)
        if failures:
            log("FAILED:", ", ".join(failures))
            return 1
        log("passed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
