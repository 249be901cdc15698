#!/usr/bin/env python3
"""scripts/vqtrace against scripted exchanges.

Each case writes a trace in the documented format from its own encoder (ZMODEM headers and
subpackets, XMODEM/1K/YMODEM/Windowed XMODEM blocks, replies, line events; written here from
the wire formats, not taken from the annotator) and checks that the annotation names every
header, subpacket and block with its position, length or number, in order, and that the
summary counts what happened.

    vqtrace_test.py --vqtrace scripts/vqtrace
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

VQTRACE = None

# ---- an encoder of the wire formats --------------------------------------------------------

ZPAD, ZDLE, XON = 0x2A, 0x18, 0x11
TYPES = {"ZRQINIT": 0, "ZRINIT": 1, "ZSINIT": 2, "ZACK": 3, "ZFILE": 4, "ZSKIP": 5, "ZNAK": 6,
         "ZFIN": 8, "ZRPOS": 9, "ZDATA": 10, "ZEOF": 11, "ZCRC": 13, "ZFREECNT": 17}
ENDS = {"ZCRCE": 0x68, "ZCRCG": 0x69, "ZCRCQ": 0x6A, "ZCRCW": 0x6B}
SOH, STX, EOT, ACK, NAK, CAN, SYN, DLE = 0x01, 0x02, 0x04, 0x06, 0x15, 0x18, 0x16, 0x10


def crc16(data):
    crc = 0
    for byte in data:
        for bit in range(8):
            flag = (crc >> 15) ^ ((byte >> (7 - bit)) & 1)
            crc = ((crc << 1) & 0xFFFF) ^ (0x1021 if flag else 0)
    return crc


def crc32(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def escape(data):
    out = bytearray()
    for byte in data:
        if byte & 0x7F in (0x10, 0x11, 0x13, 0x18):
            out += bytes([ZDLE, byte ^ 0x40])
        else:
            out.append(byte)
    return bytes(out)


def position(value):
    return value.to_bytes(4, "little")


def hex_header(kind, d=b"\0\0\0\0"):
    body = bytes([TYPES[kind]]) + d
    body += crc16(body).to_bytes(2, "big")
    out = b"**\x18B" + body.hex().encode() + b"\r\n"
    return out + (b"" if kind in ("ZFIN", "ZACK") else bytes([XON]))


def damaged_hex_header(kind, d):
    out = bytearray(hex_header(kind, d))
    out[17] = ord("1") if out[17] == ord("0") else ord("0")  # the last digit of the CRC
    return bytes(out)


def bin_header(kind, d=b"\0\0\0\0", c32=True):
    body = bytes([TYPES[kind]]) + d
    if c32:
        return b"*\x18C" + escape(body + crc32(body).to_bytes(4, "little"))
    return b"*\x18A" + escape(body + crc16(body).to_bytes(2, "big"))


def subpacket(data, end, c32=True, damage=False):
    covered = data + bytes([ENDS[end]])
    check = crc32(covered).to_bytes(4, "little") if c32 else crc16(covered).to_bytes(2, "big")
    if damage:
        check = bytes([check[0] ^ 0x01]) + check[1:]
    out = escape(data) + bytes([ZDLE, ENDS[end]]) + escape(check)
    return out + (bytes([XON]) if end == "ZCRCW" else b"")


def xmodem_block(number, data, crc=True):
    out = bytes([STX if len(data) == 1024 else SOH, number & 0xFF, 255 - (number & 0xFF)]) + data
    return out + (crc16(data).to_bytes(2, "big") if crc else bytes([sum(data) & 0xFF]))


def wx_block(number, data):
    body = bytes([SOH, number, 255 - number]) + data + crc16(data).to_bytes(2, "big")
    out = bytearray([SYN])
    for byte in body:
        out += bytes([DLE, byte ^ 0x40]) if byte in (DLE, 0x11, 0x13, SYN) else bytes([byte])
    return bytes(out)


def pattern(n, seed=1):
    x, out = seed * 2654435761 + 1, bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


class TraceWriter:
    """Writes records the way VQ_TRACE does: runs of up to 16 bytes at 115200 (+86805 ns)."""

    STEP = 86805

    def __init__(self):
        self.lines = ["# vqtrace 1: test", "# opened now"]
        self.now = 1_000_000

    def stamp(self, time_ns):
        return "%5d.%09d" % (time_ns // 1_000_000_000, time_ns % 1_000_000_000)

    def bytes(self, direction, data, port="COM1", uneven=False):
        for at in range(0, len(data), 16):
            run = data[at:at + 16]
            hexes = " ".join("%02x" % b for b in run).ljust(47)
            text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in run)
            line = "%s %s %s %2d %s  |%s|" % (self.stamp(self.now), port, direction, len(run),
                                             hexes, text)
            if len(run) > 1:
                line += " ~%d" % (self.STEP * (len(run) - 1) + 7) if uneven else " +%d" % self.STEP
            self.lines.append(line)
            self.now += self.STEP * len(run)

    def event(self, text, port="COM1"):
        self.lines.append("%s %s %s" % (self.stamp(self.now), port, text))

    def wait(self, seconds):
        self.now += int(seconds * 1e9)

    def text(self):
        return "\n".join(self.lines) + "\n"


def exchange(writer, steps):
    for step in steps:
        kind, value = step[0], step[1]
        if kind in ("tx", "rx"):
            writer.bytes(kind, value)
        elif kind == "event":
            writer.event(value)
        elif kind == "wait":
            writer.wait(value)
    return writer


def run_vqtrace(text, *options):
    with tempfile.NamedTemporaryFile("w", suffix=".trace", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        result = subprocess.run([sys.executable, VQTRACE, *options, path], capture_output=True,
                                text=True, timeout=60)
    finally:
        os.unlink(path)
    return result


def items(output):
    """(direction, item, details) of each annotated line before the summary."""
    found = []
    for line in output.split("\n"):
        if not line.strip() or line.startswith("summary"):
            if line.startswith("summary"):
                break
            continue
        fields = line.split(None, 4)
        found.append((fields[2], fields[3], fields[4] if len(fields) > 4 else ""))
    return found


# ---- the cases ------------------------------------------------------------------------------

DATA = pattern(1524, 3)
INFO = b"report.txt\x001524 14524360000 100644\x00"
ZRINIT_FLAGS = b"\x00\x08\x00\x23"  # buffer 2048, CANFDX|CANOVIO|CANFC32

CASES = [
    {
        "name": "ZMODEM batch, CRC-32 binary headers",
        "steps": [
            ("tx", b"rz\r"), ("tx", hex_header("ZRQINIT")),
            ("rx", hex_header("ZRINIT", ZRINIT_FLAGS)),
            ("tx", bin_header("ZFILE", b"\0\0\0\x01") + subpacket(INFO, "ZCRCW")),
            ("rx", hex_header("ZRPOS", position(0))),
            ("tx", bin_header("ZDATA", position(0)) + subpacket(DATA[:1024], "ZCRCG") +
             subpacket(DATA[1024:], "ZCRCE")),
            ("tx", bin_header("ZEOF", position(1524))),
            ("rx", hex_header("ZRINIT", ZRINIT_FLAGS)),
            ("tx", bin_header("ZFIN")), ("rx", hex_header("ZFIN")), ("tx", b"OO"),
        ],
        "expect": [
            ("tx", "text", '"rz\\r"'), ("tx", "ZRQINIT", "hex"),
            ("rx", "ZRINIT", "flags CANFDX|CANOVIO|CANFC32 buffer 2048"),
            ("tx", "ZFILE", "bin32 conv ZCBIN"),
            ("tx", "subpacket", 'ZCRCW 35 bytes: "report.txt" length 1524'),
            ("rx", "ZRPOS", "pos 0"), ("tx", "ZDATA", "bin32 pos 0"),
            ("tx", "subpacket", "ZCRCG 1024 bytes at 0"),
            ("tx", "subpacket", "ZCRCE 500 bytes at 1024"),
            ("tx", "ZEOF", "pos 1524"), ("rx", "ZRINIT", ""), ("tx", "ZFIN", ""),
            ("rx", "ZFIN", ""), ("tx", "text", "(over and out)"),
        ],
        "summary": ["sent: 5 ZMODEM headers (ZRQINIT 1, ZFILE 1, ZDATA 1, ZEOF 1, ZFIN 1); "
                    "3 subpackets, 1559 data bytes",
                    "received: 4 ZMODEM headers (ZRINIT 2, ZRPOS 1, ZFIN 1)",
                    "repositions: none"],
    },
    {
        "name": "ZMODEM with CRC-16 headers, ZCRCQ and ZCRCW acknowledged",
        "steps": [
            ("rx", hex_header("ZRINIT", b"\x00\x04\x00\x03")),
            ("tx", bin_header("ZDATA", position(4096), c32=False) +
             subpacket(DATA[:256], "ZCRCQ", c32=False) + subpacket(DATA[256:512], "ZCRCW",
                                                                   c32=False)),
            ("rx", hex_header("ZACK", position(4352))),
            ("rx", hex_header("ZACK", position(4608))),
        ],
        "expect": [
            ("rx", "ZRINIT", "flags CANFDX|CANOVIO buffer 1024"),
            ("tx", "ZDATA", "bin16 pos 4096"),
            ("tx", "subpacket", "ZCRCQ 256 bytes at 4096"),
            ("tx", "subpacket", "ZCRCW 256 bytes at 4352"),
            ("rx", "ZACK", "pos 4352"), ("rx", "ZACK", "pos 4608"),
        ],
    },
    {
        "name": "ZMODEM over a noisy line: a bad subpacket, one cut short, a bad header",
        "steps": [
            ("tx", bin_header("ZFILE") + subpacket(INFO, "ZCRCW")),
            ("rx", hex_header("ZRPOS", position(0))),
            ("tx", bin_header("ZDATA", position(0)) + subpacket(DATA[:1024], "ZCRCG") +
             subpacket(DATA[1024:], "ZCRCG", damage=True)),
            ("rx", hex_header("ZRPOS", position(1024))),
            # The end of this subpacket is lost: the next header shows where the frame stopped.
            ("tx", bin_header("ZDATA", position(1024)) + escape(DATA[1024:1100])),
            ("tx", bin_header("ZDATA", position(1024)) + subpacket(DATA[1024:], "ZCRCE")),
            ("rx", damaged_hex_header("ZRPOS", position(1524))),
        ],
        "expect": [
            ("tx", "ZFILE", ""), ("tx", "subpacket", "ZCRCW"), ("rx", "ZRPOS", "pos 0"),
            ("tx", "ZDATA", "pos 0"), ("tx", "subpacket", "ZCRCG 1024 bytes at 0"),
            ("tx", "subpacket", "ZCRCG 500 bytes at 1024 BAD"),
            ("rx", "ZRPOS", "pos 1024"), ("tx", "ZDATA", "pos 1024"),
            ("tx", "subpacket", "cut short after 76 bytes BAD"),
            ("tx", "ZDATA", "pos 1024"), ("tx", "subpacket", "ZCRCE 500 bytes at 1024"),
            ("rx", "ZRPOS", "BAD"),
        ],
        "summary": ["repositions: 1 (rx to 1024", "2 BAD", "received: 3 ZMODEM headers (ZRPOS 3); 1 BAD"],
    },
    {
        "name": "ZMODEM cancel sequence",
        "steps": [("rx", hex_header("ZRINIT", ZRINIT_FLAGS)),
                  ("tx", bytes([CAN] * 8 + [0x08] * 8))],
        "expect": [("rx", "ZRINIT", ""), ("tx", "CAN", "x8 + BS x8 (cancel)")],
        "summary": ["1 cancel sequence"],
    },
    {
        "name": "XMODEM with checksum",
        "steps": [
            ("rx", bytes([NAK])), ("tx", xmodem_block(1, DATA[:128], crc=False)),
            ("rx", bytes([ACK])), ("tx", xmodem_block(2, DATA[128:256], crc=False)),
            ("rx", bytes([ACK])), ("tx", bytes([EOT])), ("rx", bytes([NAK])),
            ("tx", bytes([EOT])), ("rx", bytes([ACK])),
        ],
        "expect": [
            ("rx", "NAK", ""), ("tx", "block", "1, 128 bytes, checksum"), ("rx", "ACK", ""),
            ("tx", "block", "2, 128 bytes, checksum"), ("rx", "ACK", ""), ("tx", "EOT", ""),
            ("rx", "NAK", ""), ("tx", "EOT", ""), ("rx", "ACK", ""),
        ],
        "summary": ["2 blocks"],
    },
    {
        "name": "1K XMODEM with CRC, a damaged block sent again",
        "steps": [
            ("rx", b"C"), ("tx", xmodem_block(1, DATA[:1024])), ("rx", bytes([ACK])),
            ("tx", xmodem_block(2, DATA[:1023] + b"\x00")[:-1] + b"\x00"), ("rx", bytes([NAK])),
            ("tx", xmodem_block(2, DATA[:1024])), ("rx", bytes([ACK])), ("rx", bytes([CAN] * 3)),
        ],
        "expect": [
            ("rx", "C", ""), ("tx", "block", "1, 1024 bytes, CRC"), ("rx", "ACK", ""),
            ("tx", "block", "2, 1024 bytes, CRC BAD"), ("rx", "NAK", ""),
            ("tx", "block", "2, 1024 bytes, CRC"), ("rx", "ACK", ""), ("rx", "CAN", "x3"),
        ],
        "summary": ["3 blocks (1 again); 1 BAD", "1 NAK"],
    },
    {
        "name": "YMODEM batch",
        "steps": [
            ("rx", b"C"),
            ("tx", xmodem_block(0, (b"a.bin\x001100 14524360000 ").ljust(128, b"\0"))),
            ("rx", bytes([ACK]) + b"C"), ("tx", xmodem_block(1, DATA[:1024])),
            ("rx", bytes([ACK])), ("tx", xmodem_block(2, DATA[1024:1152])), ("rx", bytes([ACK])),
            ("tx", bytes([EOT])), ("rx", bytes([NAK])), ("tx", bytes([EOT])),
            ("rx", bytes([ACK]) + b"C"), ("tx", xmodem_block(0, bytes(128))), ("rx", bytes([ACK])),
        ],
        "expect": [
            ("rx", "C", ""), ("tx", "block", '0, 128 bytes, CRC: "a.bin" length 1100 mtime 2023'),
            ("rx", "ACK", ""), ("rx", "C", ""), ("tx", "block", "1, 1024 bytes"),
            ("rx", "ACK", ""), ("tx", "block", "2, 128 bytes"), ("rx", "ACK", ""),
            ("tx", "EOT", ""), ("rx", "NAK", ""), ("tx", "EOT", ""), ("rx", "ACK", ""),
            ("rx", "C", ""), ("tx", "block", "0, 128 bytes, CRC: end of batch"),
            ("rx", "ACK", ""),
        ],
    },
    {
        "name": "Windowed XMODEM",
        "steps": [
            ("rx", b"W"),
            ("tx", wx_block(1, bytes([0x10, 0x11, 0x13, 0x16]) + DATA[:124])),
            ("tx", wx_block(2, DATA[128:256])), ("rx", bytes([ACK, 1])),
            ("tx", wx_block(3, DATA[256:384])), ("rx", bytes([NAK, 3])),
            ("tx", wx_block(3, DATA[256:384])), ("rx", bytes([ACK, 2, ACK, 3])),
            ("tx", bytes([EOT])), ("rx", bytes([ACK])),
        ],
        "expect": [
            ("rx", "W", ""), ("tx", "block", "1, 128 bytes, Windowed XMODEM"),
            ("tx", "block", "2, 128 bytes, Windowed XMODEM"), ("rx", "ACK", "seq 1"),
            ("tx", "block", "3, 128 bytes"), ("rx", "NAK", "seq 3"),
            ("tx", "block", "3, 128 bytes, Windowed XMODEM (again)"), ("rx", "ACK", "seq 2"),
            ("rx", "ACK", "seq 3"), ("tx", "EOT", ""), ("rx", "ACK", ""),
        ],
    },
    {
        "name": "line events, errors and a quiet stretch",
        "steps": [
            ("event", "open cable:lab"), ("event", "speed 9600 8N1"), ("event", "dtr on"),
            ("event", "dcd on"), ("tx", b"ATZ\r"), ("event", "rx error parity 4f"),
            ("rx", b"K\r\n"), ("wait", 2.5), ("event", "rx overrun"), ("event", "rx break"),
            ("event", "tx break on"), ("event", "tx break off"), ("event", "dcd off"),
            ("event", "end"), ("event", "close"),
        ],
        "expect": [
            ("--", "open", "cable:lab"), ("--", "speed", "9600 8N1"), ("--", "dtr", "on"),
            ("--", "dcd", "on"), ("tx", "text", '"ATZ\\r"'), ("--", "rx", "error parity 4f"),
            ("rx", "text", '"K\\r\\n"'), ("--", "quiet", "for 2.500 s"), ("--", "rx", "overrun"),
            ("--", "rx", "break"), ("--", "tx", "break on"), ("--", "tx", "break off"),
            ("--", "dcd", "off"), ("--", "end", ""), ("--", "close", ""),
        ],
        "summary": ["1 parity errors", "1 overruns", "1 breaks received", "1 breaks sent",
                    "gaps over 1 s: 1, longest 2.500 s"],
    },
    {
        "name": "ZMODEM edge cases: upper-case hex digits, CAN between ZDLE and the frame end, "
                "XOFF and XON from the line inside a subpacket",
        "steps": [
            ("rx", hex_header("ZRINIT", ZRINIT_FLAGS).upper()),  # its CRC has letters
            ("tx", bin_header("ZDATA", position(0)) +
             subpacket(DATA[:10], "ZCRCW").replace(bytes([ZDLE, ENDS["ZCRCW"]]),
                                                   bytes([ZDLE] + [CAN] * 4 + [ENDS["ZCRCW"]]))),
            ("tx", bin_header("ZDATA", position(10)) + subpacket(DATA[10:20], "ZCRCE")[:5] +
             bytes([0x13, 0x11]) + subpacket(DATA[10:20], "ZCRCE")[5:]),
        ],
        "expect": [("rx", "ZRINIT", "hex (upper-case digits)"), ("tx", "ZDATA", "pos 0"),
                   ("tx", "subpacket", "ZCRCW 10 bytes at 0"), ("tx", "ZDATA", "pos 10"),
                   ("tx", "subpacket", "ZCRCE 10 bytes at 10")],
    },
    {
        "name": "file names from the line are shown with control characters escaped",
        "steps": [("tx", bin_header("ZFILE") + subpacket(b"a\x1b[2Jb\x07.txt\x0010\x1b[m\x00",
                                                          "ZCRCW"))],
        "expect": [("tx", "ZFILE", ""),
                   ("tx", "subpacket", '"a\\x1b[2Jb\\x07.txt" length 10\\x1b[m')],
    },
]


class Annotator(unittest.TestCase):
    def test_every_header_subpacket_and_block_is_named(self):
        for case in CASES:
            with self.subTest(case["name"]):
                result = run_vqtrace(exchange(TraceWriter(), case["steps"]).text())
                self.assertEqual(result.returncode, 0, result.stderr)
                found = items(result.stdout)
                self.assertEqual([(d, i) for d, i, _ in found],
                                 [(d, i) for d, i, _ in case["expect"]], result.stdout)
                for (_, _, details), (_, _, want) in zip(found, case["expect"]):
                    self.assertIn(want, details, result.stdout)
                for want in case.get("summary", []):
                    self.assertIn(want, result.stdout[result.stdout.index("summary"):])
                self.assertNotIn("\x1b", result.stdout)

    def test_uneven_runs_and_two_ports(self):
        writer = TraceWriter()
        writer.bytes("tx", hex_header("ZRQINIT"), uneven=True)
        writer.bytes("tx", b"hello", port="COM2")
        writer.bytes("rx", hex_header("ZRINIT", ZRINIT_FLAGS), uneven=True)
        result = run_vqtrace(writer.text())
        self.assertEqual(result.returncode, 0, result.stderr)
        found = items(result.stdout)
        self.assertEqual([(d, i) for d, i, _ in found],
                         [("tx", "ZRQINIT"), ("tx", "text"), ("rx", "ZRINIT")])
        self.assertIn("summary of COM1", result.stdout)
        self.assertIn("summary of COM2", result.stdout)
        one = run_vqtrace(writer.text(), "--port", "COM2")
        self.assertEqual([i for _, i, _ in items(one.stdout)], ["text"])
        self.assertNotIn("COM1", one.stdout)

    def test_raw_prints_the_trace_as_stored(self):
        text = exchange(TraceWriter(), CASES[0]["steps"]).text()
        result = run_vqtrace(text, "--raw")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, text)

    def test_lines_not_in_the_format_are_reported(self):
        writer = TraceWriter()
        writer.bytes("tx", b"ok")
        writer.lines.append("    1.5 COM1 tx 2 41")
        writer.lines.append("    1.500000000 0.25 tx  1 41  |A|")  # two traces cut into each other
        result = run_vqtrace(writer.text())
        self.assertEqual(result.returncode, 1)
        self.assertIn("line 4", result.stderr)
        self.assertIn("line 5: bad port", result.stderr)
        self.assertEqual([i for _, i, _ in items(result.stdout)], ["text"])


def main():
    global VQTRACE
    parser = argparse.ArgumentParser()
    parser.add_argument("--vqtrace", required=True)
    args, rest = parser.parse_known_args()
    VQTRACE = args.vqtrace
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == "__main__":
    main()
