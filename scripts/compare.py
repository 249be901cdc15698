#!/usr/bin/env python3
"""Compares our transfer programs with lrzsz on the same payloads and the same kind of link.

Payloads: one random file of 4 MiB and a batch of 100 random files of 1 KiB to 64 KiB
(--quick: 1 MiB and 20 files). Pairings:

  ZMODEM   {vqzs, sz} x {vqzr, rz}
  XMODEM   {vqxfer xsend, sx} x {vqxfer xrecv, rx}              (the big file, 128-byte blocks)
  1K XMODEM {vqxfer x1ksend, sx -k} x {vqxfer x1krecv, rx}       (the big file)
  YMODEM   {vqxfer ysend, sb} x {vqxfer yrecv, rb}              (both payloads)

vqzs sends at most 32 files a run, so its 100-file batch goes as four consecutive sessions
(each with a receiver of its own) whose times add up.

Links: our program meets lrzsz through an exec: line (lrzsz on a raw pty that our line
backend serves); two of our programs meet over a cable: line; two lrzsz programs meet through
the pty relay of this script (each on a raw pty, the script copying between the two masters,
the part an exec: line plays for our side). Our programs do not watch DCD, as vqterm does not:
on an exec: line the lrzsz program's end drops it, and a wait that a real cable would make them
sit out would end there at once. Each pairing runs on a timed 115200-baud line
(our UARTs time every character; the relay paces each direction at 11520 bytes/s) and at
fast pacing (nothing paced). Timed runs wait on the line more than on the CPU, so a few run
side by side (--timed-jobs); fast runs run one at a time.

Per run: wall time, efficiency against 11520 B/s (timed), throughput (fast), user+system
CPU seconds (in all and per MiB) and peak resident memory of each side (GNU time), and whether
the received files are identical; each run's figures are also printed as it ends. Writes docs/compare-results.md and docs/compare.png.

    scripts/compare.py [--build DIR] [--quick] [--only REGEX] [--no-timed] [--rate BPS]

--rate runs every line at another speed (921600: our UARTs get that clock, VQ_BAUDBASE1, and
the relay paces at a tenth of it) and writes docs/compare-results-BPS.md and its chart instead.
    scripts/compare.py --relay RATE OUTA OUTB -- CMD_A -- CMD_B   (the relay, used internally)
"""
import argparse
import concurrent.futures
import os
import random
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import tty

ROOT = os.path.dirname(os.path.abspath(os.path.dirname(__file__)))
RATE = 115200  # bit/s of every line (--rate)
PAUSES = False  # --pauses: the ZMODEM programs keep their default pauses (no VQ_ZPAUSE=0)
LINE_RATE = RATE // 10  # bytes per second at that rate, 8N1
VQZS_MAX_FILES = 32  # names one vqzs run sends
TIME_FMT = "%e %U %S %M"


# ---------------------------------------------------------------- pty relay
def relay(rate, out_a, out_b, cmd_a, cmd_b):
    """Runs cmd_a and cmd_b each on a raw pty and copies between the masters, at most `rate`
    bytes per second each way (0: unpaced). Each command runs under GNU time."""
    masters, slaves, procs = [], [], []
    for cmd, out in ((cmd_a, out_a), (cmd_b, out_b)):
        m, s = os.openpty()
        tty.setraw(s)
        attrs = tty.tcgetattr(s)
        attrs[3] &= ~tty.IEXTEN
        tty.tcsetattr(s, tty.TCSANOW, attrs)
        p = subprocess.Popen(["/usr/bin/time", "-o", out, "-f", TIME_FMT, "sh", "-c", cmd],
                             stdin=s, stdout=s, stderr=subprocess.DEVNULL, start_new_session=True)
        # The relay keeps the slave open too: a Linux pty master whose slave is closed reads
        # EIO at once and loses what the program wrote just before it exited (the "OO" that
        # ends a ZMODEM session).
        slaves.append(s)
        os.set_blocking(m, False)  # a full pty must never stall the other direction
        masters.append(m)
        procs.append(p)
    pending = [bytearray(), bytearray()]  # bytes waiting to go to master i
    credit = [0.0, 0.0]
    last = time.monotonic()
    open_ = [True, True]
    # Until both programs have ended (at most 2 s after the first), then what is still in
    # flight is passed on.
    ended_at = None
    drain_until = None
    while True:
        now = time.monotonic()
        alive = [p.poll() is None for p in procs]
        if ended_at is None and not all(alive):
            ended_at = now
        if drain_until is None and (not any(alive) or (ended_at and now - ended_at > 2)):
            drain_until = now + 0.2
        if drain_until is not None and now > drain_until:
            break
        for i in (0, 1):
            credit[i] = min(credit[i] + (now - last) * rate, 64.0) if rate else 1 << 20
            if not open_[i]:
                pending[i].clear()
        last = now
        r = [m for i, m in enumerate(masters) if open_[i]]
        w = [masters[i] for i in (0, 1) if open_[i] and pending[i] and credit[i] >= 1]
        timeout = 0.05
        if rate and any(pending[i] and credit[i] < 1 for i in (0, 1)):
            timeout = 1.0 / rate
        rs, ws, _ = select.select(r, w, [], timeout)
        for i, m in enumerate(masters):
            if m in rs:
                try:
                    data = os.read(m, 4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    open_[i] = False
                else:
                    pending[1 - i] += data
            if m in ws:
                n = len(pending[i]) if not rate else min(len(pending[i]), int(credit[i]))
                try:
                    k = os.write(m, bytes(pending[i][:n]))
                except BlockingIOError:
                    k = 0
                except OSError:
                    k = n
                del pending[i][:k]
                credit[i] -= k
    for fd in slaves:
        os.close(fd)
    deadline = time.monotonic() + 10
    for p in procs:
        try:
            p.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return max(p.returncode for p in procs)


# ---------------------------------------------------------------- runs
def parse_time(path):
    try:
        with open(path) as f:
            fields = f.read().split()[-4:]
        return float(fields[1]) + float(fields[2]), int(fields[3])
    except (OSError, ValueError, IndexError):
        return None, None


def add(a, b):
    return None if a is None or b is None else a + b


def larger(a, b):
    return b if a is None else a if b is None else max(a, b)


def make_payloads(work, quick):
    rng = random.Random(20261222)
    big = os.path.join(work, "big")
    batch = os.path.join(work, "batch")
    os.makedirs(big)
    os.makedirs(batch)
    with open(os.path.join(big, "big.bin"), "wb") as f:
        f.write(rng.randbytes((1 if quick else 4) << 20))
    for i in range(20 if quick else 100):
        with open(os.path.join(batch, "f%03d.bin" % i), "wb") as f:
            f.write(rng.randbytes(rng.randint(1024, 65536)))
    return {"big": big, "batch": batch}


class Pairing:
    def __init__(self, proto, sender, receiver, payload):
        self.proto, self.sender, self.receiver, self.payload = proto, sender, receiver, payload

    @property
    def name(self):
        return "%s %s: %s -> %s" % (self.proto, self.payload, self.sender, self.receiver)


def pairings():
    out = []
    for payload in ("big", "batch"):
        for s in ("vqzs", "sz"):
            for r in ("vqzr", "rz"):
                out.append(Pairing("ZMODEM", s, r, payload))
    for proto, sx in (("XMODEM", "sx"), ("1K XMODEM", "sx -k")):
        for s in ("vqxfer", sx):
            for r in ("vqxfer", "rx"):
                out.append(Pairing(proto, s, r, "big"))
    for payload in ("big", "batch"):
        for s in ("vqxfer", "sb"):
            for r in ("vqxfer", "rb"):
                out.append(Pairing("YMODEM", s, r, payload))
    return out


class Runner:
    def __init__(self, args, payloads):
        b = os.path.abspath(args.build)
        self.vqzs = os.path.join(b, "programs/utilities/vqzs")
        self.vqzr = os.path.join(b, "programs/utilities/vqzr")
        self.vqxfer = os.path.join(b, "tests/tools/vqxfer")
        self.payloads = payloads
        self.limit = args.limit

    def files(self, payload):
        d = self.payloads[payload]
        return sorted(os.listdir(d)), d

    def ours(self, pairing, role, names):
        """argv for our side."""
        b = str(RATE)
        x = [self.vqxfer, "-b", b]
        if pairing.proto == "ZMODEM":
            return ([self.vqzs] + names + ["-b", b]) if role == "send" else [self.vqzr, "-b", b]
        if pairing.proto == "XMODEM":
            return x + (["xsend", names[0]] if role == "send" else ["xrecv", names[0]])
        if pairing.proto == "1K XMODEM":
            return x + (["x1ksend", names[0]] if role == "send" else ["x1krecv", names[0]])
        return x + (["ysend"] + names if role == "send" else ["yrecv", "."])

    @staticmethod
    def theirs(pairing, role, names):
        q = " ".join(shlex.quote(n) for n in names)
        if pairing.proto == "ZMODEM":
            return ("sz -q -w 16384 " + q) if role == "send" else "rz -q"
        if pairing.proto == "XMODEM":
            return ("sx -q " + q) if role == "send" else "rx -q -c " + q
        if pairing.proto == "1K XMODEM":
            return ("sx -q -k " + q) if role == "send" else "rx -q -c " + q
        return ("sb -q " + q) if role == "send" else "rb -q"

    def env(self, work, line, timed):
        e = dict(os.environ)
        e.update({"VQ_COM1": line, "VQ_ZPAUSE": "0", "TZ": "UTC", "XDG_RUNTIME_DIR": work})
        if PAUSES:
            e.pop("VQ_ZPAUSE")
        if RATE > 115200:
            e["VQ_BAUDBASE1"] = str(RATE)  # a UART whose clock reaches the rate
        if timed:
            e.pop("VQ_PACE", None)
        else:
            e["VQ_PACE"] = "fast"
        return e

    def run(self, pairing, timed):
        work = tempfile.mkdtemp(prefix="vqcmp-")
        try:
            return self._run(work, pairing, timed)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _session(self, work, pairing, timed, names, sdir, rdir, tfs, tfr, ours_s, ours_r, limit):
        """One batch session; returns the exit statuses of sender and receiver."""
        rc_s = rc_r = None
        try:
            if ours_s and ours_r:
                cable = "cmp%d" % os.getpid()
                first_is_rx = pairing.proto == "ZMODEM"
                order = [("r", self.ours(pairing, "recv", names), rdir, tfr),
                         ("s", self.ours(pairing, "send", names), sdir, tfs)]
                if not first_is_rx:
                    order.reverse()
                procs = {}
                for i, (who, argv, cwd, tf) in enumerate(order):
                    procs[who] = subprocess.Popen(
                        ["/usr/bin/time", "-o", tf, "-f", TIME_FMT] + argv, cwd=cwd,
                        env=self.env(work, "cable:" + cable, timed), stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    if i == 0:
                        sock = os.path.join(work, "vqcomm", cable + ".lock0")
                        end = time.monotonic() + 10
                        while not os.path.exists(sock) and time.monotonic() < end:
                            time.sleep(0.005)
                rc_r = procs["r"].wait(timeout=limit)
                rc_s = procs["s"].wait(timeout=limit)
            elif ours_s or ours_r:
                role = "send" if ours_s else "recv"
                peer_dir, peer_tf = (rdir, tfr) if ours_s else (sdir, tfs)
                peer = self.theirs(pairing, "recv" if ours_s else "send", names)
                # GNU time in a session of its own: the hang-up of the pty when our program
                # ends would otherwise kill it before it writes its figures.
                line = "exec:cd %s && exec setsid -w /usr/bin/time -o %s -f '%s' %s" % (
                    shlex.quote(peer_dir), peer_tf, TIME_FMT, peer)
                argv = self.ours(pairing, role, names)
                own_tf = tfs if ours_s else tfr
                p = subprocess.run(["/usr/bin/time", "-o", own_tf, "-f", TIME_FMT] + argv,
                                   cwd=sdir if ours_s else rdir, env=self.env(work, line, timed),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=limit)
                rc_s = rc_r = p.returncode
            else:
                rc = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--relay",
                     str(LINE_RATE if timed else 0), tfs, tfr, "--",
                     "cd %s && exec %s" % (shlex.quote(sdir), self.theirs(pairing, "send", names)),
                     "--", "cd %s && exec %s" % (shlex.quote(rdir), self.theirs(pairing, "recv", names))],
                    timeout=limit).returncode
                rc_s = rc_r = rc
        except subprocess.TimeoutExpired:
            rc_s = rc_r = "timeout"
        return rc_s, rc_r

    def _run(self, work, pairing, timed):
        names, src = self.files(pairing.payload)
        sdir, rdir = os.path.join(work, "send"), os.path.join(work, "recv")
        shutil.copytree(src, sdir)
        os.makedirs(rdir)
        ours_s, ours_r = pairing.sender in ("vqzs", "vqxfer"), pairing.receiver in ("vqzr", "vqxfer")
        # vqzs sends at most 32 files a run: a larger batch goes as consecutive sessions, each
        # with a receiver of its own, and the figures add up.
        step = VQZS_MAX_FILES if pairing.sender == "vqzs" else len(names)
        sessions = [names[i:i + step] for i in range(0, len(names), step)]
        t0 = time.monotonic()
        rc_s = rc_r = None
        times = []
        for k, chunk in enumerate(sessions):
            tfs, tfr = os.path.join(work, "time.s%d" % k), os.path.join(work, "time.r%d" % k)
            times.append((tfs, tfr))
            left = self.limit - (time.monotonic() - t0)
            rc_s, rc_r = self._session(work, pairing, timed, chunk, sdir, rdir, tfs, tfr,
                                       ours_s, ours_r, max(left, 1))
            if rc_s == "timeout":
                break
        wall = time.monotonic() - t0
        total = 0
        identical = True
        for n in names:
            a = open(os.path.join(sdir, n), "rb").read()
            total += len(a)
            try:
                b = open(os.path.join(rdir, n), "rb").read()
            except OSError:
                b = None
            if b != a and not (pairing.proto in ("XMODEM", "1K XMODEM") and b is not None and
                               b[:len(a)] == a and set(b[len(a):]) <= {0x1A}):
                identical = False
        cpu_s = cpu_r = 0.0  # a session without a figure leaves none (None)
        mem_s = mem_r = None
        for tfs, tfr in times:
            (c_s, m_s), (c_r, m_r) = parse_time(tfs), parse_time(tfr)
            # Our side's figures include the lrzsz child it ran on its exec: line.
            if ours_s and not ours_r and c_s is not None and c_r is not None:
                c_s = max(0.0, c_s - c_r)
            if ours_r and not ours_s and c_s is not None and c_r is not None:
                c_r = max(0.0, c_r - c_s)
            cpu_s, cpu_r = add(cpu_s, c_s), add(cpu_r, c_r)
            mem_s, mem_r = larger(mem_s, m_s), larger(mem_r, m_r)
        return {"name": pairing.name, "proto": pairing.proto, "payload": pairing.payload,
                "sender": pairing.sender, "receiver": pairing.receiver, "timed": timed,
                "bytes": total, "wall": wall, "cpu_s": cpu_s, "cpu_r": cpu_r, "mem_s": mem_s,
                "mem_r": mem_r, "identical": identical, "rc": (rc_s, rc_r)}


def fmt(v, f="%.2f"):
    return "-" if v is None else f % v


def per_mib(r, key):
    return None if r[key] is None or r["bytes"] == 0 else r[key] / (r["bytes"] / 1048576)


def summary(r):
    """One line per run: wall time, throughput, CPU seconds per MiB and peak KiB of each side."""
    return "%-46s %7.1f s %6.0f KiB/s CPU/MiB %s + %s s peak %s + %s KiB identical=%s" % (
        r["name"], r["wall"], r["bytes"] / 1024 / r["wall"] if r["wall"] > 0 else 0,
        fmt(per_mib(r, "cpu_s")), fmt(per_mib(r, "cpu_r")), fmt(r["mem_s"], "%d"),
        fmt(r["mem_r"], "%d"), r["identical"])


def write_outputs(results, args, elapsed):
    docs = os.path.join(ROOT, "docs")
    suffix = ("" if RATE == 115200 else "-%d" % RATE) + ("-pauses" if PAUSES else "")
    md = os.path.join(docs, "compare-results%s.md" % suffix)
    lines = ["# Comparison with lrzsz: measured figures", "",
             "Generated by `scripts/compare.py%s%s` in %.0f s on %s (`nproc` %d, load while "
             "running: other jobs may have shared the machine)." % (
                 " --quick" if args.quick else "",
                 (" --rate %d" % RATE if RATE != 115200 else "") + (" --pauses" if PAUSES else ""),
                 elapsed, time.strftime("%Y-%m-%d"),
                 os.cpu_count() or 0), "",
             "| link | protocol | payload | sender -> receiver | wall s | efficiency | "
             "throughput KiB/s | CPU s send | CPU s recv | CPU s/MiB send | CPU s/MiB recv | "
             "peak KiB send | peak KiB recv | identical |", "|" + "---|" * 14]
    for r in results:
        eff = r["bytes"] / r["wall"] / LINE_RATE if r["wall"] > 0 else 0
        lines.append("| %s | %s | %s | %s -> %s | %.1f | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            "timed %d" % RATE if r["timed"] else "fast", r["proto"], r["payload"], r["sender"],
            r["receiver"], r["wall"], ("%.1f%%" % (100 * eff)) if r["timed"] else "-",
            "%.0f" % (r["bytes"] / 1024 / r["wall"]) if r["wall"] > 0 else "-",
            fmt(r["cpu_s"]), fmt(r["cpu_r"]), fmt(per_mib(r, "cpu_s")), fmt(per_mib(r, "cpu_r")),
            fmt(r["mem_s"], "%d"), fmt(r["mem_r"], "%d"),
            "yes" if r["identical"] else "**NO** (%s)" % (r["rc"],)))
    with open(md, "w") as f:
        f.write("\n".join(lines) + "\n")
    # Chart: per pairing, efficiency on the timed line and throughput at fast pacing.
    dat = os.path.join(tempfile.gettempdir(), "vqcmp-%d.dat" % os.getpid())
    rows = {}
    for r in results:
        key = "%s %s %s>%s" % (r["proto"].replace(" ", ""), r["payload"],
                               r["sender"].split()[0], r["receiver"])
        rows.setdefault(key, {})["timed" if r["timed"] else "fast"] = r
    with open(dat, "w") as f:
        for key, v in rows.items():
            t = v.get("timed")
            fa = v.get("fast")
            eff = 100 * t["bytes"] / t["wall"] / LINE_RATE if t and t["identical"] else 0
            thr = fa["bytes"] / 1024 / fa["wall"] if fa and fa["identical"] else 0
            f.write('"%s" %.2f %.1f\n' % (key, eff, thr))
    png = os.path.join(docs, "compare%s.png" % suffix)
    script = """
set terminal pngcairo size 1400,900 font ",10"
set output '%s'
set multiplot layout 2,1 title "Our programs and lrzsz (same payloads, same kind of link)"
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.8
set xtics rotate by -35 scale 0
set grid ytics
set ylabel "efficiency on the timed %d line (%%%%)"
set yrange [0:105]
plot '%s' using 2:xtic(1) notitle lc rgb "#3070b0"
set ylabel "throughput at fast pacing (KiB/s)"
set yrange [0:*]
plot '%s' using 3:xtic(1) notitle lc rgb "#b05030"
unset multiplot
""" % (png, RATE, dat, dat)
    if shutil.which("gnuplot"):
        subprocess.run(["gnuplot"], input=script.encode(), check=False)
    os.unlink(dat)
    print("wrote", md, "and", png)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--relay":
        a = sys.argv[2:]
        i = a.index("--")
        j = a.index("--", i + 1)
        return relay(int(a[0]), a[1], a[2], " ".join(a[i + 1:j]), " ".join(a[j + 1:]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true", help="1 MiB and 20 files")
    ap.add_argument("--only", default="", help="regular expression on the pairing name")
    ap.add_argument("--no-timed", action="store_true")
    ap.add_argument("--no-fast", action="store_true")
    ap.add_argument("--limit", type=int, default=1500, help="seconds per run")
    ap.add_argument("--pauses", action="store_true",
                    help="ZMODEM with the programs' default pauses after headers (no VQ_ZPAUSE=0); "
                         "writes docs/compare-results-pauses.md and its chart")
    ap.add_argument("--rate", type=int, default=115200,
                    help="bit/s of every line; above 115200 our UARTs get a clock that reaches it")
    ap.add_argument("--timed-jobs", type=int, default=6,
                    help="timed runs side by side (each of our programs on a timed line costs "
                         "the host a few per cent of a core; the relay of two lrzsz programs "
                         "more: keep the sum below the cores)")
    args = ap.parse_args()
    global RATE, LINE_RATE, PAUSES
    RATE, LINE_RATE, PAUSES = args.rate, args.rate // 10, args.pauses
    for tool in ("sz", "rz", "sx", "rx", "sb", "rb", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit("compare.py: %s is not installed" % tool)
    work = tempfile.mkdtemp(prefix="vqcmp-payload-")
    t0 = time.monotonic()
    try:
        runner = Runner(args, make_payloads(work, args.quick))
        todo = [p for p in pairings() if re.search(args.only, p.name)]
        results = []
        if not args.no_timed:
            with concurrent.futures.ThreadPoolExecutor(max_workers=args.timed_jobs) as pool:
                for r in pool.map(lambda p: runner.run(p, True), todo):
                    print("timed " + summary(r), flush=True)
                    results.append(r)
        if not args.no_fast:
            for p in todo:
                r = runner.run(p, False)
                print("fast  " + summary(r), flush=True)
                results.append(r)
        write_outputs(results, args, time.monotonic() - t0)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
