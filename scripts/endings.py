#!/usr/bin/env python3
"""endings.py - how vqterm's XMODEM and YMODEM transfers end against lrzsz on exec: lines.

usage: scripts/endings.py VQTERM [--runs N] [--cases NAME,...]

Runs vqterm in tmux (as tests/vqterm/e2e_vqterm.py does) and times, per case and run:
  end     from the moment the file is complete on the receiving side to the end of vqterm's
          transfer (its outcome pop-up, or the dialog gone for a vqterm without one);
  cancel  from the Esc typed in the middle of a transfer (115200 bit/s, timed) to the end of
          the lrzsz program at the other end.
Prints one line per case: the times of each run, then min, median and max. A run that does not
end within --limit seconds counts as that limit (shown with '>').
"""
import argparse
import os
import shlex
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "vqterm"))
import e2e_vqterm as e2e  # noqa: E402

PAYLOAD = bytes((i * 7 + i // 251) & 0xFF for i in range(3000))
BIG = bytes((i * 11) & 0xFF for i in range(100000))


def transfer_ended(s):
    rows = "".join(s.screen())
    return ("INFORMATION" in rows or "ERROR" in rows or
            ("SEND A FILE" not in rows and "RECEIVE A FILE" not in rows))


def run_end(vqterm, keys, direction, peer, answer, received, limit):
    """Seconds from the file's arrival to the end of the transfer in vqterm."""
    with e2e.lrzsz_dirs(direction, "src.dat", PAYLOAD, "vq_endings_") as (work, home, far):
        s = e2e.Session(vqterm, peer=None, cwd=home, env={
            "VQ_COM1": "exec:cd %s && exec %s" % (shlex.quote(far), peer), "VQ_PACE": "fast"})
        try:
            s.wait_line(1, "-- MAIN MENU --")
            e2e.start_transfer(s, keys, direction, answer)
            path = os.path.join(far if direction == "S" else home, received)
            s.wait(lambda: (e2e.contents(path) or b"")[:len(PAYLOAD)] == PAYLOAD, "the file",
                   timeout=60)
            arrived = time.monotonic()
            return waited(s, lambda: transfer_ended(s), arrived, limit)
        finally:
            s.close()


def run_cancel(vqterm, keys, direction, peer, answer, limit):
    """Seconds from the Esc to the end of the lrzsz program."""
    with e2e.lrzsz_dirs(direction, "big.dat", BIG, "vq_endings_") as (work, home, far):
        ended = os.path.join(work, "ended")
        command = "cd %s && %s; echo $? > %s" % (shlex.quote(far), peer, shlex.quote(ended))
        s = e2e.Session(vqterm, env={"VQ_COM1": "exec:" + command}, peer=None, cwd=home)
        try:
            s.wait_line(1, "-- MAIN MENU --")
            e2e.at_115200(s)
            e2e.start_transfer(s, keys, direction, answer)
            s.wait_text("Bytes Transferred")
            s.keys("Escape")
            return waited(s, lambda: os.path.exists(ended), time.monotonic(), limit)
        finally:
            s.close()


def waited(s, done, since, limit):
    """Seconds from `since` until `done`, None after `limit`."""
    try:
        s.wait(done, "the end", timeout=limit)
    except e2e.Failure:
        return None
    return time.monotonic() - since


CASES = {
    "end-xmodem-rx": lambda v, l: run_end(v, "p1", "S", "rx -c got.dat", "src.dat", "got.dat", l),
    "end-ymodem-rb": lambda v, l: run_end(v, "p4", "S", "rb", "src.dat", "src.dat", l),
    "end-ymodem-sb": lambda v, l: run_end(v, "p4", "R", "sb src.dat", "./", "src.dat", l),
    "cancel-xmodem-rx": lambda v, l: run_cancel(v, "p1", "S", "rx -c got.dat", "big.dat", l),
    "cancel-ymodem-rb": lambda v, l: run_cancel(v, "p4", "S", "rb", "big.dat", l),
    "cancel-ymodem-sb": lambda v, l: run_cancel(v, "p4", "R", "sb big.dat", "./", l),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("vqterm")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--limit", type=float, default=150)
    ap.add_argument("--cases", default=",".join(CASES))
    args = ap.parse_args()
    vqterm = os.path.abspath(args.vqterm)
    for name in args.cases.split(","):
        times = []
        for _ in range(args.runs):
            t = CASES[name](vqterm, args.limit)
            times.append(args.limit if t is None else t)
            print("  %s run: %s" % (name, ">%.0f" % args.limit if t is None else "%.1f" % t),
                  flush=True)
        print("%-18s min %.1f  median %.1f  max %.1f s  (%d runs)" % (
            name, min(times), statistics.median(times), max(times), len(times)), flush=True)


if __name__ == "__main__":
    main()
