#!/usr/bin/env python3
"""The far end of vqterm's line in the end-to-end tests.

    e2e_peer.py LOG CMD                    standard input and output are the line (VQ_COM1=exec:)
    e2e_peer.py LOG CMD --pty PATH SETTINGS
        makes a pseudo-terminal, writes its slave's path to PATH (vqterm opens it as a serial
        device, VQ_COM1=/dev/pts/N) and appends every change of the line settings that vqterm
        programs, read back from the pty as "SPEED DATABITS PARITY STOPBITS", to SETTINGS.

Every byte received is appended to LOG. The test gives orders by writing the file CMD
(atomically, by rename); the peer carries them out and removes it:
    send HEX    write the bytes to the line
    exit        end (the line then drops its modem signals)
"""
import fcntl
import os
import select
import struct
import sys
import termios
import time

SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name.startswith("B") and name[1:].isdigit()}
SIZES = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}


# TCGETS2 (x86-64 and most Linux ports): struct termios2 as four flag words, c_line, 19 control
# characters, then c_ispeed and c_ospeed in bit/s, also for rates without a Bnnn constant.
TCGETS2 = 0x802C542A
TERMIOS2 = struct.Struct("=4IB19s2I")


def rate(fd):
    try:
        raw = fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size))
    except OSError:
        return 0
    return TERMIOS2.unpack(raw)[-1]


def settings(fd):
    cflag = termios.tcgetattr(fd)[2]
    if not cflag & termios.PARENB:
        par = "none"
    elif cflag & getattr(termios, "CMSPAR", 0o10000000000):
        par = "mark" if cflag & termios.PARODD else "space"
    else:
        par = "odd" if cflag & termios.PARODD else "even"
    speed = rate(fd) or SPEEDS.get(termios.tcgetattr(fd)[5], 0)
    return "%d %d %s %d" % (speed, SIZES[cflag & termios.CSIZE], par,
                            2 if cflag & termios.CSTOPB else 1)


def main():
    log_path, cmd_path = sys.argv[1], sys.argv[2]
    rfd, wfd, settings_log, last = 0, 1, None, None
    if len(sys.argv) > 3 and sys.argv[3] == "--pty":
        master, slave = os.openpty()
        tmp = sys.argv[4] + ".tmp"
        with open(tmp, "w") as f:
            f.write(os.ttyname(slave))
        os.close(slave)
        os.rename(tmp, sys.argv[4])
        rfd = wfd = master
        settings_log = open(sys.argv[5], "a", buffering=1)
    with open(log_path, "ab", buffering=0) as log:
        while True:
            ready, _, _ = select.select([rfd], [], [], 0.02)
            if ready:
                try:
                    data = os.read(rfd, 4096)
                except OSError:  # a pty with no slave open yet
                    data = None
                    time.sleep(0.02)
                if data == b"" and settings_log is None:
                    return
                if data:
                    log.write(data)
            if settings_log is not None:
                now = settings(rfd)
                if now != last:
                    settings_log.write(now + "\n")
                    last = now
            if os.path.exists(cmd_path):
                with open(cmd_path) as f:
                    orders = f.read().splitlines()
                os.unlink(cmd_path)
                for order in orders:
                    word, _, arg = order.partition(" ")
                    if word == "send":
                        os.write(wfd, bytes.fromhex(arg))
                    elif word == "exit":
                        return


if __name__ == "__main__":
    main()
