#!/usr/bin/env python3
"""CPU of vqterm in terminal mode with a steady stream arriving at 115200 bit/s.

vqterm runs in a detached tmux pane of 80x25 on an exec: line whose program writes text
without pause (the line holds it to the line rate, 11520 bytes a second); the script sets the
line to 115200 8N1 in the menus, enters terminal mode, lets SECONDS pass and reads vqterm's user
and system time from /proc over that stretch. Prints the share of a core and CPU seconds per MiB
of text shown. With --idle the line's program says nothing (what terminal mode costs while the
line is quiet). With --download the line runs lrzsz's `sx -k` instead, and vqterm receives
SIZE bytes (default 262144) from it by 1K XMODEM at 115200 bit/s: vqterm's CPU from the start of
the transfer to the file's arrival (sx's own not counted), per MiB.

    scripts/vqterm_cpu.py [--idle] VQTERM [SECONDS]
    scripts/vqterm_cpu.py --download VQTERM [SIZE]
"""
import os
import random
import shlex
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "vqterm"))

LINE = "The quick brown fox jumps over the lazy dog 0123456789 " * 2


def tmux(sock, *args):
    return subprocess.run(["tmux", "-S", sock, "-f", "/dev/null"] + list(args), check=True,
                          capture_output=True, text=True).stdout


def wait_for(sock, text, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if text in tmux(sock, "capture-pane", "-p", "-t", "t"):
            return
        time.sleep(0.05)
    sys.exit("vqterm_cpu: no %r on the screen" % text)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def download(vqterm, size):
    """vqterm receiving `size` bytes by 1K XMODEM from sx -k on an exec: line, timed 115200."""
    import e2e_vqterm as e2e
    data = random.Random(1).randbytes(size)
    with e2e.lrzsz_dirs("R", "big.dat", data, "vqterm_cpu_") as (work, home, far):
        s = e2e.Session(vqterm, peer=None, cwd=home,
                        env={"VQ_COM1": "exec:cd %s && exec sx -q -k big.dat" % shlex.quote(far)})
        try:
            s.wait_line(1, "-- MAIN MENU --")
            e2e.at_115200(s)
            shell = s.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip()
            pid = int(subprocess.run(["pgrep", "-P", shell], capture_output=True,
                                     text=True).stdout.split()[0])
            c0, t0 = cpu_seconds(pid), time.monotonic()
            e2e.start_transfer(s, "p2", "R", "got.dat")
            got = os.path.join(home, "got.dat")
            s.wait(lambda: (e2e.contents(got) or b"")[:size] == data, "the file",
                   timeout=30 + 2 * size / 11520)
            c1, t1 = cpu_seconds(pid), time.monotonic()
        finally:
            s.close()
    cpu, wall = c1 - c0, t1 - t0
    print("vqterm 1K XMODEM download of %d bytes from sx -k at 115200: %.1f s, %.2f CPU s = "
          "%.1f%% of a core, %.2f CPU s per MiB" % (
              size, wall, cpu, 100 * cpu / wall, cpu * 1048576 / size))
    return 0


def main():
    args = sys.argv[1:]
    if args and args[0] == "--download" and len(args) > 1:
        return download(os.path.abspath(args[1]), int(args[2]) if len(args) > 2 else 262144)
    idle = "--idle" in args
    args = [a for a in args if a != "--idle"]
    if not args:
        sys.exit(__doc__)
    vqterm = os.path.abspath(args[0])
    seconds = float(args[1]) if len(args) > 1 else 20
    work = tempfile.mkdtemp(prefix="vqterm_cpu_")
    sock = os.path.join(work, "tmux.sock")
    pidfile = os.path.join(work, "pid")
    stream = "exec:sleep 100000" if idle else "exec:yes %s" % shlex.quote(LINE)
    script = "cd %s; echo $$ > %s; exec env LANG=C.UTF-8 TERM=screen VQ_COM1=%s %s 2>/dev/null" % (
        shlex.quote(work), shlex.quote(pidfile), shlex.quote(stream), shlex.quote(vqterm))
    tmux(sock, "new-session", "-d", "-x", "80", "-y", "25", "-s", "t", "sh", "-c", script)
    try:
        wait_for(sock, "-- MAIN MENU --")
        pid = int(open(pidfile).read())
        tmux(sock, "send-keys", "-t", "t", "-l", "CB9Q")
        wait_for(sock, "now 115200,N,8,1")
        tmux(sock, "send-keys", "-t", "t", "-l", "T")
        if not idle:
            wait_for(sock, "quick brown fox")
        time.sleep(1)  # past the start of the stream, or of terminal mode
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        cpu, wall = c1 - c0, t1 - t0
        mib = wall * 11520 / 1048576
        if idle:
            print("vqterm terminal mode, quiet line at 115200: %.2f CPU s in %.1f s = %.2f%% of "
                  "a core" % (cpu, wall, 100 * cpu / wall))
        else:
            print("vqterm terminal mode, steady stream at 115200: %.2f CPU s in %.1f s = %.1f%% "
                  "of a core, %.2f CPU s per MiB shown" % (cpu, wall, 100 * cpu / wall, cpu / mib))
        tmux(sock, "send-keys", "-t", "t", "M-x")
    finally:
        subprocess.run(["tmux", "-S", sock, "kill-server"], capture_output=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
