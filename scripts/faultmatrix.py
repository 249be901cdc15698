#!/usr/bin/env python3
"""Fault matrix: noise profiles x protocols x direction x peer, each run classified as

  intact      the receiver reported success and the file is the one sent
  reported    the transfer failed and a side said so (exit status / status codes)
  SILENT      the receiver reported success but the file differs, or it reported nothing
              and a wrong file exists

Our programs meet each other over a cable (noise on the sender's end, both directions), and
lrzsz (sx/rx, sb/rb, sz/rz) over an exec: line wrapped in the same noise. Fast pacing, every
run bounded by a time limit. Writes docs/RELIABILITY-matrix.md (the full table) and prints a
summary; docs/RELIABILITY.md explains the results.

    scripts/faultmatrix.py [--build DIR] [--quick] [--jobs N] [--out FILE]
    scripts/faultmatrix.py --profiles 'burst6 1e-3,flip 1e-3' --seeds 12 --counts
"""
import argparse
import concurrent.futures
import itertools
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools"))
from filecheck import padded_equal, read  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: noise settings (without the seed)
PROFILES_FULL = [
    ("flip 1e-4", "flip=1e-4"), ("flip 1e-3", "flip=1e-3"),
    ("drop 1e-4", "drop=1e-4"), ("drop 1e-3", "drop=1e-3"),
    ("dup 1e-4", "dup=1e-4"), ("dup 1e-3", "dup=1e-3"),
    ("burst 1e-4", "burst=1e-4,burstlen=16"), ("burst 1e-3", "burst=1e-3,burstlen=16"),
    ("mixed 1e-3", "flip=1e-3,drop=1e-3,dup=1e-3,burst=1e-4"),
    ("cut 20000", "cut=20000"), ("cut 3000", "cut=3000"),
    # Higher rates, and replies lost on the way back to the sender (the noise sits on the
    # sender's end: rx is what it hears), where a receiver holds a block its sender believes
    # it has not seen.
    ("flip 2e-3", "flip=2e-3"), ("lost ACK 5e-2", "drop=5e-2,dir=rx"),
]
# Not in the full set: short bursts between blocks and before the first one, as a modem's
# result line or a noisy cable gives them (scripts/faultmatrix.py --profiles 'burst6 1e-3').
PROFILES_EXTRA = [("burst6 1e-3", "burst=1e-3,burstlen=6"), ("burst6 1e-4", "burst=1e-4,burstlen=6")]
PROTOCOLS = ["xmodem", "xmodem1k", "ymodem", "wxmodem", "zmodem"]


class Runner:
    def __init__(self, args):
        args.build = os.path.abspath(args.build)
        self.vqxfer = os.path.join(args.build, "tests/tools/vqxfer")
        self.vqzs = os.path.join(args.build, "programs/utilities/vqzs")
        self.vqzr = os.path.join(args.build, "programs/utilities/vqzr")
        self.limit = args.limit
        self.size = args.size

    def env(self, work, line):
        e = dict(os.environ)
        e.update({"VQ_COM1": line, "VQ_PACE": "fast", "VQ_ZPAUSE": "0", "TZ": "UTC",
                  "XDG_RUNTIME_DIR": work})
        for k in ("VQ_COM2", "VQ_COM3", "VQ_COM4"):
            e.pop(k, None)
        return e

    def ours_cmd(self, proto, role, name, exec_line=False):
        """argv, and the receiver's output path relative to its directory. On an exec: line
        vqxfer watches DCD, so that a peer that has ended ends its waits at once (a cable
        without its far end has DCD off, so there it must not)."""
        x = [self.vqxfer, "-b", "115200"] + (["-d"] if exec_line else [])
        # ZMODEM through vqxfer as well: vqzs and vqzr exit with the result of closing the port,
        # not of the transfer, so their exit status says nothing about the file.
        if proto == "zmodem":
            return (x + ["zsend", name] if role == "send" else x + ["zrecv", "."]), name
        cmd = {"xmodem": ("xsend", "xrecv"), "xmodem1k": ("x1ksend", "x1krecv"),
               "wxmodem": ("wsend", "wrecv"), "ymodem": ("ysend", "yrecv")}[proto]
        if proto == "ymodem":
            return (x + ["ysend", name] if role == "send" else x + ["yrecv", "."]), name
        return (x + [cmd[0], name] if role == "send" else x + [cmd[1], "got.bin"]), "got.bin"

    @staticmethod
    def lrzsz_cmd(proto, role, name):
        if proto == "zmodem":
            return ("sz -q -w 16384 " + name) if role == "send" else "rz -q", name
        if proto == "ymodem":
            return ("sb -q " + name) if role == "send" else "rb -q", name
        k = "-k " if proto == "xmodem1k" else ""
        return (("sx -q %s%s" % (k, name)) if role == "send" else "rx -q -c got.bin"), "got.bin"

    def run_one(self, case):
        proto, direction, peer, pname, pspec, seed = case
        work = tempfile.mkdtemp(prefix="vqfm-")
        try:
            return self._run(work, proto, direction, peer, pspec, seed)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _run(self, work, proto, direction, peer, pspec, seed):
        sdir, rdir = os.path.join(work, "send"), os.path.join(work, "recv")
        os.makedirs(sdir)
        os.makedirs(rdir)
        rng = random.Random(hash((proto, direction, peer, pspec, seed)) & 0xFFFFFFFF)
        data = bytes(rng.getrandbits(8) for _ in range(self.size))
        name = "data.bin"
        with open(os.path.join(sdir, name), "wb") as f:
            f.write(data)
        noise = "noise:seed=%d,%s," % (seed, pspec)
        t0 = time.monotonic()
        killed = False
        if peer == "ours":
            cable = "fm%d" % os.getpid()
            scmd, _ = self.ours_cmd(proto, "send", name)
            rcmd, out = self.ours_cmd(proto, "recv", name)
            logs = open(os.path.join(work, "send.log"), "wb"), open(os.path.join(work, "recv.log"), "wb")
            tx = subprocess.Popen(scmd, cwd=sdir, env=self.env(work, noise + "cable:" + cable),
                                  stdin=subprocess.DEVNULL, stdout=logs[0], stderr=logs[0])
            sock = os.path.join(work, "vqcomm", cable + ".lock0")
            deadline = time.monotonic() + 10
            while not os.path.exists(sock) and time.monotonic() < deadline and tx.poll() is None:
                time.sleep(0.01)
            rx = subprocess.Popen(rcmd, cwd=rdir, env=self.env(work, "cable:" + cable),
                                  stdin=subprocess.DEVNULL, stdout=logs[1], stderr=logs[1])
            rc = {}
            for who, proc in (("rx", rx), ("tx", tx)):
                try:
                    rc[who] = proc.wait(timeout=max(1, self.limit - (time.monotonic() - t0)))
                except subprocess.TimeoutExpired:
                    killed = True
                    proc.kill()
                    rc[who] = proc.wait()
            for f in logs:
                f.close()
            recv_ok, send_ok = rc["rx"] == 0, rc["tx"] == 0
        else:
            if direction == "send":   # ours sends, lrzsz receives
                ocmd, _ = self.ours_cmd(proto, "send", name, True)
                pcmd, out = self.lrzsz_cmd(proto, "recv", name)
                odir, pdir = sdir, rdir
            else:
                ocmd, out = self.ours_cmd(proto, "recv", name, True)
                pcmd, _ = self.lrzsz_cmd(proto, "send", name)
                odir, pdir = rdir, sdir
            line = noise + "exec:cd %s && %s; echo $? > %s" % (
                shlex.quote(pdir), pcmd, shlex.quote(os.path.join(work, "peer.rc")))
            try:
                proc = subprocess.run(ocmd, cwd=odir, env=self.env(work, line),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, timeout=self.limit)
                ours_rc = proc.returncode
            except subprocess.TimeoutExpired:
                killed, ours_rc = True, -9
            prc = read(os.path.join(work, "peer.rc"))
            peer_rc = int(prc.strip() or b"-1") if prc else -1
            if direction == "send":
                send_ok, recv_ok = ours_rc == 0, peer_rc == 0
            else:
                recv_ok, send_ok = ours_rc == 0, peer_rc == 0
        got = read(os.path.join(rdir, out))
        exact = proto in ("ymodem", "zmodem")
        same = got is not None and (got == data if exact else padded_equal(got, data))
        if recv_ok:
            verdict = "intact" if same else "SILENT"
        elif killed:
            verdict = "hung"
        else:
            verdict = "reported"
        return {"proto": proto, "direction": direction, "peer": peer, "seed": seed,
                "recv_ok": recv_ok, "send_ok": send_ok, "same": same, "killed": killed,
                "verdict": verdict, "seconds": time.monotonic() - t0}


def write_table(results, profiles, note, out, counts_only=False):
    """Writes the Markdown table of `results` to `out`; returns the verdict counts. With
    `counts_only` a cell gives intact runs / runs instead of the verdict of each seed."""
    counts = {}
    for r in results:
        counts[r["verdict"]] = counts.get(r["verdict"], 0) + 1
    lines = ["# Fault matrix results", "",
             note % len(results), "",
             "Totals: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())), "",
             "Pairing: `ours` is our sender and receiver over a cable with the noise on the "
             "sender's end; `lrzsz send` is our sender to the lrzsz receiver, `lrzsz recv` the "
             "lrzsz sender to our receiver, both over the same noise on an exec: line. Each cell "
             "lists the verdict per seed (i intact, r failed and reported, h killed at the time "
             "limit, S silently corrupted).", ""]
    columns = [(d, p) for p in ("ours", "lrzsz") for d in ("send", "recv")
               if not (p == "ours" and d == "recv")]
    head = "| protocol | profile | " + " | ".join(
        ("ours" if p == "ours" else "lrzsz " + d) for d, p in columns) + " |"
    lines += [head, "|" + "---|" * (2 + len(columns))]
    mark = {"intact": "i", "reported": "r", "hung": "h", "SILENT": "S"}
    for proto in [p for p in PROTOCOLS if any(r["proto"] == p for r in results)]:
        for pname, _ in profiles:
            cells = []
            for d, p in columns:
                rs = [r for r in results if r["proto"] == proto and r["profile"] == pname
                      and r["direction"] == d and r["peer"] == p]
                if counts_only and rs:
                    intact = sum(r["verdict"] == "intact" for r in rs)
                    silent = sum(r["verdict"] == "SILENT" for r in rs)
                    cells.append("%d/%d%s" % (intact, len(rs), " (%d S)" % silent if silent else ""))
                else:
                    cells.append("".join(mark[r["verdict"]] for r in sorted(rs, key=lambda r: r["seed"])) or "-")
            lines.append("| %s | %s | %s |" % (proto, pname, " | ".join(cells)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    return counts


def table_from_log(log, out, counts_only=False):
    """Rebuilds the table from the lines a run printed (a run cut short keeps its results)."""
    import re
    pat = re.compile(r"^(\S+)\s+(send|recv)\s+(ours|lrzsz)\s+(.+?)\s+seed (\d+): (\S+)\s+\(.*\)$")
    found = {}
    for line in open(log):
        m = pat.match(line.strip())
        if m:
            proto, d, peer, prof, seed, verdict = m.groups()
            found[(proto, d, peer, prof, int(seed))] = verdict  # a later line (again) wins
    results = [{"proto": k[0], "direction": k[1], "peer": k[2], "profile": k[3], "seed": k[4],
                "verdict": v} for k, v in found.items()]
    names = {r["profile"] for r in results}
    profiles = [p for p in PROFILES_FULL + PROFILES_EXTRA if p[0] in names]
    note = "Rebuilt from the log of a run of `scripts/faultmatrix.py` (%d runs, 20000-byte files)."
    return write_table(results, profiles, note, out, counts_only)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true", help="one seed, fewer profiles")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--limit", type=int, default=150, help="seconds per run")
    ap.add_argument("--size", type=int, default=20000, help="bytes per file")
    ap.add_argument("--seeds", type=int, default=2)
    ap.add_argument("--protocols", default=",".join(PROTOCOLS))
    ap.add_argument("--profiles", help="comma-separated profile names (default: the full set)")
    ap.add_argument("--peers", default="ours,lrzsz", help="ours (our pair), lrzsz, or both")
    ap.add_argument("--counts", action="store_true",
                    help="cells give intact runs / runs (for many seeds)")
    ap.add_argument("--retry-limit", type=int, default=420,
                    help="runs killed at --limit run again with this limit, side by side "
                         "(they wait on protocol time-outs, not on the CPU)")
    ap.add_argument("--retry-jobs", type=int, default=24)
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "RELIABILITY-matrix.md"))
    ap.add_argument("--table-from", metavar="LOG", help="only rebuild the table from a run's output")
    args = ap.parse_args()
    if args.table_from:
        print(table_from_log(args.table_from, args.out, args.counts))
        return 0
    profiles = PROFILES_FULL
    seeds = range(1, args.seeds + 1)
    if args.quick:
        profiles = [p for p in PROFILES_FULL if p[0] in ("flip 1e-3", "drop 1e-3", "burst 1e-3", "cut 3000")]
        seeds = [1]
    if args.profiles:
        known = dict(PROFILES_FULL + PROFILES_EXTRA)
        wanted = [n.strip() for n in args.profiles.split(",")]
        for n in wanted:
            if n not in known:
                sys.exit("faultmatrix.py: unknown profile %r (known: %s)" % (n, ", ".join(known)))
        profiles = [(n, known[n]) for n in wanted]
    have_lrzsz = all(shutil.which(p) for p in ("sx", "rx", "sb", "rb", "sz", "rz"))
    cases = []
    for proto, direction, peer, (pname, pspec), seed in itertools.product(
            args.protocols.split(","), ("send", "recv"), ("ours", "lrzsz"), profiles, seeds):
        if peer not in args.peers.split(","):
            continue
        if peer == "ours" and direction == "recv":
            continue  # ours-to-ours is one pairing; noise hits both directions anyway
        if peer == "lrzsz" and (proto == "wxmodem" or not have_lrzsz):
            continue  # lrzsz has no Windowed XMODEM
        cases.append((proto, direction, peer, pname, pspec, seed))
    runner = Runner(args)
    results = []
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for case, res in zip(cases, pool.map(runner.run_one, cases)):
            res["profile"] = case[3]
            results.append(res)
            print("%-9s %-4s %-5s %-11s seed %d: %-8s (%.1f s)" % (
                res["proto"], res["direction"], res["peer"], res["profile"], res["seed"],
                res["verdict"], res["seconds"]), flush=True)
    killed = [i for i, r in enumerate(results) if r["verdict"] == "hung"]
    if killed and args.retry_limit > args.limit:
        runner.limit = args.retry_limit
        print("running %d killed runs again with a %d s limit" % (len(killed), args.retry_limit), flush=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.retry_jobs) as pool:
            again = list(pool.map(runner.run_one, [cases[i] for i in killed]))
        for i, res in zip(killed, again):
            res["profile"] = cases[i][3]
            results[i] = res
            print("%-9s %-4s %-5s %-11s seed %d: %-8s (%.1f s, again)" % (
                res["proto"], res["direction"], res["peer"], res["profile"], res["seed"],
                res["verdict"], res["seconds"]), flush=True)
    total = time.monotonic() - t0
    note = ("Generated by `scripts/faultmatrix.py%s` (%%d runs, %d-byte files, %.0f s wall; "
            "a run is limited to %d s, one killed there runs again with %d s)." % (
                " --quick" if args.quick else "", args.size, total, args.limit, args.retry_limit))
    counts = write_table(results, profiles, note, args.out, args.counts)
    print("totals:", counts, "in %.0f s; table in %s" % (total, args.out))
    return 1 if counts.get("SILENT") else 0


if __name__ == "__main__":
    sys.exit(main())
