#!/usr/bin/env python3
"""Files arrive as the user meant: a table of end-to-end cases between vqzs, vqzr, vqxfer and
lrzsz (sz, rz, sb, rb, sx as black-box peers) with real Linux files - long names sharing a
prefix, names in two cases, paths, older copies, special files, times before 1980 and outside
UTC - and the exit statuses of transfers that fail.

    files_e2e.py --vqzs PATH --vqzr PATH --vqxfer PATH --group GROUP

GROUP is one of names, resume, times, status, special (or all). Each case runs in fresh
directories (send/ and recv/), over a virtual cable or an exec: line, with VQ_PACE=fast and
VQ_ZPAUSE=0. After the cases a table shows what each side printed (exit status and the lines
that name files) and the files that resulted. Exit status: 0 passed, 1 failed, 77 skipped
(lrzsz not installed).
"""
import argparse
import hashlib
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from filecheck import read  # noqa: E402

TIMEOUT = 60  # one program; a healthy case takes a second or two
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "nullmodem.py")
ARGS = None
# New York's rules, with the zone database when there is one.
NEW_YORK = ("America/New_York" if os.path.exists("/usr/share/zoneinfo/America/New_York")
            else "EST5EDT,M3.2.0,M11.1.0")
T_1980_UTC = 315532800          # 1980-01-01 00:00 UTC, the first DOS date
T_1980_NY = 315532800 + 5 * 3600
# Lines that say what became of a file.
NOTABLE = ("Sending file", "Receiving file", "Not sent", "Not received", "Skipped by",
           "Attempting to restart", "Error trying", "Unable to open", "Transfer Cancelled",
           "Initialization Timeout")


def log(text):
    print(text, flush=True)


def data(size, seed):
    return random.Random(seed).randbytes(size)


def write(path, content, mtime=1700000000):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    os.utime(path, (mtime, mtime))


def shown(text):
    """A program's output as lines (progress lines end with CR), non-ASCII escaped."""
    lines = text.replace("\r", "\n").split("\n")
    return [l.encode("utf-8", "surrogateescape").decode("ascii", "backslashreplace")
            for l in lines if l.startswith(NOTABLE)]


class Side:
    """What one program did: exit status (or 'hang') and its output."""

    def __init__(self, who, rc, out):
        self.who, self.rc, self.out = who, rc, out

    def lines(self):
        return shown(self.out)


class Case:
    def __init__(self, work, name):
        self.name = name
        self.send = os.path.join(work, name, "send")
        self.recv = os.path.join(work, name, "recv")
        os.makedirs(self.send)
        os.makedirs(self.recv)
        self.sides = []
        self.checks = []
        self.pair = ""

    # ---- running the programs ----
    def env(self, tz="UTC", **settings):
        env = dict(os.environ)
        env.update({"VQ_PACE": "fast", "VQ_ZPAUSE": "0", "TZ": tz})
        env.update(settings)
        return env

    def start(self, program, args, cwd, env):
        return subprocess.Popen([program] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)

    def finish(self, who, proc):
        try:
            out, _ = proc.communicate(timeout=TIMEOUT)
            side = Side(who, proc.returncode, out.decode("utf-8", "surrogateescape"))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            out, _ = proc.communicate()
            side = Side(who, "hang", out.decode("utf-8", "surrogateescape"))
        self.sides.append(side)
        return side

    def vqzs_vqzr(self, names, send_tz="UTC", recv_tz="UTC", **settings):
        """vqzs in send/ to vqzr in recv/ over a fresh cable."""
        self.pair = "vqzs > vqzr"
        line = "cable:fe-%d-%s-%d" % (os.getpid(), self.name, time.monotonic_ns())
        rx = self.start(ARGS.vqzr, ["-b", "115200"], self.recv,
                        self.env(recv_tz, VQ_COM1=line))
        tx = self.start(ARGS.vqzs, list(names) + ["-b", "115200"], self.send,
                        self.env(send_tz, VQ_COM1=line, **settings))
        return self.finish("vqzs", tx), self.finish("vqzr", rx)

    def peer(self, directory, command):
        # The peer's exit status goes to a file beside the two directories.
        rc = os.path.join(os.path.dirname(directory), "peer.rc")
        return "exec:cd %s && %s; echo $? > %s" % (shlex.quote(directory), command, rc)

    def peer_side(self, who):
        try:
            with open(os.path.join(os.path.dirname(self.send), "peer.rc")) as f:
                rc = int(f.read())
        except (OSError, ValueError):
            rc = "?"
        side = Side(who, rc, "")
        self.sides.append(side)
        return side

    def vqzs_rz(self, names, rz="rz -q", tz="UTC", **settings):
        self.pair = "vqzs > " + rz
        tx = self.start(ARGS.vqzs, list(names) + ["-b", "115200"], self.send,
                        self.env(tz, VQ_COM1=self.peer(self.recv, "TZ=%s %s" % (tz, rz)),
                                 **settings))
        tx = self.finish("vqzs", tx)
        return tx, self.peer_side(rz.split()[0])

    def sz_vqzr(self, names, sz="sz -q", send_tz="UTC", recv_tz="UTC"):
        self.pair = sz + " > vqzr"
        files = " ".join(shlex.quote(n) for n in names)
        line = self.peer(self.send, "TZ=%s %s %s" % (send_tz, sz, files))
        rx = self.start(ARGS.vqzr, ["-b", "115200"], self.recv, self.env(recv_tz, VQ_COM1=line))
        rx = self.finish("vqzr", rx)
        tx = self.peer_side(sz.split()[0])
        self.sides[-2:] = [tx, rx]  # the sender first, as in the other pairs
        return tx, rx

    def sb_yrecv(self, names, send_tz="UTC", recv_tz="UTC"):
        self.pair = "sb > vqxfer yrecv"
        files = " ".join(shlex.quote(n) for n in names)
        line = self.peer(self.send, "TZ=%s sb -q %s" % (send_tz, files))
        rx = self.vqxfer(["yrecv", self.recv + "/"], line, self.recv, tz=recv_tz)
        tx = self.peer_side("sb")
        self.sides[-2:] = [tx, rx]
        return tx, rx

    def relay(self, pair, names, peer, send_tz, recv_tz, settings):
        """The two programs of `pair` (written with '~': vqzs~vqzr, vqzs~rz, sz~vqzr) on the two
        sides of the paced null-modem relay, which never hangs up: each program has to end by
        itself, as on a real cable."""
        self.pair = pair.replace("~", " ~ ") + " (paced relay)"
        sender, receiver = pair.split("~")
        quoted = " ".join(shlex.quote(n) for n in names)
        env = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in settings.items())
        ours = "VQ_COM1=$NULLMODEM_TTY %s exec %s %s -b 115200 <%s >%s 2>&1"
        theirs = "exec %s %s <$NULLMODEM_TTY >$NULLMODEM_TTY 2>%s"
        case_dir = os.path.dirname(self.send)
        out = {side: os.path.join(case_dir, side + ".out") for side in ("a", "b")}
        if sender == "vqzs":
            a = ours % (env, ARGS.vqzs, quoted, os.devnull, out["a"])
        else:
            a = theirs % (peer or "sz -q", quoted, out["a"])
        if receiver == "vqzr":
            b = ours % ("", ARGS.vqzr, "", os.devnull, out["b"])
        else:
            b = theirs % (peer or "rz -q", "", out["b"])
        cmd = [sys.executable, RELAY, "--baud", "115200", "--timeout", str(TIMEOUT),
               "--a", "cd %s && TZ=%s %s" % (shlex.quote(self.send), send_tz, a),
               "--b", "cd %s && TZ=%s %s" % (shlex.quote(self.recv), recv_tz, b)]
        p = subprocess.run(cmd, env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=TIMEOUT + 30)
        err = p.stderr.decode(errors="replace")
        sides = []
        for side, who in (("a", sender), ("b", receiver)):
            rc = "hang" if "--timeout" in err else "?"
            for l in err.splitlines():
                if l.startswith("nullmodem: %s exit " % side):
                    rc = int(l.split()[3])
            text = read(out[side]) or b""
            sides.append(Side(who, rc, text.decode("utf-8", "surrogateescape")
                              if who.startswith("vq") else ""))
        self.sides += sides
        return sides[0], sides[1]

    def transfer(self, pair, names, peer=None, send_tz="UTC", recv_tz="UTC", **settings):
        """One of the pairs of a table row: vqzs>vqzr, vqzs>rz, sz>vqzr, sb>yrecv, or with '~'
        for '>' the same over the paced relay."""
        if "~" in pair:
            return self.relay(pair, names, peer, send_tz, recv_tz, settings)
        if pair == "vqzs>vqzr":
            return self.vqzs_vqzr(names, send_tz, recv_tz, **settings)
        if pair == "vqzs>rz":
            assert send_tz == recv_tz
            return self.vqzs_rz(names, rz=peer or "rz -q", tz=send_tz, **settings)
        if pair == "sz>vqzr":
            return self.sz_vqzr(names, sz=peer or "sz -q", send_tz=send_tz, recv_tz=recv_tz)
        assert pair == "sb>yrecv"
        return self.sb_yrecv(names, send_tz, recv_tz)

    def vqxfer(self, args, line, cwd, tz="UTC"):
        proc = self.start(ARGS.vqxfer, ["-b", "115200", "-d"] + args, cwd, self.env(tz, VQ_COM1=line))
        return self.finish("vqxfer " + args[0], proc)

    # ---- what came of it ----
    def check(self, ok, what):
        self.checks.append((bool(ok), what))

    def received(self):
        """name -> (size, mtime, short hash) of what recv/ holds."""
        out = {}
        for name in sorted(os.listdir(self.recv)):
            p = os.path.join(self.recv, name)
            st = os.lstat(p)
            if not os.path.isfile(p) or os.path.islink(p):
                out[name] = ("special", 0, "")
                continue
            out[name] = (st.st_size, int(st.st_mtime),
                         hashlib.sha1(read(p)).hexdigest()[:6])
        return out

    def same(self, sent, got=None):
        """recv/GOT (default: the last component of SENT) holds what send/SENT holds."""
        got = got or os.path.basename(sent)
        a, b = read(os.path.join(self.send, sent)), read(os.path.join(self.recv, got))
        return a is not None and a == b

    def mtime(self, name):
        try:
            return int(os.stat(os.path.join(self.recv, name)).st_mtime)
        except OSError:
            return None


GROUPS = {}


def case(group):
    def register(function):
        GROUPS.setdefault(group, []).append(function)
        return function
    return register


def lrzsz():
    return all(shutil.which(p) for p in ("sz", "rz", "sb", "sx"))


# ---- names ----

LONG_A = "measurement-series-2026-december-run-01.dat"
LONG_B = "measurement-series-2026-december-run-02.dat"
LONG_C = "x" * 110 + ".tar.gz"  # longer than the 96 characters once sent


# Each file arrives whole, under its own whole name, case kept: names sharing a long prefix, a
# name longer than 96 characters, two names that differ in case, files named by a path (a file
# of the same name in the current directory is not the one meant).
NAMES = [
    # name, pair, files made in send/ (name: size), the names given to the sender
    ("long_names_vqzs_vqzr", "vqzs>vqzr", {LONG_A: 4000, LONG_B: 3000, LONG_C: 500}, None),
    ("long_names_sz_vqzr", "sz>vqzr", {LONG_A: 4000, LONG_B: 3000}, None),
    ("long_names_vqzs_rz", "vqzs>rz", {LONG_C: 500, LONG_A: 4000}, None),
    ("long_name_sb_yrecv", "sb>yrecv", {"ymodem-" + "n" * 60 + ".bin": 3000}, None),
    ("case_pair_vqzs_vqzr", "vqzs>vqzr", {"A.dat": 100, "a.dat": 200}, None),
    ("case_pair_vqzs_rz", "vqzs>rz", {"A.dat": 100, "a.dat": 200}, None),
    ("long_names_vqzs_rz_relay", "vqzs~rz", {LONG_C: 500, LONG_A: 4000}, None),
    ("long_names_sz_vqzr_relay", "sz~vqzr", {LONG_A: 4000, LONG_B: 3000}, None),
    ("paths_vqzs_vqzr", "vqzs>vqzr", {"sub/report.txt": 500, "report.txt": 700,
                                      "abs/notes.txt": 300},
     ["sub/report.txt", "<send>/abs/notes.txt"]),
]


def names_case(name, pair, files, given):
    def run(c):
        for i, (f, size) in enumerate(sorted(files.items())):
            write(os.path.join(c.send, f), data(size, 1 + i))
        given_names = [g.replace("<send>", c.send) for g in (given or files)]
        tx, rx = c.transfer(pair, given_names)
        c.check(tx.rc == 0 and rx.rc == 0, "both exit 0")
        meant = [os.path.relpath(g, c.send) if os.path.isabs(g) else g for g in given_names]
        c.check(sorted(c.received()) == sorted(os.path.basename(m) for m in meant),
                "whole names, one file each")
        c.check(all(c.same(m) for m in meant), "each identical to the file named")
        sent = [l for l in tx.lines() if l.startswith("Sending file")]
        c.check(not pair.startswith("vqzs") or len(sent) == len(meant), "each sent once")
    run.__name__ = name
    case("names")(run)


for row in NAMES:
    names_case(*row)


@case("names")
def one_file_named_three_ways_vqzs(c):
    write(os.path.join(c.send, "a.dat"), data(100, 15))
    tx, rx = c.vqzs_vqzr(["a.dat", "./a.dat", "*.DAT", os.path.join(c.send, "a.dat")])
    c.check(tx.rc == 0 and rx.rc == 0, "both exit 0")
    c.check(len([l for l in tx.lines() if l.startswith("Sending file")]) == 1, "sent once")
    c.check(not any(l.startswith("Not sent") for l in tx.lines()), "nothing reported left out")
    c.check(c.same("a.dat"), "identical")


@case("names")
def same_name_twice_sz_vqzr(c):
    write(os.path.join(c.send, "d1", "x.txt"), data(700, 9))
    write(os.path.join(c.send, "d2", "x.txt"), data(700, 10))
    write(os.path.join(c.send, "last.txt"), data(10, 11))
    sz, rx = c.sz_vqzr(["d1/x.txt", "d2/x.txt", "last.txt"])
    c.check(rx.rc == 1, "vqzr exits 1: a file was refused")
    c.check(c.same("d1/x.txt", "x.txt"), "the first x.txt is kept")
    c.check(c.same("last.txt"), "the batch goes on")
    c.check(any("Not received: x.txt (another file of this batch" in l for l in rx.lines()),
            "the refusal is shown")


UTF8_NAME = "r\u00e9sum\u00e9-\u20ac.txt"  # the euro sign's UTF-8 holds 0x82
EVIL_NAME = "e\x1b[31mvil\x07.txt"


@case("names")
def names_on_screen_sz_vqzr(c):
    write(os.path.join(c.send, UTF8_NAME), data(10, 12))
    write(os.path.join(c.send, EVIL_NAME), data(10, 13))
    sz, rx = c.sz_vqzr([UTF8_NAME, EVIL_NAME])
    c.check(rx.rc == 0, "vqzr exits 0")
    c.check(("Receiving file %s%s\n" % (" " * (16 - len(UTF8_NAME)), UTF8_NAME)) in rx.out,
            "a UTF-8 name is shown as it is, in 16 columns")
    c.check("\x1b" not in rx.out and "\x07" not in rx.out and "  e?[31mvil?.txt\n" in rx.out,
            "control characters are shown as '?', never sent to the screen")
    c.check(c.same(UTF8_NAME) and c.same(EVIL_NAME), "both stored under their exact names")


@case("names")
def names_on_screen_vqzs(c):
    write(os.path.join(c.send, EVIL_NAME), data(10, 13))
    tx, rx = c.vqzs_vqzr([EVIL_NAME])
    c.check(tx.rc == 0 and rx.rc == 0, "both exit 0")
    c.check("\x1b" not in tx.out and "\x07" not in tx.out and
            "Sending file e?[31mvil?.txt\n" in tx.out,
            "a local name is shown with '?' for its control characters")
    c.check(c.same(EVIL_NAME), "stored under its exact name")


# ---- resume ----

# The receiver holds an older copy of x.bin: the first part of the file sent (an interrupted
# transfer) or another file, shorter or longer. Outcome: the file sent whole, written anew
# ("rewritten") or continued from the copy's end ("resumed"), or the old copy left alone
# ("kept": rz skips a file it has when not offered crash recovery).
RESUME = [
    # name, pair, peer options, settings, old copy, its length, outcome
    ("older_shorter_vqzs_vqzr", "vqzs>vqzr", None, {}, "other", 1500, "rewritten"),
    ("interrupted_vqzs_vqzr", "vqzs>vqzr", None, {}, "prefix", 2000, "resumed"),
    ("older_longer_vqzs_vqzr", "vqzs>vqzr", None, {}, "other", 9000, "rewritten"),
    ("older_shorter_sz_r_vqzr", "sz>vqzr", "sz -q -r", {}, "other", 1500, "rewritten"),
    ("interrupted_sz_r_vqzr", "sz>vqzr", "sz -q -r", {}, "prefix", 3000, "resumed"),
    ("older_shorter_sz_r_vqzr_relay", "sz~vqzr", "sz -q -r", {}, "other", 1500, "rewritten"),
    ("interrupted_vqzs_vqzr_relay", "vqzs~vqzr", None, {}, "prefix", 2000, "resumed"),
    ("older_shorter_vqzs_rz_off", "vqzs>rz", "rz -q", {"VQ_ZRESUME": "off"}, "other", 1500,
     "kept"),
    ("older_shorter_vqzs_rz_y_off", "vqzs>rz", "rz -q -y", {"VQ_ZRESUME": "off"}, "other",
     1500, "rewritten"),
    ("older_shorter_vqzs_rz_y_off_relay", "vqzs~rz", "rz -q -y", {"VQ_ZRESUME": "off"},
     "other", 1500, "rewritten"),
    # Offered crash recovery, rz writes over its copy from 0 and leaves it longer.
    ("older_longer_vqzs_rz_y_off", "vqzs>rz", "rz -q -y", {"VQ_ZRESUME": "off"}, "other", 9000,
     "rewritten"),
]


def resume_case(name, pair, peer, settings, copy, length, outcome):
    def run(c):
        content = data(5000, 20)
        old = content[:length] if copy == "prefix" else data(length, 21)
        write(os.path.join(c.send, "x.bin"), content)
        write(os.path.join(c.recv, "x.bin"), old, mtime=1600000000)
        tx, rx = c.transfer(pair, ["x.bin"], peer, **settings)
        c.check(tx.rc == 0 and rx.rc == 0, "both exit 0")
        got = read(os.path.join(c.recv, "x.bin"))
        c.check(got == (old if outcome == "kept" else content), "the file is " + outcome)
        restarted = any("restart" in l for l in rx.lines())
        c.check(pair == "vqzs>rz" or restarted == (outcome == "resumed"),
                "resumed only from a verified prefix")
        if outcome == "kept":
            c.check(any(l.startswith("Skipped by the receiver: x.bin") for l in tx.lines()),
                    "vqzs says the receiver skipped it")
    run.__name__ = name
    case("resume")(run)


for row in RESUME:
    resume_case(*row)


# ---- times ----

# Modification times on the line are seconds since 1970 UTC: the same instant arrives whatever
# the zones of the two sides; before 1980 it becomes 1980-01-01 00:00 in the zone that clamps
# it (the receiver for sz's times, the sender for vqzs's, which clamps before sending).
TIMES = [
    # name, pair, sender's zone, receiver's zone, [(mtime, expected mtime), ...]
    ("before_1980_sz_vqzr", "sz>vqzr", "UTC", "UTC",
     [(0, T_1980_UTC), (157766400, T_1980_UTC)]),
    ("before_1980_sz_vqzr_new_york", "sz>vqzr", NEW_YORK, NEW_YORK, [(0, T_1980_NY)]),
    ("new_york_sz_vqzr", "sz>vqzr", NEW_YORK, NEW_YORK,
     [(1700000000, 1700000000), (1690000000, 1690000000)]),
    ("new_york_vqzs_rz", "vqzs>rz", NEW_YORK, NEW_YORK,
     [(1700000000, 1700000000), (1690000000, 1690000000)]),
    ("new_york_vqzs_rz_relay", "vqzs~rz", NEW_YORK, NEW_YORK, [(1700000000, 1700000000)]),
    ("utc_to_new_york_sz_vqzr_relay", "sz~vqzr", "UTC", NEW_YORK, [(1690000000, 1690000000)]),
    ("new_york_to_utc_vqzs_vqzr", "vqzs>vqzr", NEW_YORK, "UTC",
     [(1700000000, 1700000000), (0, T_1980_NY)]),
    ("utc_to_new_york_vqzs_vqzr", "vqzs>vqzr", "UTC", NEW_YORK, [(1700000000, 1700000000)]),
    ("new_york_sb_yrecv", "sb>yrecv", NEW_YORK, NEW_YORK, [(1700000000, 1700000000)]),
]


def times_case(name, pair, send_tz, recv_tz, stamps):
    def run(c):
        names = []
        for i, (mtime, _) in enumerate(stamps):
            names.append("t%d.bin" % i)
            write(os.path.join(c.send, names[-1]), data(1000, 40 + i), mtime=mtime)
        tx, rx = c.transfer(pair, names, send_tz=send_tz, recv_tz=recv_tz)
        c.check(tx.rc == 0 and rx.rc == 0, "both exit 0")
        got = [c.mtime(n) for n in names]
        c.check(got == [want for _, want in stamps], "times %s" % got)
    run.__name__ = name
    case("times")(run)


for row in TIMES:
    times_case(*row)


# ---- exit status ----

CANCEL = "printf '\\030\\030\\030\\030\\030\\030\\030\\030\\030\\030\\010\\010\\010'; sleep 2"


@case("status")
def cancelled_at_once_vqzr(c):
    rx = c.finish("vqzr", c.start(ARGS.vqzr, ["-b", "115200"], c.recv,
                                  c.env(VQ_COM1="exec:" + CANCEL)))
    c.pair = "canceller > vqzr"
    c.check(rx.rc == 1, "vqzr exits 1")


@case("status")
def cancelled_at_once_vqzs(c):
    write(os.path.join(c.send, "a.dat"), data(100, 50))
    tx = c.finish("vqzs", c.start(ARGS.vqzs, ["a.dat", "-b", "115200"], c.send,
                                  c.env(VQ_COM1="exec:" + CANCEL)))
    c.pair = "vqzs > canceller"
    c.check(tx.rc == 1, "vqzs exits 1")


# Files named to vqzs that it does not send: each gets a line saying why, the rest of the batch
# goes, and vqzs exits 1 (vqzr, which received everything offered, 0).
def sparse_2gib(path):
    with open(path, "wb") as f:
        f.truncate(2 ** 31)


LEFT_OUT = [
    # name, files made in send/ (name: size or a maker), arguments, the lines expected
    ("missing_file_vqzs", {}, ["missing.dat"],
     ["Not sent: missing.dat (No such file or directory)"]),
    ("missing_file_vqzs_relay", {}, ["missing.dat"],
     ["Not sent: missing.dat (No such file or directory)"], "vqzs~vqzr"),
    ("fifo_named_to_vqzs", {"pipe": os.mkfifo}, ["pipe"], ["Not sent: pipe (not a regular file)"]),
    ("two_gib_vqzs", {"big.bin": sparse_2gib}, ["*.bin"], ["Not sent: big.bin (2 GiB or larger)"]),
    ("same_name_twice_vqzs", {"d1/x.txt": 700, "d2/x.txt": 700}, ["d1/x.txt", "d2/x.txt"],
     ["Not sent: d2/x.txt (another file of this batch has that name)"]),
    ("more_than_32_vqzs", {"f%02d.dat" % i: 20 for i in range(33)}, ["f*.dat"],
     ["(more than 32 files)"] * 2),
]


def left_out_case(name, files, args, lines, pair="vqzs>vqzr"):
    def run(c):
        for i, (f, how) in enumerate(sorted(files.items())):
            path = os.path.join(c.send, f)
            if callable(how):
                how(path)
            else:
                write(path, data(how, 50 + i))
        write(os.path.join(c.send, "a.dat"), data(100, 49))
        tx, rx = c.transfer(pair, ["a.dat"] + args)
        c.check(tx.rc == 1 and rx.rc == 0, "vqzs exits 1, vqzr 0")
        said = [l for l in tx.lines() if l.startswith("Not sent")]
        c.check(len(said) == len(lines) and all(w in l for w, l in zip(lines, said)),
                "vqzs says why: %s" % said)
        c.check(c.same("a.dat"), "the other files arrive")
    run.__name__ = name
    case("status")(run)


for row in LEFT_OUT:
    left_out_case(*row)


# ---- special files ----

# A FIFO in the receive directory under the incoming name: refused at once (opening it would
# wait for a writer for good), the batch goes on, the receiver exits 1.
def fifo_case(pair):
    def run(c):
        write(os.path.join(c.send, "pipe.dat"), data(3000, 70))
        write(os.path.join(c.send, "b.dat"), data(3000, 71))
        os.mkfifo(os.path.join(c.recv, "pipe.dat"))
        tx, rx = c.transfer(pair, ["pipe.dat", "b.dat"])
        c.check(rx.rc == 1, "the receiver exits 1 (refused)")
        c.check(c.same("b.dat"), "the batch goes on")
        c.check(pair == "sb>yrecv" or
                any(l.startswith("Not received: pipe.dat (not a regular file)")
                    for l in rx.lines()), "the receiver says why")
    run.__name__ = "fifo_in_receive_directory_" + pair.replace(">", "_").replace("~", "_relay_")
    case("special")(run)


for pair in ("vqzs>vqzr", "sz>vqzr", "sb>yrecv", "sz~vqzr"):
    fifo_case(pair)


@case("special")
def fifo_for_xmodem(c):
    write(os.path.join(c.send, "x.dat"), data(100000, 75))
    os.mkfifo(os.path.join(c.recv, "pipe"))
    rx = c.vqxfer(["xrecv", "pipe"], c.peer(c.send, "sx -q x.dat"), c.recv)
    c.pair = "sx > vqxfer xrecv"
    c.peer_side("sx")
    c.check(rx.rc == 1, "vqxfer xrecv exits 1")
    c.check("status 19 " in rx.out, "the file cannot be created (status 19)")


# ---- the table ----

def summary(cases):
    log("\n| case | pair | sender | receiver | files in recv/ |")
    log("|---|---|---|---|---|")
    for c, _ in cases:
        sides = []
        for s in c.sides:
            lines = s.lines()
            if len(lines) > 4:
                lines = lines[:3] + ["... %d more" % (len(lines) - 3)]
            sides.append("%s exit %s%s" % (s.who, s.rc, "".join("; " + l for l in lines)))
        files = ", ".join("%s %s" % (n[:24] + ("..%d" % len(n) if len(n) > 24 else ""),
                                     "/".join(str(v) for v in info))
                          for n, info in c.received().items())
        while len(sides) < 2:
            sides.append("")
        log("| %s | %s | %s | %s | %s |" % (c.name, c.pair, " <br> ".join(sides[:-1]),
                                           sides[-1], files or "-"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--vqzs", required=True)
    parser.add_argument("--vqzr", required=True)
    parser.add_argument("--vqxfer", required=True)
    parser.add_argument("--group", required=True)
    ARGS = parser.parse_args()
    for key in ("vqzs", "vqzr", "vqxfer"):
        setattr(ARGS, key, os.path.abspath(getattr(ARGS, key)))
    if not lrzsz():
        log("lrzsz is not installed: skipped")
        return 77
    groups = sorted(GROUPS) if ARGS.group == "all" else [ARGS.group]
    work = tempfile.mkdtemp(prefix="vq-files-")
    os.environ["XDG_RUNTIME_DIR"] = work  # the cables' sockets
    done = []
    for g in groups:
        for function in GROUPS[g]:
            c = Case(work, function.__name__)
            try:
                function(c)
            except Exception as e:  # a case that breaks is a failed case, the others still run
                c.check(False, "raised %r" % e)
            done.append((c, g))
            for ok, what in c.checks:
                log("%s: %s: %s" % ("ok" if ok else "FAIL", c.name, what))
    summary(done)
    failed = [c.name for c, _ in done if not all(ok for ok, _ in c.checks)]
    if failed:
        log("failed: " + " ".join(failed))
        log("work directory kept: " + work)
        return 1
    if not os.environ.get("VQ_KEEP"):
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
