#!/usr/bin/env python3
"""lrzsz sz -> rz over two raw ptys joined by a relay paced at 115200 bit/s 8N1 (11520 bytes
a second each way): the reference for the speed of vqzs/vqzr on a timed 115200 line.

    paced_relay.py FILE DESTDIR     prints the elapsed time and bytes/s
"""
import os, pty, select, subprocess, sys, time, tty, termios
RATE = 11520.0
src, dst = sys.argv[1], sys.argv[2]

def spawn(cmd, cwd):
    master, slave = pty.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.IEXTEN
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    p = subprocess.Popen(cmd, cwd=cwd, stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                         close_fds=True, start_new_session=True)
    os.close(slave)
    return p, master

t0 = time.monotonic()
ps, ms = spawn(["sz", "-q", src], None)
pr, mr = spawn(["rz", "-q"], dst)
queues = {ms: bytearray(), mr: bytearray()}   # bytes waiting to go to the other side
peer = {ms: mr, mr: ms}
credit = {ms: 0.0, mr: 0.0}
last = time.monotonic()
while pr.poll() is None:
    now = time.monotonic()
    for fd in credit:
        credit[fd] = min(credit[fd] + (now - last) * RATE, 64.0)
    last = now
    for fd in (ms, mr):  # forward what the credit allows
        q = queues[fd]
        n = int(min(len(q), credit[fd]))
        if n > 0:
            try:
                w = os.write(peer[fd], bytes(q[:n]))
            except OSError:
                w = n
            del q[:w]
            credit[fd] -= w
    r, _, _ = select.select([ms, mr], [], [], 0.002)
    for fd in r:
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        queues[fd] += data
elapsed = time.monotonic() - t0
ps.wait(timeout=30)
print("%.1f s, %.0f bytes/s" % (elapsed, os.path.getsize(src) / elapsed))
