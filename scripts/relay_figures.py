#!/usr/bin/env python3
"""ZMODEM figures over the paced null modem (tests/tools/nullmodem.py) at 115200 bit/s: our
programs and lrzsz on its two ptys as on host serial devices, one random file, every pairing
in one run so that they meet the same link and the same load. Not a test: a measurement.

    scripts/relay_figures.py [--build DIR] [--size BYTES] [--seeds N] [--jobs N] [--only RE]
                             [--keep DIR]

Runs, each printed as a row of a Markdown table:
  - clean, VQ_ZPAUSE=0: vqzs -> rz, vqzs -> vqzr, sz -> vqzr, sz -> rz (lrzsz on both sides);
  - clean, default pause (VQ_ZPAUSE unset): vqzs -> rz, vqzs -> vqzr;
  - the escaping and long-subpacket options, VQ_ZPAUSE=0: sz -e -> vqzr, vqzs -> rz -e,
    sz -8 -> vqzr;
  - one bit in 10 000 flipped each way (--flip 1e-4), seeds 1..N, VQ_ZPAUSE=0: vqzs -> rz,
    sz -> vqzr, vqzs -> vqzr, sz -> rz, each also as the ratio to its clean time.
Columns: the sender's and the receiver's end (seconds from the start), the efficiency (file
bytes over the later end, against 11520 bytes/s), whether the file arrived identical, and the
longest time the sender-to-receiver direction carried nothing (a stall: rz's time-out is 10 s);
for the noisy runs also the ratio of the sender's end to the clean run's, and from the
transcript (see scripts/relay_errors.py) the receiver's ZRPOS headers, those sent again before
the sender's answer, the mean of the stale bytes the sender had sent after the failed item
before its answer, and the mean time an error cost. --keep DIR keeps the transcripts.
A 1 MiB run takes about 94 s, one with the default pause about 99 s.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.abspath(os.path.dirname(__file__)))
RELAY = os.path.join(ROOT, "tests", "tools", "nullmodem.py")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_errors  # noqa: E402


def sides(build, sender, receiver, work):
    """The two commands, each on its side's pty ($NULLMODEM_TTY)."""
    vqzs = os.path.join(build, "programs", "utilities", "vqzs")
    vqzr = os.path.join(build, "programs", "utilities", "vqzr")
    snd, rcv = os.path.join(work, "send"), os.path.join(work, "recv")
    prog, _, opts = sender.partition(" ")
    if prog == "vqzs":
        a = "cd %s && VQ_COM1=$NULLMODEM_TTY exec %s data.bin -b 115200 >../a.log 2>&1" % (
            snd, vqzs)
    else:
        a = "cd %s && exec sz %s -vv data.bin <$NULLMODEM_TTY >$NULLMODEM_TTY 2>../a.log" % (
            snd, opts)
    prog, _, opts = receiver.partition(" ")
    if prog == "vqzr":
        b = "cd %s && VQ_COM1=$NULLMODEM_TTY exec %s -b 115200 >../b.log 2>&1" % (rcv, vqzr)
    else:
        b = "cd %s && exec rz %s -vv <$NULLMODEM_TTY >$NULLMODEM_TTY 2>../b.log" % (rcv, opts)
    return a, b


def run(args, name, sender, receiver, pause, seed):
    work = tempfile.mkdtemp(prefix="vqfig.")
    try:
        os.makedirs(os.path.join(work, "send"))
        os.makedirs(os.path.join(work, "recv"))
        shutil.copy(args.file, os.path.join(work, "send", "data.bin"))
        a, b = sides(args.build, sender, receiver, work)
        env = dict(os.environ)
        env.pop("VQ_PACE", None)
        if pause is None:
            env.pop("VQ_ZPAUSE", None)
        else:
            env["VQ_ZPAUSE"] = str(pause)
        log = os.path.join(work, "line.log")
        cmd = [sys.executable, RELAY, "--baud", "115200", "--log", log, "--timeout", "1800",
               "--a", a, "--b", b]
        if seed:
            cmd += ["--seed", str(seed), "--flip", "1e-4"]
        p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True)
        ends = dict(re.findall(r"nullmodem: (a|b) exit -?\d+ after ([0-9.]+) s", p.stderr))
        # The longest silence of the sender-to-receiver direction, from the transcript.
        longest, last = 0.0, 0.0
        with open(log) as f:
            for line in f:
                t, direction, _ = line.split(" ", 2)
                if direction == "a->b":
                    longest = max(longest, float(t) - last)
                    last = float(t)
        with open(args.file, "rb") as f1:
            try:
                with open(os.path.join(work, "recv", "data.bin"), "rb") as f2:
                    identical = f1.read() == f2.read()
            except OSError:
                identical = False
        _, errors = relay_errors.budget(log) if seed else (None, None)
        if args.keep:
            shutil.copy(log, os.path.join(args.keep, re.sub(r"\W+", "_", name) + ".log"))
        return {"a": float(ends.get("a", "nan")), "b": float(ends.get("b", "nan")),
                "identical": identical, "silence": longest, "errors": errors}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--only", default="", help="regular expression on the run's name")
    ap.add_argument("--keep", help="directory for the runs' transcripts (--log of the relay)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)  # the commands run in directories of their own
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vqfigs.")
    args.file = os.path.join(work, "data.bin")
    rnd = random.Random(1)
    with open(args.file, "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(args.size)))

    runs = []  # (name, sender, receiver, pause, seed)
    for s, r in (("vqzs", "rz"), ("vqzs", "vqzr"), ("sz", "vqzr"), ("sz", "rz")):
        runs.append(("%s -> %s" % (s, r), s, r, 0, 0))
    for s, r in (("vqzs", "rz"), ("vqzs", "vqzr")):
        runs.append(("%s -> %s, default pause" % (s, r), s, r, None, 0))
    for s, r in (("sz -e", "vqzr"), ("vqzs", "rz -e"), ("sz -8", "vqzr")):
        runs.append(("%s -> %s" % (s, r), s, r, 0, 0))
    for s, r in (("vqzs", "rz"), ("sz", "vqzr"), ("vqzs", "vqzr"), ("sz", "rz")):
        for seed in range(1, args.seeds + 1):
            runs.append(("%s -> %s, flips seed %d" % (s, r, seed), s, r, 0, seed))
    runs = [r for r in runs if re.search(args.only, r[0])]

    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(run, args, name, s, r, pause, seed): name
                   for name, s, r, pause, seed in runs}
        for fut in concurrent.futures.as_completed(futures):
            results[futures[fut]] = fut.result()
            res = results[futures[fut]]
            print("done:", futures[fut], {k: v for k, v in res.items() if k != "errors"},
                  file=sys.stderr, flush=True)
    shutil.rmtree(work, ignore_errors=True)

    print("%d bytes at 115200 bit/s through tests/tools/nullmodem.py, %d runs at a time.\n"
          % (args.size, args.jobs))
    print("| run | sender ends (s) | receiver ends (s) | efficiency | identical "
          "| longest silence (s) | to clean | ZRPOS | again | stale (B) | cost (s) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, s, r, pause, seed in runs:
        res = results[name]
        end = max(res["a"], res["b"])
        clean = results.get("%s -> %s" % (s, r))
        # The sender's ends: a receiver may wait out its time-out for an "OO" that sz's pty lost.
        ratio = "%.2f" % (res["a"] / clean["a"]) if seed and clean else ""
        errors = res["errors"]
        budget = "| | | |"
        if errors is not None:
            budget = "%d | %d | %.0f | %.3f |" % (
                sum(errors["causes"].values()), errors["more"],
                relay_errors.mean(errors["stale"]), relay_errors.mean(errors["lost"]))
        print("| %s | %.1f | %.1f | %.1f%% | %s | %.1f | %s | %s" % (
            name, res["a"], res["b"], 100.0 * args.size / end / relay_errors.LINE_RATE,
            "yes" if res["identical"] else "NO", res["silence"], ratio, budget))
    return 0


if __name__ == "__main__":
    sys.exit(main())
