#!/usr/bin/env python3
"""End-to-end tests of the command-line ZMODEM programs vqzs and vqzr.

    utilities_e2e.py --vqzs PATH --vqzr PATH --case NAME

Each case runs the real programs in a fresh temporary directory, over virtual cables with
unique names (VQ_PACE=fast, VQ_ZPAUSE=0 unless a case says otherwise) or against lrzsz over
exec: lines. Exit status: 0 passed, 1 failed, 77 skipped (lrzsz not installed).
"""
import argparse
import os
import pty
import random
import shutil
import subprocess
import sys
import tempfile
import termios
import time

TIMEOUT = 120
ARGS = None
failures = []


def log(text):
    print(text, flush=True)


def check(condition, what):
    if condition:
        log("ok: " + what)
    else:
        log("FAIL: " + what)
        failures.append(what)


def env_for(**settings):
    env = dict(os.environ)
    env.update({"VQ_PACE": "fast", "VQ_ZPAUSE": "0", "TZ": "UTC"})
    for key, value in settings.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(program, args, cwd, env, stdin=b""):
    p = subprocess.run([program] + args, cwd=cwd, env=env, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def start(program, args, cwd, env, stdin=subprocess.DEVNULL):
    return subprocess.Popen([program] + args, cwd=cwd, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(proc):
    out, err = proc.communicate(timeout=TIMEOUT)
    return proc.returncode, out.decode("latin-1"), err.decode("latin-1")


def make_file(path, size, seed):
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(size)))


def same(a, b):
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except OSError:
        return False


def cable(name):
    return "cable:ut-%d-%s" % (os.getpid(), name)


def transfer(work, names, sender_args=(), noise=None, recv_env=None, send_env=None):
    """vqzs in work/send sends `names` (patterns) to vqzr in work/recv over a fresh cable."""
    line = cable(os.path.basename(work) + "-" + str(time.monotonic_ns()))
    rx = start(ARGS.vqzr, ["-b", "115200"], os.path.join(work, "recv"),
               env_for(VQ_COM1=line, **(recv_env or {})))
    tx_line = line if noise is None else "noise:%s,%s" % (noise, line)
    tx = run(ARGS.vqzs, list(names) + ["-b", "115200"] + list(sender_args),
             os.path.join(work, "send"), env_for(VQ_COM1=tx_line, **(send_env or {})))
    return tx, finish(rx)


USAGE_S = "\nUsage:\n\tvqzs [-b rate] [-p 1|2|3|4] [-f h|s|n]\n"
USAGE_R = "\nUsage:\n\tvqzr [-b rate] [-p 1|2|3|4] [-f h|s|n]\n"
NO_UART = {"VQ_UART%d" % n: "none" for n in range(1, 5)}


def active(program, port, speed):
    return "%s active on COM%d, line speed = %d\n" % (program, port, speed)


def failed(code):
    return "\nFailed with _vq_error = %d" % code


# ---- cases ----

def case_options_vqzs(work):
    send = os.path.join(work, "send")
    for name in ("a.txt", "b.txt"):
        with open(os.path.join(send, name), "w") as f:
            f.write("x\n")
    # Rows that get past the options end at the port (no UART): 4 and the settings in use.
    rows = [
        ([], 2, USAGE_S, ""),
        (["-p", "2"], 2, USAGE_S, ""),
        (["nomatch*.xyz"], 2, USAGE_S, ""),
        (["a.txt", "-b299"], 2, USAGE_S, ""),
        (["a.txt", "-b300"], 4, active("VQZS", 1, 300) + failed(100), ""),
        (["a.txt", "-p", "2", "-b", "9600", "-f", "h"], 4, active("VQZS", 2, 9600) + failed(100), ""),
        (["a.txt", "-P3", "-B19200", "-Fn"], 4, active("VQZS", 3, 19200) + failed(100), ""),
        (["a.txt", "-p0"], 2, USAGE_S, ""),
        (["a.txt", "-p5"], 2, USAGE_S, ""),
        (["a.txt", "-p65538"], 4, active("VQZS", 2, 2400) + failed(100), ""),
        (["a.txt", "-fx"], 2, USAGE_S, ""),
        (["a.txt", "-fS"], 4, active("VQZS", 1, 2400) + failed(100), ""),
        (["a.txt", "-h"], 2, USAGE_S, ""),
        (["a.txt", "-H"], 2, USAGE_S, ""),
        (["a.txt", "-x"], 2, "Invalid Option\n" + USAGE_S, "a.txt: illegal option x\r\n"),
        (["a.txt", "b.txt", "-p2", "-q"], 2, "Invalid Option\n" + USAGE_S,
         "b.txt: illegal option q\r\n"),
        (["a.txt", "-p2", "-b"], 4, active("VQZS", 2, 2400) + failed(100),
         "a.txt: option requires an argument b\r\n"),
        (["a.txt", "--", "-p2"], 4, active("VQZS", 1, 2400) + failed(100), ""),
        (["a.txt", "-p2", "later", "-p3"], 4, active("VQZS", 2, 2400) + failed(100), ""),
    ]
    for args, status, out_end, err in rows:
        code, out, errtext = run(ARGS.vqzs, args, send, env_for(**NO_UART))
        what = "vqzs %s" % " ".join(args)
        check(code == status, "%s: exit %d (got %d)" % (what, status, code))
        check(out.startswith("\nVQZS"), "%s: sign-on first" % what)
        check(out.endswith(out_end), "%s: output ends %r (got %r)" % (what, out_end, out[-80:]))
        check(errtext == err, "%s: stderr %r (got %r)" % (what, err, errtext))


def case_options_vqzr(work):
    recv = os.path.join(work, "recv")
    prog = ARGS.vqzr
    rows = [
        ([], 4, active("VQZR", 1, 2400) + failed(100), ""),
        (["-p2", "-b19200", "-fh"], 4, active("VQZR", 2, 19200) + failed(100), ""),
        (["file.txt", "-p2"], 4, active("VQZR", 1, 2400) + failed(100), ""),
        (["-b299"], 2, USAGE_R, ""),
        (["-p", "9"], 2, USAGE_R, ""),
        (["-f", "q"], 2, USAGE_R, ""),
        (["-h"], 2, USAGE_R, ""),
        (["-x"], 2, "Invalid Option\n" + USAGE_R, prog + ": illegal option x\r\n"),
        (["-p3", "-b"], 4, active("VQZR", 3, 2400) + failed(100),
         prog + ": option requires an argument b\r\n"),
    ]
    for args, status, out_end, err in rows:
        code, out, errtext = run(prog, args, recv, env_for(**NO_UART))
        what = "vqzr %s" % " ".join(args)
        check(code == status, "%s: exit %d (got %d)" % (what, status, code))
        check(out.startswith("\nVQZR"), "%s: sign-on first" % what)
        check(out.endswith(out_end), "%s: output ends %r (got %r)" % (what, out_end, out[-80:]))
        check(errtext == err, "%s: stderr %r (got %r)" % (what, err, errtext))


def case_port_errors(work):
    send = os.path.join(work, "send")
    with open(os.path.join(send, "a.txt"), "w") as f:
        f.write("x\n")
    for program, args, cwd in ((ARGS.vqzs, ["a.txt"], send), (ARGS.vqzr, [], work)):
        name = os.path.basename(program)
        code, out, _ = run(program, args, cwd, env_for(VQ_UART1="none"))
        check(code == 4 and out.endswith(failed(100)), "%s without a UART: error 100, exit 4" % name)
        code, out, _ = run(program, args, cwd, env_for(VQ_DATA="1000",
                                                       VQ_COM1=cable("mem-" + name)))
        check(code == 4 and out.endswith(failed(1)), "%s with a small data area: error 1, exit 4"
              % name)


def case_patterns(work):
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    for i in range(40):
        make_file(os.path.join(send, "f%02d.dat" % i), 100 + i, i)
    make_file(os.path.join(send, "one.bin"), 3000, 99)
    # One file by name; a trailing option without its value is reported and the transfer
    # runs with the settings read before it.
    (tx, rx) = transfer(work, ["one.bin"], sender_args=["-b"])
    check(tx[0] == 0 and rx[0] == 0, "one file: both exit 0")
    check(tx[2] == "one.bin: option requires an argument b\r\n", "one file: getopt message")
    check(active("VQZS", 1, 115200) in tx[1], "one file: settings before the bad option kept")
    check(same(os.path.join(send, "one.bin"), os.path.join(recv, "one.bin")), "one file arrives")
    check(tx[1].count("Sending file ") == 1, "one file: one Sending line")
    os.remove(os.path.join(recv, "one.bin"))
    # More than 32 matches: the first 32 are sent.
    (tx, rx) = transfer(work, ["f*.dat", "one.bin"])
    got = sorted(n for n in os.listdir(recv))
    check(len(got) == 32, "40+1 matches: 32 files sent (got %d)" % len(got))
    check(all(same(os.path.join(send, n), os.path.join(recv, n)) for n in got),
          "the 32 files are identical")
    check("one.bin" not in got, "names past the 32nd are dropped")
    check(tx[1].count("Sending file ") == 32, "32 Sending lines")


def case_dirpart(work):
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    sub = os.path.join(send, "sub")
    os.mkdir(sub)
    make_file(os.path.join(sub, "here.dat"), 500, 1)     # only in sub/
    make_file(os.path.join(sub, "both.dat"), 500, 2)     # in sub/ and in the current directory
    make_file(os.path.join(send, "both.dat"), 700, 3)
    (tx, rx) = transfer(work, ["sub/*.dat"])
    check(tx[0] == 0 and rx[0] == 0, "directory pattern: both exit 0")
    # Each match is opened by the path that matched and offered under its own name.
    check(same(os.path.join(sub, "both.dat"), os.path.join(recv, "both.dat")),
          "a matched name is opened in the pattern's directory")
    check(same(os.path.join(sub, "here.dat"), os.path.join(recv, "here.dat")),
          "a name only there is sent")
    check("Unable to open file " not in tx[1], "nothing is reported missing")
    check("Sending file sub/here.dat" in tx[1], "the path is shown as it matched")


def case_batch(work):
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    sizes = {"empty.txt": 0, "small.txt": 1, "mid.bin": 4095, "big.bin": 200000}
    for i, (name, size) in enumerate(sorted(sizes.items())):
        make_file(os.path.join(send, name), size, i)
        stamp = 1700000000 + 86400 * i  # even seconds: DOS stamps have 2-second steps
        os.utime(os.path.join(send, name), (stamp, stamp))
    (tx, rx) = transfer(work, ["*"])
    check(tx[0] == 0 and rx[0] == 0, "batch: both exit 0")
    for name in sizes:
        a, b = os.path.join(send, name), os.path.join(recv, name)
        check(same(a, b), "batch: %s identical" % name)
        check(os.path.exists(b) and int(os.stat(a).st_mtime) == int(os.stat(b).st_mtime),
              "batch: %s keeps its time stamp" % name)
    check("Receiving file" in rx[1] and "Received " in rx[1], "vqzr shows its status lines")
    # Second run: identical files are skipped, left untouched.
    marker = 1600000000
    for name in sizes:
        os.utime(os.path.join(recv, name), (marker, marker))
    (tx, rx) = transfer(work, ["*"])
    check(tx[0] == 0 and rx[0] == 0, "second batch: both exit 0")
    for name in sizes:
        b = os.path.join(recv, name)
        check(same(os.path.join(send, name), b) and int(os.stat(b).st_mtime) == marker,
              "second batch: %s skipped, untouched" % name)


def case_keys(work):
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    make_file(os.path.join(send, "keys.bin"), 30000, 5)
    # Other keys (a letter, an extended key) are read and ignored: the transfer completes.
    line = cable("keys-" + str(time.monotonic_ns()))
    rxp = start(ARGS.vqzr, ["-b", "115200"], recv, env_for(VQ_COM1=line))
    tx = run(ARGS.vqzs, ["keys.bin", "-b", "115200"], send, env_for(VQ_COM1=line),
             stdin=b"ab\x00;")
    rx = finish(rxp)
    check(tx[0] == 0 and same(os.path.join(send, "keys.bin"), os.path.join(recv, "keys.bin")),
          "keys other than ESC are ignored")
    os.remove(os.path.join(recv, "keys.bin"))
    # ESC aborts: a timed line (about 11 kB/s) leaves time to press it once data flows.
    make_file(os.path.join(send, "long.bin"), 400000, 6)
    line = cable("esc-" + str(time.monotonic_ns()))
    rxp = start(ARGS.vqzr, ["-b", "115200"], recv, env_for(VQ_COM1=line, VQ_PACE=None))
    txp = start(ARGS.vqzs, ["long.bin", "-b", "115200"], send,
                env_for(VQ_COM1=line, VQ_PACE=None), stdin=subprocess.PIPE)
    seen = b""
    deadline = time.monotonic() + 60
    while b"Sent " not in seen and time.monotonic() < deadline:
        chunk = os.read(txp.stdout.fileno(), 256)
        if not chunk:
            break
        seen += chunk
    check(b"Sent " in seen, "ESC: data flows before the key")
    started = time.monotonic()
    try:
        txp.stdin.write(b"\x1b")
        txp.stdin.flush()
    except BrokenPipeError:
        pass
    out, err = txp.communicate(timeout=TIMEOUT)
    log((seen + out).decode("latin-1")[-300:] + err.decode("latin-1")[-500:])
    stopped = time.monotonic() - started
    # The sender tells the receiver with the cancel sequence: vqzr ends by itself, at once
    # rather than after its time-outs.
    ended = True
    try:
        rxp.wait(timeout=30)
    except subprocess.TimeoutExpired:
        ended = False
        rxp.terminate()
    rx = finish(rxp)
    got = os.path.join(recv, "long.bin")
    check(txp.returncode == 1, "ESC: vqzs exits 1 (got %s)" % txp.returncode)
    check(stopped < 20, "ESC: vqzs stops well before the file is through")
    check(b"Transfer Cancelled" in seen + out, "ESC: vqzs reports the cancel")
    check(ended and rx[0] == 1, "ESC: vqzr ends by itself, exit 1 (got %s)" % rx[0])
    check("Transfer Cancelled" in rx[1], "ESC: vqzr is told the transfer was cancelled")
    check(not same(os.path.join(send, "long.bin"), got), "ESC: the file is not complete")
    os.remove(got)
    # ESC at the receiver: vqzs is told in turn and ends by itself.
    line = cable("rxesc-" + str(time.monotonic_ns()))
    rxp = start(ARGS.vqzr, ["-b", "115200"], recv, env_for(VQ_COM1=line, VQ_PACE=None),
                stdin=subprocess.PIPE)
    txp = start(ARGS.vqzs, ["long.bin", "-b", "115200"], send,
                env_for(VQ_COM1=line, VQ_PACE=None))
    seen = b""
    deadline = time.monotonic() + 60
    while b"Received " not in seen and time.monotonic() < deadline:
        chunk = os.read(rxp.stdout.fileno(), 256)
        if not chunk:
            break
        seen += chunk
    check(b"Received " in seen, "receiver ESC: data flows before the key")
    try:
        rxp.stdin.write(b"\x1b")
        rxp.stdin.flush()
    except BrokenPipeError:
        pass
    out, err = rxp.communicate(timeout=TIMEOUT)
    check(b"Transfer Cancelled" in seen + out, "receiver ESC: vqzr reports the cancel")
    ended = True
    try:
        txp.wait(timeout=30)
    except subprocess.TimeoutExpired:
        ended = False
        txp.terminate()
    tx = finish(txp)
    log(tx[1][-300:])
    check(ended and tx[0] == 1, "receiver ESC: vqzs ends by itself, exit 1 (got %s)" % tx[0])
    check(not same(os.path.join(send, "long.bin"), got), "receiver ESC: the file is not complete")


def case_noisy(work):
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    for i in range(3):
        make_file(os.path.join(send, "n%d.bin" % i), 60000 + 1000 * i, 10 + i)
    for seed in (1, 2):
        for name in os.listdir(recv):
            os.remove(os.path.join(recv, name))
        (tx, rx) = transfer(work, ["n*.bin"], noise="seed=%d,flip=1e-4,drop=1e-4" % seed)
        check(tx[0] == 0 and rx[0] == 0, "noisy seed %d: both exit 0" % seed)
        for i in range(3):
            name = "n%d.bin" % i
            check(same(os.path.join(send, name), os.path.join(recv, name)),
                  "noisy seed %d: %s identical" % (seed, name))


def case_fast_line(work):
    """A port whose UART has a faster clock (VQ_BAUDBASE1): 921600 bit/s on a timed cable."""
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    size = 128 * 1024
    make_file(os.path.join(send, "fast.bin"), size, 41)
    # A rate the port's clock cannot reach is refused with error 100 before any transfer.
    for clock, rate in ((None, "921600"), ("921600", "921601"), ("921600", "1000000")):
        code, out, _ = run(ARGS.vqzs, ["fast.bin", "-b", rate], send,
                           env_for(VQ_COM1=cable("refused"), VQ_BAUDBASE1=clock))
        check(code == 4 and out.endswith(failed(100)),
              "clock %s, -b %s: refused with error 100 (exit %d)" % (clock or 115200, rate, code))
    line = cable("fast-" + str(time.monotonic_ns()))
    timed = {"VQ_COM1": line, "VQ_PACE": None, "VQ_BAUDBASE1": "921600"}
    rx = start(ARGS.vqzr, ["-b", "921600"], recv, env_for(**timed))
    started = time.monotonic()
    trace = os.path.join(work, "fast.trace")
    tx = run(ARGS.vqzs, ["fast.bin", "-b", "921600"], send, env_for(VQ_TRACE1=trace, **timed))
    elapsed = time.monotonic() - started
    rx = finish(rx)
    check(tx[0] == 0 and rx[0] == 0, "921600: both exit 0")
    check(active("VQZS", 1, 921600) in tx[1], "921600: vqzs runs at that speed")
    check(same(os.path.join(send, "fast.bin"), os.path.join(recv, "fast.bin")),
          "921600: the file is identical")
    log("921600 timed: %d bytes in %.2f s of host time, %.0f bytes/s (the line carries 92160)" %
        (size, elapsed, size / elapsed))
    # The sender's line trace gives machine times, which host load cannot stretch: back-to-back
    # characters are one 8N1 character time at 921600 bit/s apart (10 bits, 10850 ns), not the
    # 86805 ns of a 115200 line, and nothing leaves faster than the line carries.
    steps, sent, first, last = set(), 0, None, None
    with open(trace) as f:
        for fields in (text.split() for text in f if not text.startswith("#")):
            if len(fields) > 3 and fields[2] == "tx":
                count = int(fields[3])
                at = float(fields[0])
                first = at if first is None else first
                step = fields[-1]
                last = at + (count - 1) * int(step[1:]) * 1e-9 if step[0] == "+" else at
                sent += count
                if step[0] == "+":
                    steps.add(int(step[1:]))
    check("speed 921600 8N1" in open(trace).read(), "921600: the trace shows the speed set")
    # (A run may also be spaced wider, where the program was late in refilling the FIFO.)
    check(min(steps, default=0) == 10850,
          "921600: characters one 921600 bit/s character apart, never closer %s" % steps)
    check(sent > size and sent / (last - first) <= 92160,
          "921600: no faster than the line in machine time (%d bytes)" % sent)
    # On a serial device (a pty slave stands in for one) the line is programmed to the rate.
    master, slave = pty.openpty()
    try:
        rx = start(ARGS.vqzr, ["-b", "921600"], recv,
                   env_for(VQ_COM1=os.ttyname(slave), VQ_BAUDBASE1="921600"))
        deadline = time.monotonic() + 20
        speed = None
        while time.monotonic() < deadline and rx.poll() is None:
            speed = termios.tcgetattr(slave)[5]
            if speed == termios.B921600:
                break
            time.sleep(0.01)
        rx.terminate()
        finish(rx)
        check(speed == termios.B921600, "921600: the device's termios speed is B921600")
    finally:
        os.close(master)
        os.close(slave)


def need_lrzsz():
    missing = [p for p in ("sz", "rz") if shutil.which(p) is None]
    if missing:
        log("lrzsz is not installed: skipped")
        sys.exit(77)


def case_lrzsz_rz(work):
    need_lrzsz()
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    names = {"r1.bin": 70000, "r2.txt": 10, "r3.bin": 2049}
    for i, (name, size) in enumerate(names.items()):
        make_file(os.path.join(send, name), size, 20 + i)
    line = "exec:cd '%s' && exec rz -q" % recv
    tx = run(ARGS.vqzs, ["*", "-b", "115200"], send, env_for(VQ_COM1=line))
    check(tx[0] == 0, "vqzs to rz: exit 0")
    for name in names:
        check(same(os.path.join(send, name), os.path.join(recv, name)),
              "vqzs to rz: %s identical" % name)


def case_lrzsz_sz(work):
    need_lrzsz()
    send = os.path.join(work, "send")
    recv = os.path.join(work, "recv")
    names = {"s1.bin": 70000, "s2.txt": 10, "s3.bin": 2049}
    for i, (name, size) in enumerate(names.items()):
        make_file(os.path.join(send, name), size, 30 + i)
    files = " ".join("'%s'" % os.path.join(send, n) for n in names)
    line = "exec:exec sz -q %s" % files
    rx = run(ARGS.vqzr, ["-b", "115200"], recv, env_for(VQ_COM1=line))
    check(rx[0] == 0, "sz to vqzr: exit 0")
    for name in names:
        check(same(os.path.join(send, name), os.path.join(recv, name)),
              "sz to vqzr: %s identical" % name)
    check(rx[1].count("Receiving file ") == 3, "sz to vqzr: a Receiving line per file")
    # A name from the line with terminal controls in it is shown without them.
    for name in os.listdir(recv):
        os.remove(os.path.join(recv, name))
    evil = "e\x1b[2Jv\x07il.txt"
    with open(os.path.join(send, evil), "w") as f:
        f.write("data\n")
    rx = run(ARGS.vqzr, ["-b", "115200"], recv,
             env_for(VQ_COM1="exec:exec sz -q '%s'" % os.path.join(send, evil)))
    shown = [l for l in rx[1].split("\n") if l.startswith("Receiving file")]
    check(len(shown) == 1 and all(ord(c) >= 0x20 for c in shown[0])
          and shown[0].endswith("il.txt"),
          "a received name is shown without its control characters (%r)" % shown)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--vqzs", required=True)
    parser.add_argument("--vqzr", required=True)
    parser.add_argument("--case", required=True)
    ARGS = parser.parse_args()
    ARGS.vqzs = os.path.abspath(ARGS.vqzs)
    ARGS.vqzr = os.path.abspath(ARGS.vqzr)
    case = globals().get("case_" + ARGS.case.replace("-", "_"))
    if case is None:
        log("unknown case " + ARGS.case)
        return 2
    work = tempfile.mkdtemp(prefix="vq-utilities-%s-" % ARGS.case)
    os.mkdir(os.path.join(work, "send"))
    os.mkdir(os.path.join(work, "recv"))
    # The cables' sockets live under the runtime directory: one per test run.
    os.environ["XDG_RUNTIME_DIR"] = work
    try:
        case(work)
    finally:
        if not failures and not os.environ.get("VQ_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("work directory kept: " + work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
