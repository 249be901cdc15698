#!/usr/bin/env python3
"""vqzs and vqzr over a link that behaves like a serial cable: the paced null modem of
tests/tools/nullmodem.py at 115200 bit/s, the programs on its ptys as on host serial devices
(VQ_COM1=/dev/pts/N, as with a USB adapter), against each other and against lrzsz with its
usual options. Unlike an exec: line, nothing hangs up when a program ends, so a program's last
bytes and every exchange's end are what they are on a real cable.

    relay_e2e.py --vqzs PATH --vqzr PATH --case NAME

Cases: vqzs-rz, vqzs-rz-e, sz-e-vqzr, sz-8-vqzr, vqzs-vqzr, vqzs-rz-noise. Each takes a few
seconds (small files at the line rate). The figures for 1 MiB: scripts/relay_figures.py.
Exit status: 0 passed, 1 failed, 77 skipped (lrzsz not installed).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from utilities_e2e import make_file, same

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "tools", "nullmodem.py")
LIMIT = 120  # seconds for one run; a healthy one takes a few
ARGS = None
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)


def ours(program, args, cwd, log):
    """A vq program on its side's pty, as on a host serial device."""
    return "cd '%s' && VQ_COM1=$NULLMODEM_TTY exec '%s' %s -b 115200 >'%s' 2>&1" % (
        cwd, program, args, log)


def lrzsz(program, args, cwd, log):
    return "cd '%s' && exec %s %s <$NULLMODEM_TTY >$NULLMODEM_TTY 2>'%s'" % (
        cwd, program, args, log)


def link(work, side_a, side_b, *faults):
    """Runs both sides over the null modem. Returns {side: (status, seconds)} and the
    transcript: the bytes each way."""
    log = os.path.join(work, "line.log")
    env = dict(os.environ, VQ_ZPAUSE="0", TZ="UTC")
    env.pop("VQ_PACE", None)  # the UARTs time every character, as on a real line
    p = subprocess.run([sys.executable, RELAY, "--baud", "115200", "--log", log,
                        "--timeout", str(LIMIT), "--a", side_a, "--b", side_b] + list(faults),
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=LIMIT + 30)
    print(p.stderr, end="", flush=True)
    ends = {}
    for line in p.stderr.splitlines():
        words = line.split()
        if len(words) == 7 and words[2] == "exit":  # nullmodem: a exit 0 after 12.345 s
            ends[words[1]] = (int(words[3]), float(words[5]))
    carried = {"a->b": bytearray(), "b->a": bytearray()}
    with open(log) as f:
        for line in f:
            _, direction, data = line.split()
            carried[direction] += bytes.fromhex(data)
    return ends, carried


def text_of(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1").replace("\r", "\n")


def setup(work, sizes):
    send, recv = os.path.join(work, "send"), os.path.join(work, "recv")
    os.makedirs(send)
    os.makedirs(recv)
    names = []
    for i, size in enumerate(sizes):
        name = "file%d.bin" % i
        make_file(os.path.join(send, name), size, 17 + i)
        names.append(name)
    return send, recv, names


def all_arrived(send, recv, names, what):
    for name in names:
        check(same(os.path.join(send, name), os.path.join(recv, name)),
              "%s: %s arrived identical" % (what, name))


def ended_together(ends, first, second, what):
    # rz waits 30 s for the "OO" it never gets, vqzr 3 s; within 5 s means the bytes came.
    check(first in ends and second in ends and ends[second][1] - ends[first][1] < 5,
          "%s: the far program ended with the sender (%s)" % (what, ends))


ZFIN_HEX = b"**\x18B08"


def case_vqzs_rz(work):
    send, recv, names = setup(work, [30000, 100])
    ends, _ = link(work, ours(ARGS.vqzs, " ".join(names), send, os.path.join(work, "a.log")),
                   lrzsz("rz", "-vv", recv, os.path.join(work, "b.log")))
    all_arrived(send, recv, names, "vqzs -> rz")
    check(ends.get("a", (1,))[0] == 0 and ends.get("b", (1,))[0] == 0, "both exit 0")
    ended_together(ends, "a", "b", "vqzs -> rz")


def case_vqzs_rz_e(work):
    # rz -e asks for every control character escaped; vqzs must do it.
    send, recv, names = setup(work, [30000])
    ends, carried = link(work, ours(ARGS.vqzs, names[0], send, os.path.join(work, "a.log")),
                         lrzsz("rz", "-e -vv", recv, os.path.join(work, "b.log")))
    all_arrived(send, recv, names, "vqzs -> rz -e")
    ended_together(ends, "a", "b", "vqzs -> rz -e")
    data = carried["a->b"]
    start = data.find(b"*\x18C")  # from the first binary header: after rz's ZRINIT
    bare = 0
    escaped = False
    for b in data[start:]:
        if not escaped and b != 0x18 and b != 0x11 and ((b & 0x60) == 0 or b in (0x7F, 0xFF)):
            bare += 1
        escaped = not escaped and b == 0x18
    check(start >= 0 and bare == 0, "no bare control character after rz -e's ZRINIT (%d)" % bare)


def case_sz_e_vqzr(work):
    # sz -e announces its escaping with a ZSINIT in hex, followed by its CR, LF and XON.
    send, recv, names = setup(work, [30000])
    ends, _ = link(work, lrzsz("sz", "-e -vv " + names[0], send, os.path.join(work, "a.log")),
                   ours(ARGS.vqzr, "", recv, os.path.join(work, "b.log")))
    all_arrived(send, recv, names, "sz -e -> vqzr")
    check(ends.get("b", (1,))[0] == 0, "vqzr exits 0")
    check("Receiving file" in text_of(os.path.join(work, "b.log")), "vqzr reports the file")


def case_sz_8_vqzr(work):
    # sz -8 sends 8 KiB subpackets; vqzr takes them without a "Packet of length" storm.
    send, recv, names = setup(work, [60000])
    ends, _ = link(work, lrzsz("sz", "-8 -vv " + names[0], send, os.path.join(work, "a.log")),
                   ours(ARGS.vqzr, "", recv, os.path.join(work, "b.log")))
    all_arrived(send, recv, names, "sz -8 -> vqzr")
    out = text_of(os.path.join(work, "b.log"))
    check("Packet of length" not in out and "Positioning Error" not in out,
          "no subpacket refused as too long")


def case_vqzs_vqzr(work):
    send, recv, names = setup(work, [30000, 0, 5000])
    ends, carried = link(work, ours(ARGS.vqzs, " ".join(names), send,
                                    os.path.join(work, "a.log")),
                         ours(ARGS.vqzr, "", recv, os.path.join(work, "b.log")))
    all_arrived(send, recv, names, "vqzs -> vqzr")
    check(ends.get("a", (1,))[0] == 0 and ends.get("b", (1,))[0] == 0, "both exit 0")
    # vqzs's "OO" arrived: vqzr sent one ZFIN, not three (one a second while it waits).
    zfins = bytes(carried["b->a"]).count(ZFIN_HEX)
    check(zfins == 1, "vqzr answered ZFIN once, its OO came (%d)" % zfins)


def case_vqzs_rz_noise(work):
    # Three bits in 10 000 flipped each way; with this seed one of rz's ZRPOS headers arrives
    # damaged while data flows. Taken as the request to resynchronise it was, it costs a round
    # trip; answered with ZNAK, rz waited out its 10-second time-out.
    send, recv, names = setup(work, [60000])
    ends, _ = link(work, ours(ARGS.vqzs, names[0], send, os.path.join(work, "a.log")),
                   lrzsz("rz", "-vv", recv, os.path.join(work, "b.log")),
                   "--seed", "10", "--flip", "3e-4")
    all_arrived(send, recv, names, "vqzs -> rz, noisy")
    log = text_of(os.path.join(work, "b.log"))
    check("TIMEOUT" not in log.upper() and "ZNAK" not in log, "no time-out and no ZNAK in rz's log")


CASES = {
    "vqzs-rz": case_vqzs_rz,
    "vqzs-rz-e": case_vqzs_rz_e,
    "sz-e-vqzr": case_sz_e_vqzr,
    "sz-8-vqzr": case_sz_8_vqzr,
    "vqzs-vqzr": case_vqzs_vqzr,
    "vqzs-rz-noise": case_vqzs_rz_noise,
}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--vqzs", required=True)
    ap.add_argument("--vqzr", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ARGS = ap.parse_args()
    if "rz" in ARGS.case or "sz" in ARGS.case.split("-")[0]:
        if shutil.which("sz") is None or shutil.which("rz") is None:
            print("lrzsz (sz, rz) not installed: skipping")
            return 77
    work = tempfile.mkdtemp(prefix="vqrelay.")
    try:
        CASES[ARGS.case](work)
        if failures:
            for name in ("a.log", "b.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("--- %s (tail)\n%s" % (name, text_of(path)[-1500:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED" if failures else "PASSED", ARGS.case)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
