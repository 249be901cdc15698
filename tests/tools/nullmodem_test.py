#!/usr/bin/env python3
"""Self-test of the paced null-modem relay (nullmodem.py): bytes both ways unchanged, the line
rate never exceeded, the writer held to the queue, no hang-up when a side leaves, faults that
depend only on the seed, the command mode's statuses and report, and a transcript that shows
what an error cost (scripts/relay_errors.py).

    nullmodem_test.py            (python3 -m unittest style output; exit 0 when all pass)
"""
import os
import select
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "nullmodem.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import relay_errors  # noqa: E402


class Relay:
    """nullmodem.py in path mode, its two sides opened raw and non-blocking by the test."""

    def __init__(self, *options):
        self.proc = subprocess.Popen([sys.executable, RELAY] + list(options),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.paths = {}
        for _ in range(2):
            name, path = self.proc.stdout.readline().split()
            self.paths[name] = path
        self.fds = {}

    def open(self, name):
        fd = os.open(self.paths[name], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        attrs = termios.tcgetattr(fd)
        self.fds[name] = fd
        return fd, attrs

    def close(self, name):
        os.close(self.fds.pop(name))

    def stop(self):
        for fd in self.fds.values():
            os.close(fd)
        self.fds = {}
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=10)
        return err


def read_for(fd, count, limit_s, quiet_s=None):
    """Reads until `count` bytes came, `limit_s` seconds passed or (with `quiet_s`) nothing came
    for that long; returns the bytes and the time the last of them came."""
    got = bytearray()
    end = time.monotonic() + limit_s
    last = time.monotonic()
    while len(got) < count and time.monotonic() < end:
        if quiet_s is not None and time.monotonic() - last > quiet_s:
            break
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            got += chunk
            last = time.monotonic()
    return bytes(got), last


def write_all(fd, data, limit_s=10):
    end = time.monotonic() + limit_s
    view = memoryview(data)
    while view and time.monotonic() < end:
        select.select([], [fd], [], 0.05)
        try:
            n = os.write(fd, view[:256])
        except BlockingIOError:
            continue
        view = view[n:]
    return len(data) - len(view)


def pattern(n, salt):
    return bytes((i * 7 + salt + (i >> 8)) & 0xFF for i in range(n))


ZCRCE, ZCRCG = 0x68, 0x69


def zdle(data):
    """ZMODEM's escaping of data: ZDLE, XON, XOFF, DLE and their 8th-bit forms."""
    out = bytearray()
    for c in data:
        if c & 0x7F in (0x10, 0x11, 0x13, 0x18):
            out += bytes((0x18, c ^ 0x40))
        else:
            out.append(c)
    return bytes(out)


def zbody(htype, pos):
    body = bytes([htype]) + pos.to_bytes(4, "little")
    return body + relay_errors.crc16(body).to_bytes(2, "big")


def zbin(htype, pos):
    return b"*\x18A" + zdle(zbody(htype, pos))


def zhex(htype, pos):
    return b"**\x18B" + zbody(htype, pos).hex().encode() + b"\r\n\x11"


def zsub(data, end):
    return zdle(data) + bytes((0x18, end)) + zdle(
        relay_errors.crc16(data + bytes([end])).to_bytes(2, "big"))


class NullModemTest(unittest.TestCase):
    def test_every_byte_value_both_ways(self):
        log = tempfile.NamedTemporaryFile(suffix=".log", delete=False).name
        relay = Relay("--baud", "1000000", "--log", log)
        a, _ = relay.open("A")
        b, _ = relay.open("B")
        ab = bytes(range(256)) * 8  # 0x03, 0x0F, 0x11, 0x13, 0x16, CR, 0x7F, 0xFF among them
        ba = pattern(2048, 3)
        self.assertEqual(write_all(a, ab), len(ab))
        self.assertEqual(write_all(b, ba), len(ba))
        got_b, _ = read_for(b, len(ab), 5)
        got_a, _ = read_for(a, len(ba), 5)
        err = relay.stop()
        self.assertEqual(got_b, ab)
        self.assertEqual(got_a, ba)
        self.assertIn("nullmodem: a->b 2048 bytes, 0 flips, 0 drops, 0 overruns,", err)
        carried = {"a->b": b"", "b->a": b""}  # the transcript holds what went each way
        with open(log) as f:
            for line in f:
                _, direction, data = line.split()
                carried[direction] += bytes.fromhex(data)
        os.unlink(log)
        self.assertEqual(carried, {"a->b": ab, "b->a": ba})

    def test_never_faster_than_the_line(self):
        # 19200 bit/s 8N1: 1920 bytes a second; the bucket lets at most 10 ms go early.
        relay = Relay("--baud", "19200")
        a, _ = relay.open("A")
        b, _ = relay.open("B")
        data = pattern(1920, 1)
        start = time.monotonic()
        write_all(a, data)
        got, last = read_for(b, len(data), 10)
        relay.stop()
        self.assertEqual(got, data)
        self.assertGreaterEqual(last - start, (len(data) - 20) / 1920.0)

    def test_writer_held_to_the_queue(self):
        # Nobody reads side B. Side A writes 256 bytes every 2 ms (50 times the line rate) for
        # 0.6 s: it gets no further than what the line carried, the queue and the write it
        # was in.
        relay = Relay("--baud", "9600", "--queue", "1024")
        a, _ = relay.open("A")
        relay.open("B")
        written = 0
        start = time.monotonic()
        while time.monotonic() - start < 0.6:
            try:
                written += os.write(a, b"x" * 256)
            except BlockingIOError:
                pass
            time.sleep(0.002)
        elapsed = time.monotonic() - start
        err = relay.stop()
        self.assertGreater(written, 1024)
        self.assertLessEqual(written, 960 * elapsed + 20 + 1024 + 256)
        self.assertRegex(err, r"a->b \d+ bytes, 0 flips, 0 drops, 0 overruns, at most 1[0-9]{3} held")

    def test_transcript_shows_the_cost_of_an_error(self):
        # A ZMODEM frame whose second subpacket is damaged, the stale data the sender had
        # written behind it, the receiver's ZRPOS, the sender's answer. The transcript holds
        # what each direction carried and when: scripts/relay_errors.py finds the one error,
        # the stale bytes, and the answer's wait while the line carried them.
        log = tempfile.NamedTemporaryFile(suffix=".log", delete=False).name
        relay = Relay("--baud", "115200", "--log", log)
        a, _ = relay.open("A")
        b, _ = relay.open("B")
        good, lost, stale = pattern(1024, 1), pattern(1024, 2), pattern(3000, 3)
        damaged = bytearray(zsub(lost, ZCRCG))
        damaged[100] ^= 0x04
        start = zbin(10, 0) + zsub(good, ZCRCG)
        self.assertEqual(write_all(a, start + bytes(damaged) + zdle(stale)),
                         len(start) + len(damaged) + len(zdle(stale)))
        read_for(b, len(start) + len(damaged), 5)
        rpos = zhex(9, 1024)
        self.assertEqual(write_all(b, rpos), len(rpos))
        got, _ = read_for(a, len(rpos), 5)
        self.assertEqual(got, rpos)
        answer = zbin(10, 1024) + zsub(lost, ZCRCE)
        self.assertEqual(write_all(a, answer), len(answer))
        read_for(b, 100000, 5, quiet_s=0.3)
        relay.stop()
        rows, summary = relay_errors.budget(log)
        os.unlink(log)
        self.assertEqual(len(rows), 1, rows)
        row = rows[0]
        self.assertEqual((row["pos"], row["cause"], row["more"]), (1024, "bad sub", 0))
        self.assertEqual(row["stale"], len(zdle(stale)))
        line = 1 / 11520.0
        # The stale bytes still on the line when the ZRPOS arrived, then the answer's header.
        self.assertGreater(row["answer"], (len(zdle(stale)) - 4096 - 512) * line)
        self.assertLess(row["answer"], (len(zdle(stale)) + 100) * line + 0.1)
        # From the damaged subpacket's first byte to the good one's last, less that one.
        self.assertAlmostEqual(row["lost"], (len(damaged) + len(zdle(stale)) + len(answer)
                                             - len(zsub(lost, ZCRCE))) * line, delta=0.1)
        self.assertEqual(summary["bad_subs"], 1)

    def test_no_hang_up_when_a_side_leaves(self):
        relay = Relay("--baud", "1000000")
        a, _ = relay.open("A")
        b, _ = relay.open("B")
        write_all(a, b"first")
        self.assertEqual(read_for(b, 5, 5)[0], b"first")
        relay.close("B")  # the far program ends
        # Side A sees nothing at all: no end of file, no error, no hang-up.
        p = select.poll()
        p.register(a, select.POLLIN | select.POLLHUP | select.POLLERR)
        self.assertEqual(p.poll(300), [])
        self.assertEqual(write_all(a, b"while away"), 10)
        # A new program on side B, which (as programs do) discards what came before it; what
        # A sends now reaches it.
        time.sleep(0.1)
        b, _ = relay.open("B")
        termios.tcflush(b, termios.TCIFLUSH)
        write_all(a, b"second")
        self.assertEqual(read_for(b, 6, 5)[0], b"second")
        write_all(b, b"back")
        self.assertEqual(read_for(a, 4, 5)[0], b"back")
        relay.stop()

    def transfer(self, *options, size=4000):
        relay = Relay("--baud", "1000000", *options)
        a, _ = relay.open("A")
        b, _ = relay.open("B")
        data = pattern(size, 9)
        write_all(a, data)
        got, _ = read_for(b, size, 5, quiet_s=0.3)
        err = relay.stop()
        return data, got, err

    def test_flips_depend_only_on_the_seed(self):
        data, got, err = self.transfer("--seed", "5", "--flip", "0.01")
        self.assertEqual(len(got), len(data))
        changed = [i for i in range(len(data)) if got[i] != data[i]]
        self.assertGreater(len(changed), 10)
        for i in changed:  # one bit each
            self.assertEqual(bin(got[i] ^ data[i]).count("1"), 1)
        self.assertIn("a->b 4000 bytes, %d flips" % len(changed), err)
        self.assertEqual(self.transfer("--seed", "5", "--flip", "0.01")[1], got)
        self.assertNotEqual(self.transfer("--seed", "6", "--flip", "0.01")[1], got)

    def test_drops_depend_only_on_the_seed(self):
        data, got, err = self.transfer("--seed", "2", "--drop", "0.01")
        self.assertLess(len(got), len(data))
        self.assertIn("%d drops" % (len(data) - len(got)), err)
        self.assertEqual(self.transfer("--seed", "2", "--drop", "0.01")[1], got)

    def test_cut_leaves_the_line_dead_but_not_hung_up(self):
        relay = Relay("--baud", "1000000", "--cut", "1000", "--dir", "ab")
        a, _ = relay.open("A")
        b, _ = relay.open("B")
        data = pattern(3000, 4)
        write_all(a, data)
        got, _ = read_for(b, 3000, 5, quiet_s=0.3)
        self.assertEqual(got, data[:1000])
        write_all(b, b"still here")  # the other direction does not suffer
        self.assertEqual(read_for(a, 10, 5)[0], b"still here")
        err = relay.stop()
        self.assertIn("nullmodem: cut after 1000 bytes", err)

    def test_command_mode(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "out")
            p = subprocess.run(
                [sys.executable, RELAY, "--baud", "115200",
                 "--a", "printf hello >$NULLMODEM_TTY; sleep 0.3",
                 "--b", "head -c 5 <$NULLMODEM_TTY >'%s'; exit 3" % out],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
            self.assertEqual(p.returncode, 1)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"hello")
            self.assertRegex(p.stderr, r"nullmodem: a exit 0 after [0-9.]+ s")
            self.assertRegex(p.stderr, r"nullmodem: b exit 3 after [0-9.]+ s")
            p = subprocess.run([sys.executable, RELAY, "--timeout", "0.5", "--a", "sleep 30"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               timeout=30)
            self.assertEqual(p.returncode, 124)


if __name__ == "__main__":
    unittest.main()
