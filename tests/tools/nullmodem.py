#!/usr/bin/env python3
"""nullmodem.py - a paced null-modem cable between two pseudo-terminals, for end-to-end tests.

    nullmodem.py [OPTIONS]                   prints "A /dev/pts/N" and "B /dev/pts/M" (one line
                                             each, flushed), then relays until SIGTERM/SIGINT
    nullmodem.py [OPTIONS] --a CMD --b CMD   runs CMD of each side with $NULLMODEM_TTY set to
                                             that side's pty, relays until both have ended

    # vqzs on side A as a user with a USB adapter would run it, lrzsz rz on side B:
    nullmodem.py --baud 115200 \\
        --a 'VQ_COM1=$NULLMODEM_TTY vqzs big.bin -b 115200 >vqzs.log' \\
        --b 'cd in && exec rz <$NULLMODEM_TTY >$NULLMODEM_TTY 2>rz.log'

Each side is a pty whose slave a program opens as it would open a serial device. The relay
behaves like a cable between two UARTs, not like an exec: line:
  - paced: each direction carries at most BAUD/10 bytes a second (8N1), from a token bucket that
    holds 10 ms of line at most, so the long-run rate is exact;
  - a bounded queue in each direction (--queue bytes, a few KiB like a serial driver's buffer):
    once that much of a program's output waits for the line, the program is stopped (tcflow on
    its pty) until half of it has gone, so it runs ahead of the line by at most the queue and
    the one write it was in; bytes that the reading side leaves unread until its pty buffer is
    full are lost (an overrun). A program that writes in bursts faster than the relay can stop
    it (sz: a subpacket a write, many writes in a millisecond) gets as far ahead as the pty's
    own buffer lets it: 8 KiB with --queue 1024 for a writer of 256-byte writes here, and up
    to 19-21 KiB of sz's data crossed the line after a damaged subpacket before sz's answer
    (scripts/relay_errors.py), where a serial driver holds some 4 KiB;
  - no hang-up, ever: the relay holds each slave open itself, so a program that ends leaves the
    other side exactly as a real cable would (no EOF, no EIO, no SIGHUP); another program may
    open the side afterwards;
  - one thing it cannot make like a cable: a program that ends with tcdrain and tcflush on its
    tty (lrzsz's sz and rz do) can lose its last bytes (sz's "OO"), since on a pty tcdrain does
    not wait and the flush discards what the kernel has not yet handed to the relay; the peer
    then waits for its own time-out (rz 30 s, vqzr 3 s). A serial port loses nothing there;
  - optional faults from a seed, the same faults for the same seed and bytes: --flip P (one bit
    of a byte inverted), --drop P (a byte lost), each a probability per byte; --cut N (the line
    goes dead, silently, after N bytes); --dir both|ab|ba chooses the directions that suffer
    (ab: from side A to side B);
  - --log FILE: a transcript of what the line carried, one line per piece: seconds since the
    start, direction ("a->b"), the bytes in hex (after the faults).

On its end it prints on standard error, per direction (bytes the program wrote, faults, bytes
lost, the most that waited for the line at one time) and per command (status, when it ended):
    nullmodem: a->b 1048576 bytes, 105 flips, 0 drops, 0 overruns, at most 4351 held
    nullmodem: b->a 4242 bytes, 0 flips, 0 drops, 0 overruns, at most 21 held
    nullmodem: cut after 600000 bytes                         (only when a cut happened)
    nullmodem: a exit 0 after 93.210 s                        (command mode)
Exit status: path mode 0; command mode 0 when every command exited 0, 124 when --timeout ended
them, else 1. The relay also ends when its parent process goes away.
"""
import argparse
import fcntl
import math
import os
import random
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

BUCKET_SECONDS = 0.010  # the most line time a direction may save up while the relay is late
TICK_SECONDS = 0.001  # wake-up while bytes wait for the line
# Bytes a program may leave unread in its pty before the line's further bytes to it are lost
# (the pty's own input buffer).
PTY_INPUT_LIMIT = 4000


def pending(fd):
    """Bytes waiting to be read from a pty descriptor."""
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
    except OSError:
        return 0


def make_raw(fd):
    """A raw 8-bit slave: nothing interpreted, nothing added (IEXTEN off too, or 0x0F and 0x16
    would be swallowed)."""
    attrs = termios.tcgetattr(fd)
    attrs[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
                  | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY
                  | termios.INPCK)
    attrs[1] &= ~termios.OPOST
    attrs[2] &= ~(termios.CSIZE | termios.PARENB)
    attrs[2] |= termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Side:
    def __init__(self, name):
        self.name = name
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        make_raw(slave)
        self.slave = slave  # held open for the whole run: the relay never hangs up
        self.stopped = False

    def hold(self, stop):
        """Stops or starts the output of the program on this side (as a full UART would)."""
        try:
            termios.tcflow(self.slave, termios.TCOOFF if stop else termios.TCOON)
            self.stopped = stop
        except termios.error:
            pass


class Faults:
    """Where the faults fall in one direction's byte stream: gaps drawn from a geometric law,
    so the n-th byte's fate depends only on the seed and n, not on how the bytes were read."""

    def __init__(self, seed, flip, drop):
        self.rng = random.Random(seed)
        self.flip, self.drop = flip, drop
        self.next_flip = self.gap(flip)
        self.next_drop = self.gap(drop)

    def gap(self, p, start=0):
        if p <= 0:
            return math.inf
        if p >= 1:
            return start
        u = 1.0 - self.rng.random()  # (0, 1]
        return start + int(math.log(u) / math.log1p(-p))

    def apply(self, data, first, counts):
        """Flips and drops in `data`, whose first byte is number `first` of the stream."""
        end = first + len(data)
        if self.next_flip >= end and self.next_drop >= end:
            return data
        out = bytearray(data)
        while self.next_flip < end:
            out[self.next_flip - first] ^= 1 << self.rng.randrange(8)
            counts["flips"] += 1
            self.next_flip = self.gap(self.flip, self.next_flip + 1)
        dropped = []
        while self.next_drop < end:
            dropped.append(self.next_drop - first)
            counts["drops"] += 1
            self.next_drop = self.gap(self.drop, self.next_drop + 1)
        for i in reversed(dropped):
            del out[i]
        return out


class Direction:
    """One direction of the cable. A thread of its own waits in a read of the source pty, so
    bytes are taken from the kernel as soon as it passes them on."""

    def __init__(self, relay, src, dst, faults):
        args = relay.args
        self.relay, self.src, self.dst = relay, src, dst
        self.name = "%s->%s" % (src.name, dst.name)
        self.rate = args.baud / 10.0
        self.bucket = max(16.0, self.rate * BUCKET_SECONDS)
        self.limit = args.queue
        self.queue = bytearray()
        self.credit = 0.0
        self.faults = faults
        self.counts = {"bytes": 0, "flips": 0, "drops": 0, "overruns": 0, "most": 0}
        threading.Thread(target=self.read_loop, daemon=True).start()

    def room(self):
        return self.limit - len(self.queue)

    def held(self):
        """Bytes the source program has written that the line has not carried: the queue and
        what its pty holds that the relay has not read yet."""
        return len(self.queue) + pending(self.src.master)

    def read_loop(self):
        lock = self.relay.lock
        while True:
            with lock:
                while self.room() <= 0:
                    lock.wait()
                room = self.room()
            try:
                data = os.read(self.src.master, room)
            except OSError:  # cannot happen while the slave is held
                return
            with lock:
                first = self.counts["bytes"]
                self.counts["bytes"] += len(data)
                if self.faults is not None:
                    data = self.relay.cut_filter(data)
                    data = self.faults.apply(data, first, self.counts)
                self.queue += data
                self.regulate()
                lock.notify_all()

    def regulate(self):
        """Stops the source program while the line holds a full queue of its bytes; starts it
        again at half. Stopping again while stopped is meant: an XON that the program's own
        line discipline obeyed may have started it."""
        held = self.held()
        self.counts["most"] = max(self.counts["most"], held)
        if held >= self.limit:
            self.src.hold(True)
        elif self.src.stopped and held <= self.limit // 2:
            self.src.hold(False)

    def send(self, elapsed):
        """Moves what the line has carried in `elapsed` seconds to the far pty (lock held)."""
        self.credit = min(self.bucket, self.credit + elapsed * self.rate)
        n = min(int(self.credit), len(self.queue))
        if n == 0:
            return
        chunk = bytes(self.queue[:n])
        del self.queue[:n]
        self.credit -= n
        self.regulate()
        self.relay.lock.notify_all()
        if self.relay.log is not None:
            self.relay.log.write("%.6f %s %s\n" % (time.monotonic() - self.relay.t0, self.name,
                                                    chunk.hex()))
        # A far program that leaves this much unread is not reading: what comes now is lost,
        # as in a UART nobody serves (and the write could not block the relay).
        if pending(self.dst.slave) + n > PTY_INPUT_LIMIT:
            self.counts["overruns"] += n
            return
        try:
            written = os.write(self.dst.master, chunk)
        except OSError:
            written = 0
        self.counts["overruns"] += n - written


class Relay:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Condition()
        self.a, self.b = Side("a"), Side("b")
        seed = args.seed
        any_fault = args.flip > 0 or args.drop > 0 or args.cut > 0

        def faults(which, n):
            if not any_fault or args.dir not in ("both", which):
                return None
            return Faults(seed * 2 + n, args.flip, args.drop)

        self.log = open(args.log, "w") if args.log else None
        self.t0 = time.monotonic()
        self.faulted_bytes = 0
        self.cut_at = None
        self.running = True
        self.dirs = [Direction(self, self.a, self.b, faults("ab", 0)),
                     Direction(self, self.b, self.a, faults("ba", 1))]

    def cut_filter(self, data):
        """Counts the bytes of the directions that suffer; after --cut of them, none pass."""
        if self.args.cut <= 0:
            return data
        if self.cut_at is not None:
            return b""
        keep = self.args.cut - self.faulted_bytes
        self.faulted_bytes += len(data)
        if len(data) < keep:
            return data
        self.cut_at = self.args.cut
        return data[:keep]

    def step(self, last):
        """One pass of the line: waits for bytes (a tick while some wait for the line), then
        sends what the line carried since `last`. Returns the time of this pass."""
        with self.lock:
            if any(d.queue for d in self.dirs):
                waiting = True
            else:
                self.lock.wait(0.2)
                waiting = False
        if waiting:
            time.sleep(TICK_SECONDS)
        now = time.monotonic()
        with self.lock:
            for d in self.dirs:
                d.send(now - last)
        return now

    def close(self):
        for side in (self.a, self.b):
            if side.stopped:
                side.hold(False)

    def summary(self):
        lines = []
        for d in self.dirs:
            c = d.counts
            lines.append("nullmodem: %s %d bytes, %d flips, %d drops, %d overruns, at most %d held"
                         % (d.name, c["bytes"], c["flips"], c["drops"], c["overruns"], c["most"]))
        if self.cut_at is not None:
            lines.append("nullmodem: cut after %d bytes" % self.cut_at)
        return lines


def parse_args(argv):
    ap = argparse.ArgumentParser(description="paced null-modem cable between two ptys")
    ap.add_argument("--baud", type=int, default=115200, help="line rate, 8N1 (default 115200)")
    ap.add_argument("--queue", type=int, default=4096,
                    help="bytes held per direction before the writer is stopped (default 4096)")
    ap.add_argument("--seed", type=int, default=1, help="fault generator seed (default 1)")
    ap.add_argument("--flip", type=float, default=0.0, help="probability per byte of a bit flip")
    ap.add_argument("--drop", type=float, default=0.0, help="probability per byte of its loss")
    ap.add_argument("--cut", type=int, default=0, help="the line goes dead after N bytes")
    ap.add_argument("--dir", choices=("both", "ab", "ba"), default="both",
                    help="directions that suffer the faults (default both)")
    ap.add_argument("--a", dest="cmd_a", help="command for side A ($NULLMODEM_TTY is its pty)")
    ap.add_argument("--b", dest="cmd_b", help="command for side B ($NULLMODEM_TTY is its pty)")
    ap.add_argument("--log", help="file for a transcript: one line per piece carried, "
                    "SECONDS DIRECTION HEX")
    ap.add_argument("--timeout", type=float, default=0,
                    help="seconds after which the commands (or the relay) are ended")
    args = ap.parse_args(argv)
    if args.baud < 50 or args.queue < 16:
        ap.error("--baud must be at least 50 and --queue at least 16")
    return args


def start(cmd, side):
    env = dict(os.environ, NULLMODEM_TTY=side.path)
    return subprocess.Popen(["/bin/sh", "-c", cmd], env=env, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def end_group(proc):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, sig)
        except OSError:
            pass
        try:
            proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            pass


def main(argv):
    args = parse_args(argv)
    relay = Relay(args)

    def stop(signum, frame):
        relay.running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    parent = os.getppid()
    t0 = time.monotonic()
    procs = []
    if args.cmd_a is None and args.cmd_b is None:
        sys.stdout.write("A %s\nB %s\n" % (relay.a.path, relay.b.path))
        sys.stdout.flush()
    else:
        for cmd, side in ((args.cmd_a, relay.a), (args.cmd_b, relay.b)):
            if cmd is not None:
                procs.append([side.name, start(cmd, side), None])
    status = 0
    timed_out = False
    last = time.monotonic()
    checked = last
    while relay.running:
        last = relay.step(last)
        if last - checked < 0.02:
            continue
        checked = last
        if os.getppid() != parent:
            break
        if procs:
            for entry in procs:
                if entry[2] is None and entry[1].poll() is not None:
                    entry[2] = last - t0
            if all(entry[2] is not None for entry in procs):
                break
        if args.timeout > 0 and last - t0 > args.timeout:
            timed_out = True
            break
    relay.close()
    if relay.log is not None:
        relay.log.close()
    for entry in procs:
        if entry[1].poll() is None:
            end_group(entry[1])
            entry[2] = time.monotonic() - t0
    lines = relay.summary()
    for name, proc, ended in procs:
        lines.append("nullmodem: %s exit %d after %.3f s" % (name, proc.returncode, ended))
        if proc.returncode != 0:
            status = 1
    if timed_out:
        lines.append("nullmodem: ended after --timeout %g s" % args.timeout)
        status = 124 if procs else 0
    sys.stderr.write("\n".join(lines) + "\n")
    sys.stderr.flush()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
