#!/usr/bin/env python3
"""relay_errors.py - where the time of each error goes in a ZMODEM transfer through the paced
null modem, from its transcript (tests/tools/nullmodem.py --log FILE).

    scripts/relay_errors.py [--dir a->b] [--quiet] LOG

The data direction (default a->b) is decoded as a receiver sees it (headers, subpackets and
their checks, after the relay's faults); the other direction for the receiver's hex headers.
Each ZRPOS the receiver sent while the data flowed is one row:

    t      the time the ZRPOS crossed (seconds from the relay's start)
    pos    its position
    cause  what the receiver had last seen before it: "bad sub" (a subpacket whose check
           failed), "bad hdr" (a damaged header), "wrong pos" (a ZDATA of another position),
           "garbage" (none of these: the receiver's garbage count or a time-out)
    ask    seconds from the end of that item to the ZRPOS crossing the line
    stale  bytes of the data direction from the end of that item to the sender's next header
    answer seconds from the ZRPOS to the end of that header
    first  seconds from that header to the end of the first good subpacket behind it
    lost   seconds from the start of the failed subpacket to the end of the first good one at
           its position, less the line time of that good subpacket: what the error cost
    more   ZRPOS sent again before the sender's answer arrived

A summary follows: errors, stale bytes and the costs added up. The transcript's times are
those of the pieces the line carried (1 ms or so apart), so each figure is good to a few ms.
"""
import argparse
import sys
import zlib

ZPAD, ZDLE = 0x2A, 0x18
ZRPOS, ZDATA = 9, 10
LINE_RATE = 11520.0


def crc16(data):
    crc = 0
    for c in data:
        crc ^= c << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def read_log(path, direction):
    """The bytes of each direction, with the time of the piece that carried each."""
    streams = {}
    with open(path) as f:
        for line in f:
            t, d, data = line.split()
            s = streams.setdefault(d, (bytearray(), []))
            raw = bytes.fromhex(data)
            s[0].extend(raw)
            s[1].extend([float(t)] * len(raw))
    empty = (bytearray(), [])
    back = "b->a" if direction == "a->b" else "a->b"
    return streams.get(direction, empty), streams.get(back, empty)


class Item:
    """A header or a subpacket: what, where it starts and ends in the stream (byte offsets)."""

    def __init__(self, kind, start, end, ok, htype=None, pos=None, endchar=None, length=0):
        self.kind, self.start, self.end, self.ok = kind, start, end, ok
        self.htype, self.pos, self.endchar, self.length = htype, pos, endchar, length


def decode(data):
    """Headers and subpackets as a receiver reads them: a header hunt, and after a ZDATA, ZFILE,
    ZSINIT or ZCOMMAND header subpackets until one ends the frame or fails."""
    items = []
    i, n = 0, len(data)

    def zdl(j):
        """One escaped byte at j: (value, next j); value >= 0x100 is a subpacket end."""
        if j >= n:
            return None, j
        c = data[j]
        if c != ZDLE:
            return c, j + 1
        j += 1
        while j < n and data[j] == ZDLE:
            j += 1
        if j >= n:
            return None, j
        c = data[j]
        if 0x68 <= c <= 0x6B:
            return 0x100 | c, j + 1
        if c == 0x6C:
            return 0x7F, j + 1
        if c == 0x6D:
            return 0xFF, j + 1
        if c & 0x60 == 0x40:
            return c ^ 0x40, j + 1
        return -1, j + 1

    while i < n:
        if data[i] != ZPAD:
            i += 1
            continue
        start = i
        while i < n and data[i] == ZPAD:
            i += 1
        if i + 1 >= n or data[i] != ZDLE:
            continue
        kind = data[i + 1]
        i += 2
        if kind == 0x42:  # hex
            digits = data[i:i + 14]
            i += 14
            try:
                body = bytes.fromhex(digits.decode("ascii"))
            except (UnicodeDecodeError, ValueError):
                items.append(Item("hdr", start, i, False))
                continue
            ok = len(body) == 7 and crc16(body) == 0
            items.append(Item("hdr", start, i, ok, body[0], int.from_bytes(body[1:5], "little")))
            continue
        if kind not in (0x41, 0x43):
            continue
        c32 = kind == 0x43
        body = bytearray()
        bad = False
        while len(body) < (9 if c32 else 7):
            v, i = zdl(i)
            if v is None or v < 0 or v >= 0x100:
                bad = True
                break
            body.append(v)
        if bad:
            items.append(Item("hdr", start, i, False))
            continue
        ok = (zlib.crc32(bytes(body[:5])) == int.from_bytes(body[5:9], "little")) if c32 else \
            crc16(body) == 0
        htype, pos = body[0], int.from_bytes(body[1:5], "little")
        items.append(Item("hdr", start, i, ok, htype, pos))
        if not ok or htype not in (2, 4, 10, 18):
            continue
        while True:  # subpackets
            sstart = i
            sub = bytearray()
            end = None
            while i < n:
                v, i = zdl(i)
                if v is None or v < 0:
                    break
                if v >= 0x100:
                    end = v & 0xFF
                    break
                sub.append(v)
                if len(sub) > 8192:
                    break
            if end is None:
                items.append(Item("sub", sstart, i, False, length=len(sub)))
                break
            check = bytearray()
            while len(check) < (4 if c32 else 2):
                v, i = zdl(i)
                if v is None or v < 0 or v >= 0x100:
                    break
                check.append(v)
            covered = bytes(sub) + bytes([end])
            if c32:
                good = len(check) == 4 and zlib.crc32(covered) == int.from_bytes(check, "little")
            else:
                good = len(check) == 2 and crc16(covered + bytes(check)) == 0
            items.append(Item("sub", sstart, i, good, endchar=end, length=len(sub)))
            if not good or end in (0x68, 0x6B):
                break
    return items


def budget(path, direction="a->b"):
    """The rows (one per ZRPOS, as dictionaries) and a summary of the transcript at `path`."""
    (fwd, ft), (back, bt) = read_log(path, direction)
    items = decode(fwd)
    replies = [it for it in decode(back) if it.kind == "hdr"]
    data_items = [it for it in items if it.kind == "hdr" and it.ok and it.htype == ZDATA]
    if not data_items:
        return [], None
    t_first = ft[data_items[0].start]
    rpos = [r for r in replies if r.ok and r.htype == ZRPOS and bt[r.end - 1] > t_first]
    rows = []
    for k, r in enumerate(rpos):
        t_r = bt[r.end - 1]
        # The last item that ended before the ZRPOS crossed.
        before = [it for it in items if ft[it.end - 1] <= t_r]
        cause_item = before[-1] if before else None
        if cause_item is None:
            cause = "garbage"
        elif cause_item.kind == "sub" and not cause_item.ok:
            cause = "bad sub"
        elif cause_item.kind == "hdr" and not cause_item.ok:
            cause = "bad hdr"
        elif cause_item.kind == "hdr" and cause_item.htype == ZDATA and cause_item.pos != r.pos:
            cause = "wrong pos"
        else:
            cause = "garbage"
        t_c = ft[cause_item.end - 1] if cause_item else t_r
        # The sender's next header after the ZRPOS (its answer: a ZDATA, normally).
        after = [it for it in items if it.kind == "hdr" and ft[it.start] > t_r]
        answer = after[0] if after else None
        nxt = rpos[k + 1] if k + 1 < len(rpos) else None
        more = sum(1 for r2 in rpos[k + 1:]
                   if answer is not None and bt[r2.end - 1] < ft[answer.end - 1])
        row = {"t": t_r, "pos": r.pos, "cause": cause, "ask": t_r - t_c, "more": more}
        if answer is not None and cause_item is not None:
            row["stale"] = answer.start - cause_item.end
            row["answer"] = ft[answer.end - 1] - t_r
            subs = [it for it in items if it.kind == "sub" and it.start >= answer.end]
            first = subs[0] if subs else None
            if first is not None and first.ok and answer.ok and answer.htype == ZDATA \
                    and answer.pos == r.pos \
                    and (nxt is None or ft[first.end - 1] < bt[nxt.end - 1]):
                row["first"] = ft[first.end - 1] - ft[answer.end - 1]
                row["lost"] = ft[first.end - 1] - ft[cause_item.start] \
                    - (first.end - first.start) / LINE_RATE
        rows.append(row)
    causes = {}
    for row in rows:
        causes[row["cause"]] = causes.get(row["cause"], 0) + 1
    summary = {
        "start": t_first, "end": max(ft[-1] if ft else 0, bt[-1] if bt else 0),
        "bad_subs": sum(1 for it in items if it.kind == "sub" and not it.ok),
        "bad_hdrs": sum(1 for it in items if it.kind == "hdr" and not it.ok),
        "causes": causes, "more": sum(row["more"] for row in rows)}
    for key in ("ask", "stale", "answer", "first", "lost"):
        summary[key] = [row[key] for row in rows if key in row]
    return rows, summary


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def analyse(path, direction, quiet):
    rows, summary = budget(path, direction)
    if summary is None:
        print("no ZDATA in the transcript")
        return 1
    if not quiet:
        print("%9s %9s %-9s %6s %6s %7s %6s %6s %5s" % (
            "t", "pos", "cause", "ask", "stale", "answer", "first", "lost", "more"))
        for row in rows:
            print("%9.3f %9d %-9s %6.3f %6s %7s %6s %6s %5d" % (
                row["t"], row["pos"], row["cause"], row["ask"],
                row.get("stale", "-"), "%.3f" % row["answer"] if "answer" in row else "-",
                "%.3f" % row["first"] if "first" in row else "-",
                "%.3f" % row["lost"] if "lost" in row else "-", row["more"]))

    def stats(v, fmt):
        if not v:
            return "-"
        return ("mean " + fmt + ", max " + fmt + ", total " + fmt) % (mean(v), max(v), sum(v))

    print("data from %.3f s to %.3f s; %d bad subpackets, %d bad headers in %s" % (
        summary["start"], summary["end"], summary["bad_subs"], summary["bad_hdrs"], direction))
    print("ZRPOS: %d (%s); sent again before the answer: %d" % (
        len(rows), ", ".join("%s %d" % kv for kv in sorted(summary["causes"].items())),
        summary["more"]))
    print("ask (s):    " + stats(summary["ask"], "%.3f"))
    print("stale (B):  " + stats(summary["stale"], "%.0f"))
    print("answer (s): " + stats(summary["answer"], "%.3f"))
    print("first (s):  " + stats(summary["first"], "%.3f"))
    print("lost (s):   " + stats(summary["lost"], "%.3f") + " over %d errors"
          % len(summary["lost"]))
    return 0


def main():
    ap = argparse.ArgumentParser(description="per-error time budget from a relay transcript")
    ap.add_argument("log")
    ap.add_argument("--dir", default="a->b", choices=("a->b", "b->a"),
                    help="the data direction (default a->b)")
    ap.add_argument("--quiet", action="store_true", help="the summary only")
    args = ap.parse_args()
    return analyse(args.log, args.dir, args.quiet)


if __name__ == "__main__":
    sys.exit(main())
