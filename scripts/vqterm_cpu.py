#!/usr/bin/env python3
"""CPU of vqterm in terminal mode with a steady stream arriving at 115200 bit/s.

vqterm runs in a detached tmux pane of 80x25 on an exec: line whose program writes text
without pause (the line holds it to the line rate, 11520 bytes a second); the script sets the
line to 115200 8N1 in the menus, enters terminal mode, lets SECONDS pass and reads vqterm's user
and system time from /proc over that stretch. Prints the share of a core and CPU seconds per MiB
of text shown. With --idle the line's program says nothing (what terminal mode costs while the
line is quiet).

    scripts/vqterm_cpu.py [--idle] VQTERM [SECONDS]
"""
import os
import shlex
import subprocess
import sys
import tempfile
import time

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


def main():
    args = sys.argv[1:]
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
