"""File checks shared by the end-to-end scripts and scripts/faultmatrix.py."""


def read(path):
    """The bytes of the file at `path`, or None when it cannot be read (not there, say)."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def padded_equal(got, data):
    """Whether `got` is `data`, or `data` padded with 0x1A to whole 128-byte blocks: XMODEM and
    Windowed XMODEM keep the padding of the last block."""
    if got == data:
        return True
    return (got is not None and len(got) % 128 == 0 and got[:len(data)] == data
            and got[len(data):] == b"\x1a" * (len(got) - len(data)))
