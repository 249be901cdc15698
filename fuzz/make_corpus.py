#!/usr/bin/env python3
"""Writes the seed corpus of each fuzzer to fuzz/corpus/<target>/: well-formed line input
(valid headers, subpackets and blocks) plus a few damaged forms, so fuzzing starts deep inside
the readers instead of at the header hunt. Run it again after changing it; file names are
stable."""
import binascii
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ZDLE = 0x18


def crc16(b):
    return binascii.crc_hqx(bytes(b), 0)


def esc(b):
    out = bytearray()
    for c in b:
        if (c & 0x7F) in (0x10, 0x11, 0x13, 0x18):
            out += bytes([ZDLE, c ^ 0x40])
        else:
            out.append(c)
    return bytes(out)


def hexhdr(t, d=(0, 0, 0, 0)):
    body = bytes([t, *d])
    c = crc16(body)
    body += bytes([c >> 8, c & 0xFF])
    return b"**\x18B" + body.hex().encode() + b"\r\n\x11"


def binhdr(t, d=(0, 0, 0, 0), c32=False):
    body = bytes([t, *d])
    if c32:
        return b"*\x18C" + esc(body + (zlib.crc32(body) & 0xFFFFFFFF).to_bytes(4, "little"))
    c = crc16(body)
    return b"*\x18A" + esc(body + bytes([c >> 8, c & 0xFF]))


def subpacket(data, end=0x6B, c32=False):
    if c32:
        chk = (zlib.crc32(bytes(data) + bytes([end])) & 0xFFFFFFFF).to_bytes(4, "little")
    else:
        c = crc16(bytes(data) + bytes([end]))
        chk = bytes([c >> 8, c & 0xFF])
    return esc(data) + bytes([ZDLE, end]) + esc(chk)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


payload = bytes(range(256))
info = b"hello.txt\x00" + b"1234 14155314136 100644 0 1 1234\x00"

# Header hunt and readers, with the subpacket that follows some headers.
write("fuzz_zheader", "zrqinit_hex", b"rz\r" + hexhdr(0))
write("fuzz_zheader", "zrinit_hex", hexhdr(1, (0, 4, 0, 0x23)))
write("fuzz_zheader", "zfile_bin16", binhdr(4, (0, 0, 0, 3)) + subpacket(info))
write("fuzz_zheader", "zfile_bin32", binhdr(4, (0, 0, 0, 3), True) + subpacket(info, c32=True))
write("fuzz_zheader", "zdata_bin32",
      binhdr(10, (0, 0, 0, 0), True) + subpacket(payload, 0x69, True) +
      subpacket(payload[:100], 0x68, True) + hexhdr(11, (100, 1, 0, 0)))
write("fuzz_zheader", "zdata_bin16",
      binhdr(10) + subpacket(payload, 0x6A) + subpacket(b"", 0x6B))
write("fuzz_zheader", "garbage_then_hex", b"\x00\xff*x*\x18Zq" * 4 + hexhdr(8))
write("fuzz_zheader", "cancel", b"\x18" * 8 + b"\x08" * 8)
write("fuzz_zheader", "zsinit_attn", binhdr(2) + subpacket(b"\x03\xdd\xde\x00"))
write("fuzz_zheader", "bad_crc", hexhdr(9, (1, 2, 3, 4))[:-5] + b"00\r\n")

# Subpacket readers: first byte picks the reader (bit 0: CRC-32), two bytes the limit.
for c32 in (0, 1):
    lim = (1024).to_bytes(2, "little")
    write("fuzz_zsubpacket", "full%d" % c32, bytes([c32]) + lim +
          subpacket(payload * 4, 0x69, c32 == 1) + subpacket(b"end", 0x6B, c32 == 1))
    write("fuzz_zsubpacket", "rubs%d" % c32, bytes([c32]) + lim +
          b"\x18l\x18m" + subpacket(b"\x7f\xff", 0x68, c32 == 1))
    write("fuzz_zsubpacket", "short_limit%d" % c32, bytes([c32]) + (16).to_bytes(2, "little") +
          subpacket(payload[:64], 0x6A, c32 == 1))
write("fuzz_zsubpacket", "cancel", b"\x00\x00\x04" + b"\x18" * 6)

# File-information blocks.
write("fuzz_interpretblock", "plain", info)
write("fuzz_interpretblock", "long_name", b"a" * 60 + b"\x00" + b"99 0\x00")
write("fuzz_interpretblock", "ctrl_name", b"x\x1b[2J\x07y\x00 12 777 0\x00")
write("fuzz_interpretblock", "no_nul", b"z" * 1024)
write("fuzz_interpretblock", "empty", b"\x00")


def xblock(num, data, crc, stx=False):
    size = 1024 if stx else 128
    data = bytes(data[:size]).ljust(size, b"\x1a")
    out = bytes([2 if stx else 1, num & 0xFF, 0xFF - (num & 0xFF)]) + data
    if crc:
        c = crc16(data)
        return out + bytes([c >> 8, c & 0xFF])
    return out + bytes([sum(data) & 0xFF])


# XMODEM engine: first byte bit 0..1 protocol (0 XMODEM, 1 1K, 2 YMODEM), bit 2 CRC.
write("fuzz_xmrec", "xmodem_sum", b"\x00" + xblock(1, payload, False) + xblock(2, b"x", False) + b"\x04\x04")
write("fuzz_xmrec", "xmodem_crc", b"\x04" + xblock(1, payload, True) + xblock(1, payload, True) + b"\x04\x04")
write("fuzz_xmrec", "xmodem1k", b"\x05" + xblock(1, payload * 4, True, True) + xblock(2, b"t", True) + b"\x04\x04")
write("fuzz_xmrec", "ymodem_hdr", b"\x06" + xblock(0, info, True) + xblock(1, payload * 4, True, True) + b"\x04\x04")
write("fuzz_xmrec", "cancel", b"\x04" + b"\x18\x18\x18")
write("fuzz_xmrec", "bad_number", b"\x04" + xblock(3, payload, True) + b"\x01\x01\x01")


def wxesc(b):
    out = bytearray()
    for c in b:
        if c in (0x10, 0x11, 0x13, 0x16):
            out += bytes([0x10, c ^ 0x40])
        else:
            out.append(c)
    return bytes(out)


def wxblock(num, data):
    data = bytes(data[:128]).ljust(128, b"\x1a")
    c = crc16(data)
    return b"\x16" + wxesc(bytes([0x01, num & 0xFF, 0xFF - (num & 0xFF)]) + data + bytes([c >> 8, c & 0xFF]))


write("fuzz_wxrec", "three_blocks", wxblock(1, payload) + wxblock(2, payload[128:]) + wxblock(3, b"end") + b"\x04\x04")
write("fuzz_wxrec", "repeat_and_skip", wxblock(1, payload) + wxblock(1, payload) + wxblock(3, b"") + wxblock(2, b"q"))
write("fuzz_wxrec", "escapes", wxblock(1, bytes([0x10, 0x11, 0x13, 0x16] * 32)) + b"\x04")
write("fuzz_wxrec", "cancel", b"\x18\x18\x18\x18")

# Telnet: first byte bit 0 COM-PORT session, the rest chunk size.
IAC = 255
write("fuzz_telnet", "negotiation", b"\x01" + bytes([IAC, 251, 0, IAC, 253, 0, IAC, 251, 3, IAC, 253, 44]) + b"data\xff\xff")
write("fuzz_telnet", "modemstate", b"\x03" + bytes([IAC, 250, 44, 107, 0xB0, IAC, 240, IAC, 250, 44, 106, 0x10, IAC, 240]))
write("fuzz_telnet", "text_cr", b"\x00" + b"a\r\x00b\r\nc" + bytes([IAC, 241, IAC, 243]))
write("fuzz_telnet", "long_sub", b"\x05" + bytes([IAC, 250, 44]) + bytes(range(1, 255)) * 8 + bytes([IAC, 240]))
