#!/usr/bin/env python3
"""XMODEM, 1K XMODEM and YMODEM between vqxfer and lrzsz (sx/rx/sb/rb as black-box peers)
over exec: lines, optionally through a noise: line.

Each case runs both directions. A clean line must give identical files (XMODEM: up to the
128-byte padding; YMODEM: names, lengths and modification times too). A noisy line must give
identical files or a failure that the receiving side reports; a receiver that reports success
with different data is a silent corruption and fails the test.

Exit status: 0 passed, 1 failed, 77 skipped (lrzsz not installed).
"""
import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
TIMEOUT = 240
# Each lost handshake byte costs a peer time-out of several seconds: few seeds, small files.
NOISE_SEEDS = (23,)


def log(*args):
    print(*args, flush=True)


class Failure(Exception):
    pass


def make_data(size, seed):
    return random.Random(seed).randbytes(size)


def write(path, data, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def padded_equal(got, data):
    """XMODEM keeps the 0x1A padding of the last block (lrzsz may strip it)."""
    if got == data:
        return True
    return (len(got) % 128 == 0 and got[:len(data)] == data
            and got[len(data):] == b"\x1a" * (len(got) - len(data)))


def peer_command(directory, command):
    # The peer's exit status goes to a file: the line only shows us its bytes.
    return "exec:cd %s && %s; echo $? > peer.rc" % (shlex.quote(directory), command)


def run(vqxfer, args, line, cwd, noise_seed=None):
    env = dict(os.environ)
    if noise_seed is not None:
        line = "noise:seed=%d,flip=1e-4,drop=1e-4,%s" % (noise_seed, line)
    env.update({"VQ_COM1": line, "VQ_PACE": "fast", "TZ": "UTC"})
    cmd = [vqxfer, "-b", "115200", "-d"] + args
    try:
        proc = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure("vqxfer %s timed out" % " ".join(args))
    err = proc.stderr.decode(errors="replace")
    statuses = [l for l in err.splitlines() if l.startswith("status ")]
    other = [l for l in err.splitlines() if not l.startswith("status ")]
    if other:
        log("   stderr:", " | ".join(other[-5:]))
    return proc.returncode, statuses


def peer_rc(directory):
    try:
        return int(read(os.path.join(directory, "peer.rc")).strip() or b"-1")
    except (OSError, ValueError):
        return -1


class Case:
    def __init__(self, vqxfer, work, noise_seed=None):
        self.vqxfer = vqxfer
        self.work = work
        self.noise = noise_seed
        self.n = 0

    def dirs(self):
        self.n += 1
        base = os.path.join(self.work, "run%d" % self.n)
        ours, theirs = os.path.join(base, "vq"), os.path.join(base, "peer")
        os.makedirs(ours)
        os.makedirs(theirs)
        return ours, theirs

    def check(self, what, ok_ours, ok_theirs, same):
        """Receiver success must mean identical data; on a clean line both must succeed."""
        log("  %-44s vqxfer=%s peer=%s identical=%s" % (what, ok_ours, ok_theirs, same))
        if self.noise is None:
            if not (ok_ours and ok_theirs and same):
                raise Failure(what)
        return same

    # XMODEM from vqxfer to rx, and from sx to vqxfer.
    def xmodem(self, send_cmd, rx_opts, sx_opts, recv_cmd, vq_opts=()):
        data = make_data(5000 if self.noise is None else 12000, 5 + self.n)
        ours, theirs = self.dirs()
        write(os.path.join(ours, "data.bin"), data)
        rc, _ = run(self.vqxfer, list(vq_opts) + [send_cmd, "data.bin"],
                    peer_command(theirs, "rx -q %s recv.bin" % rx_opts), ours, self.noise)
        got = read(os.path.join(theirs, "recv.bin")) if os.path.exists(
            os.path.join(theirs, "recv.bin")) else b""
        same = padded_equal(got, data)
        if peer_rc(theirs) == 0 and not same:
            raise Failure("rx reported success with different data")
        self.check("%s -> rx %s" % (send_cmd, rx_opts), rc == 0, peer_rc(theirs) == 0, same)

        ours, theirs = self.dirs()
        write(os.path.join(theirs, "data.bin"), data)
        rc, _ = run(self.vqxfer, list(vq_opts) + [recv_cmd, "got.bin"],
                    peer_command(theirs, "sx -q %s data.bin" % sx_opts), ours, self.noise)
        got = read(os.path.join(ours, "got.bin")) if os.path.exists(
            os.path.join(ours, "got.bin")) else b""
        same = padded_equal(got, data) and len(got) % 128 == 0
        if rc == 0 and not same:
            raise Failure("vqxfer %s reported success with different data" % recv_cmd)
        self.check("sx %s -> %s" % (sx_opts, recv_cmd), rc == 0, peer_rc(theirs) == 0, same)

    def ymodem(self):
        big = 1 << 20 if self.noise is None else 8000
        files = {"alpha.txt": (make_data(3000, 1), 1700000000),
                 "empty": (b"", 1600000000),
                 "big.bin": (make_data(big, 2), 1500000000)}
        names = sorted(files)

        def compare(directory):
            same = True
            for name in names:
                path = os.path.join(directory, name)
                data, mtime = files[name]
                if not os.path.exists(path) or read(path) != data:
                    same = False
                elif int(os.stat(path).st_mtime) != mtime:
                    log("   mtime of %s: %d, sent %d" % (name, int(os.stat(path).st_mtime), mtime))
                    same = False
            return same

        # sb -> vqxfer yrecv
        ours, theirs = self.dirs()
        for name in names:
            write(os.path.join(theirs, name), *files[name])
        os.makedirs(os.path.join(ours, "in"))
        rc, statuses = run(self.vqxfer, ["yrecv", "in"],
                           peer_command(theirs, "sb -q " + " ".join(names)), ours, self.noise)
        same = compare(os.path.join(ours, "in"))
        if rc == 0 and not same:
            raise Failure("vqxfer yrecv reported success with different files")
        self.check("sb -> yrecv", rc == 0, peer_rc(theirs) == 0, same)

        # vqxfer ysend -> rb
        ours, theirs = self.dirs()
        for name in names:
            write(os.path.join(ours, name), *files[name])
        rc, statuses = run(self.vqxfer, ["ysend"] + names,
                           peer_command(theirs, "rb -q"), ours, self.noise)
        same = compare(theirs)
        if peer_rc(theirs) == 0 and not same:
            raise Failure("rb reported success with different files")
        self.check("ysend -> rb", rc == 0, peer_rc(theirs) == 0, same)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vqxfer", required=True)
    ap.add_argument("--case", required=True,
                    choices=["xmodem-crc", "xmodem-checksum", "xmodem-1k", "ymodem",
                             "xmodem-noise", "ymodem-noise"])
    args = ap.parse_args()
    missing = [p for p in ("sx", "rx", "sb", "rb") if shutil.which(p) is None]
    if missing:
        log("lrzsz is not installed (missing %s): skipped" % ", ".join(missing))
        return SKIP
    vqxfer = os.path.abspath(args.vqxfer)
    work = tempfile.mkdtemp(prefix="vq-lrzsz-%s-" % args.case)
    try:
        log(args.case)
        if args.case == "xmodem-crc":
            Case(vqxfer, work).xmodem("xsend", "-c", "", "xrecv")
        elif args.case == "xmodem-checksum":
            Case(vqxfer, work).xmodem("xsend", "", "", "xrecv", vq_opts=["-k"])
        elif args.case == "xmodem-1k":
            Case(vqxfer, work).xmodem("x1ksend", "-c", "-k", "x1krecv")
        elif args.case == "ymodem":
            Case(vqxfer, work).ymodem()
        else:
            for seed in NOISE_SEEDS:
                log(" noise seed %d" % seed)
                c = Case(vqxfer, os.path.join(work, "seed%d" % seed), seed)
                if args.case == "xmodem-noise":
                    c.xmodem("x1ksend", "-c", "-k", "x1krecv")
                    c.xmodem("xsend", "-c", "", "xrecv")
                else:
                    c.ymodem()
        log("passed")
        return 0
    except Failure as e:
        log("FAILED:", e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
