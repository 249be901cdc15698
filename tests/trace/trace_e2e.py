#!/usr/bin/env python3
"""End-to-end tests of VQ_TRACE and scripts/vqtrace with the real programs.

    trace_e2e.py --vqzs PATH --vqzr PATH --vqtrace PATH --case NAME

cable    vqzs -> vqzr over a virtual cable, both traced: the bytes one trace shows sent are the
         bytes the other shows received, both ways, and the annotation names the batch.
noisy    the same with noise toward vqzr: the file arrives whole, the annotation shows the
         damaged frames and the repositions that mended them.
lrzsz    vqzr receiving from lrzsz's sz over an exec: line, traced: sz's headers are named.
badpath  a trace file that cannot be created is reported naming the setting; no port.

Exit status: 0 passed, 1 failed, 77 skipped (lrzsz not installed).
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 120
ARGS = None
failures = []


def log(text):
    print(text, flush=True)


def check(condition, what):
    log(("ok: " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


def env_for(**settings):
    env = dict(os.environ)
    env.update({"VQ_PACE": "fast", "VQ_ZPAUSE": "0", "TZ": "UTC"})
    env.update(settings)
    return env


def make_file(path, size, seed):
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(size))


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def trace_streams(path):
    """The bytes a trace shows sent and received (its tx and rx runs, and the received bytes
    of error records), as the documented format gives them."""
    sent, received = bytearray(), bytearray()
    with open(path) as f:
        for line in f:
            fields = line.split()
            if line.startswith("#") or len(fields) < 4:
                continue
            if fields[2] in ("tx", "rx") and fields[3].isdigit():
                data = bytes(int(h, 16) for h in fields[4:4 + int(fields[3])])
                (sent if fields[2] == "tx" else received).extend(data)
            elif fields[2:4] == ["rx", "error"]:
                received.append(int(fields[5], 16))
    return bytes(sent), bytes(received)


def annotate(path):
    p = subprocess.run([sys.executable, ARGS.vqtrace, path], capture_output=True, text=True,
                       timeout=TIMEOUT)
    return p.returncode, p.stdout, p.stderr


def transfer(work, size, noise=None):
    send, recv = os.path.join(work, "send"), os.path.join(work, "recv")
    os.makedirs(send)
    os.makedirs(recv)
    make_file(os.path.join(send, "data.bin"), size, size)
    line = "cable:tr-%d-%s" % (os.getpid(), os.path.basename(work))
    rx_line = line if noise is None else "noise:%s,%s" % (noise, line)
    rx = subprocess.Popen([ARGS.vqzr, "-b", "115200"], cwd=recv, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE,
                          env=env_for(VQ_COM1=rx_line, VQ_TRACE=os.path.join(work, "r.trace")))
    tx = subprocess.run([ARGS.vqzs, "data.bin", "-b", "115200"], cwd=send,
                        capture_output=True, timeout=TIMEOUT,
                        env=env_for(VQ_COM1=line, VQ_TRACE=os.path.join(work, "s.trace")))
    out, err = rx.communicate(timeout=TIMEOUT)
    check(tx.returncode == 0 and rx.returncode == 0, "both programs end with status 0")
    check(same(os.path.join(send, "data.bin"), os.path.join(recv, "data.bin")),
          "the file arrived whole")
    return err.decode("latin-1")


def case_cable(work):
    size = 20000
    transfer(work, size)
    s_sent, s_received = trace_streams(os.path.join(work, "s.trace"))
    r_sent, r_received = trace_streams(os.path.join(work, "r.trace"))
    # A cable with nobody at the far end loses what is sent: the program that starts first may
    # send its first header before the other is on the cable, and vqzr its last ZFIN after
    # vqzs has gone. What each trace shows received is one unbroken stretch of what the other
    # shows sent.
    check(len(r_received) > size and r_received in s_sent,
          "what vqzr's trace shows received is what vqzs's shows sent (%d of %d bytes)"
          % (len(r_received), len(s_sent)))
    check(len(s_received) > 40 and s_received in r_sent,
          "what vqzs's trace shows received is what vqzr's shows sent (%d of %d bytes)"
          % (len(s_received), len(r_sent)))
    status, out, err = annotate(os.path.join(work, "s.trace"))
    check(status == 0, "vqtrace reads vqzs's trace: " + err.strip())
    for pattern in (r"tx ZRQINIT hex", r"rx ZRINIT hex flags \S*CANFC32\S* buffer",
                    r'tx subpacket ZCRCW \d+ bytes: "data.bin" length %d' % size,
                    r"rx ZRPOS hex pos 0\n", r"tx ZDATA bin32 pos 0\n",
                    r"tx subpacket ZCRC[EGQ] \d+ bytes at 0\n", r"tx ZEOF bin32 pos %d\n" % size,
                    r"tx ZFIN", r"rx ZFIN", r"bytes: %d sent, %d received" % (
                        len(s_sent), len(s_received)), r"line errors: none",
                    r"repositions: none"):
        check(re.search(pattern, out) is not None, "vqzs's annotation shows /%s/" % pattern)
    data = sum(int(n) for n in re.findall(r"tx subpacket ZCRC[EGQW] (\d+) bytes at", out))
    check(data == size, "its data subpackets hold the file's %d bytes (%d)" % (size, data))
    check(" BAD" not in out, "nothing BAD on a clean cable")
    status, out, err = annotate(os.path.join(work, "r.trace"))
    check(status == 0 and re.search(r"tx ZRINIT hex", out) and re.search(r"rx ZFILE bin32", out),
          "vqtrace reads vqzr's trace")


def case_noisy(work):
    size = 60000
    err = transfer(work, size, noise="seed=5,flip=3e-4,dir=rx")
    flips = re.search(r"noise: (\d+) flips?", err)
    check(flips is not None and int(flips.group(1)) > 0, "the noise line flipped bits: %s"
          % (flips.group(0) if flips else err.strip()))
    status, out, _ = annotate(os.path.join(work, "r.trace"))
    check(status == 0, "vqtrace reads vqzr's trace")
    bad = re.findall(r"rx subpacket .* BAD\n|rx Z\w+ .* BAD\n", out)
    repositions = re.search(r"repositions: (\d+) \(tx to", out)
    check(len(bad) > 0, "the damaged frames are marked BAD (%d)" % len(bad))
    check(repositions is not None and int(repositions.group(1)) > 0,
          "the summary counts vqzr's repositions: %s" % (repositions.group(0)
                                                       if repositions else "none"))
    check(re.search(r"tx ZRPOS hex pos [1-9]", out) is not None,
          "vqzr's ZRPOS with a position inside the file is named")


def case_lrzsz(work):
    if shutil.which("sz") is None:
        log("skipped: lrzsz not installed")
        sys.exit(77)
    make_file(os.path.join(work, "lr.bin"), 8000, 3)
    recv = os.path.join(work, "recv")
    os.makedirs(recv)
    trace = os.path.join(work, "t.trace")
    p = subprocess.run([ARGS.vqzr, "-b", "115200"], cwd=recv, capture_output=True,
                       timeout=TIMEOUT, env=env_for(VQ_COM1="exec:sz -q %s" %
                                                    os.path.join(work, "lr.bin"),
                                                    VQ_TRACE=trace, VQ_PACE="timed"))
    check(p.returncode == 0 and same(os.path.join(work, "lr.bin"), os.path.join(recv, "lr.bin")),
          "vqzr received sz's file")
    status, out, err = annotate(trace)
    check(status == 0, "vqtrace reads the trace: " + err.strip())
    for pattern in (r"-- open exec:sz -q", r"rx text 3 bytes \"rz\\r\"", r"rx ZRQINIT hex",
                    r"tx ZRINIT hex", r'rx subpacket ZCRCW \d+ bytes: "lr.bin" length 8000',
                    r"rx ZDATA bin32 pos 0", r"rx ZEOF bin32 pos 8000", r"rx ZFIN", r"tx ZFIN",
                    r"-- close\n"):
        check(re.search(pattern, out) is not None, "the annotation shows /%s/" % pattern)


def case_badpath(work):
    p = subprocess.run([ARGS.vqzr, "-b", "115200"], cwd=work, capture_output=True,
                       timeout=TIMEOUT, env=env_for(VQ_COM1="cable:tr-%d-bad" % os.getpid(),
                                                    VQ_TRACE="/nonexistent-vq/t.trace"))
    check(p.returncode == 4, "vqzr fails as on a missing port (status %d)" % p.returncode)
    check(p.stderr.decode() == "VQ_TRACE=/nonexistent-vq/t.trace: No such file or directory\n",
          "the setting and the reason are reported: %r" % p.stderr.decode())
    check("Failed with _vq_error" in p.stdout.decode(), "vqzr says the port failed")


CASES = {"cable": case_cable, "noisy": case_noisy, "lrzsz": case_lrzsz, "badpath": case_badpath}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--vqzs", "--vqzr", "--vqtrace"):
        parser.add_argument(option, required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    ARGS = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vqtrace-e2e-")
    try:
        case_dir = os.path.join(work, ARGS.case)
        os.makedirs(case_dir)
        CASES[ARGS.case](case_dir)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        log("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
