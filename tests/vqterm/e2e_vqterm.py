#!/usr/bin/env python3
"""End-to-end tests of the built vqterm, driven in tmux with a scripted peer on COM1.

usage: e2e_vqterm.py PATH_TO_VQTERM [SCENARIO...]

Each scenario runs vqterm in its own tmux server (private socket, 80x25 window) with
VQ_COM1=exec:e2e_peer.py, types keys with send-keys and polls capture-pane for the expected
text with a generous time-out, so a loaded machine only makes it slower.
"""
import contextlib
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from filecheck import read as contents  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "e2e_peer.py")
TIMEOUT = float(os.environ.get("VQ_E2E_TIMEOUT", "30"))


class Failure(Exception):
    pass


class Session:
    def __init__(self, vqterm, args=(), env=None, peer="exec", cwd=None, com=1,
                 stderr_on_screen=False, shell_prefix="", rows=25):
        self.dir = tempfile.mkdtemp(prefix="vqterm_e2e_")
        self.sock = os.path.join(self.dir, "tmux.sock")
        self.log = os.path.join(self.dir, "peer.log")
        self.cmd = os.path.join(self.dir, "peer.cmd")
        self.status = os.path.join(self.dir, "status")
        self.settings_log = os.path.join(self.dir, "settings")
        self.peer_process = None
        open(self.log, "wb").close()
        open(self.settings_log, "w").close()
        settings = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "screen"}
        if peer == "pty":
            # The peer holds a pty's master; vqterm opens the slave as a serial device, so the
            # line settings it programs can be read back.
            path_file = os.path.join(self.dir, "pty")
            self.peer_process = subprocess.Popen(
                [sys.executable, PEER, self.log, self.cmd, "--pty", path_file, self.settings_log])
            self.wait(lambda: os.path.exists(path_file), "the peer's pty")
            with open(path_file) as f:
                settings["VQ_COM1"] = f.read().strip()
        elif peer == "exec":
            settings["VQ_COM%d" % com] = "exec:%s %s %s %s" % (
                shlex.quote(sys.executable), shlex.quote(PEER), shlex.quote(self.log),
                shlex.quote(self.cmd))
        settings.update(env or {})
        exports = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in settings.items())
        st = shlex.quote(self.status)
        # The wrapper records the terminal settings before and after and the exit status, then
        # stays, so the pane can be inspected after vqterm ended.
        # Standard error goes to a file, or (as for a user) to the terminal vqterm draws on.
        errors = "" if stderr_on_screen else "2>" + shlex.quote(os.path.join(self.dir, "stderr"))
        script = shell_prefix + ("cd %s; stty -g > %s.before; env %s %s %s %s; echo $? > %s.tmp; "
                  "stty -g > %s.after; mv %s.tmp %s; echo '[vqterm ended]'; sleep 600") % (
            shlex.quote(cwd or self.dir), st, exports, shlex.quote(vqterm), " ".join(shlex.quote(a) for a in args),
            errors, st, st, st, st)
        self.tmux("new-session", "-d", "-x", "80", "-y", str(rows), "-s", "t", "sh", "-c", script)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null"] + list(args),
                              check=True, capture_output=True, text=True).stdout

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)
        if self.peer_process is not None:
            self.peer_process.kill()
            self.peer_process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def line_settings(self):
        with open(self.settings_log) as f:
            return f.read().splitlines()

    def screen(self):
        if not os.path.exists(self.sock):
            return []
        return self.tmux("capture-pane", "-p", "-t", "t").split("\n")

    def line(self, n):  # 1-based screen line
        rows = self.screen()
        return rows[n - 1] if n - 1 < len(rows) else ""

    def wait(self, predicate, what, timeout=None):
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise Failure("timed out waiting for %s; screen:\n%s" % (what, "\n".join(self.screen())))

    def wait_text(self, text):
        self.wait(lambda: any(text in row for row in self.screen()), repr(text))

    def wait_line(self, n, text):
        self.wait(lambda: self.line(n).rstrip() == text, "line %d == %r" % (n, text))

    def keys(self, *names):
        self.tmux("send-keys", "-t", "t", *names)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def peer_send(self, data):
        deadline = time.monotonic() + TIMEOUT
        while os.path.exists(self.cmd):
            if time.monotonic() > deadline:
                raise Failure("peer does not take orders")
            time.sleep(0.02)
        tmp = self.cmd + ".tmp"
        with open(tmp, "w") as f:
            f.write(data)
        os.rename(tmp, self.cmd)

    def peer_log(self):
        with open(self.log, "rb") as f:
            return f.read()

    def wait_peer(self, data):
        self.wait(lambda: self.peer_log().endswith(data), "peer to receive %r (has %r)" %
                  (data, self.peer_log()[-40:]))

    def exit_status(self):
        self.wait(lambda: os.path.exists(self.status), "vqterm to end")
        with open(self.status) as f:
            return int(f.read().strip())

    def tty_restored(self):
        with open(self.status + ".before") as a, open(self.status + ".after") as b:
            return a.read() == b.read()

    def stderr(self):
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read()


def check(cond, message):
    if not cond:
        raise Failure(message)


MENU = ["-- MAIN MENU --",
        "T - enter Terminal mode",
        "    Alt-X leaves terminal mode",
        "H - toggle Host mode (now OFF)",
        "G - toGgle half-duplex mode (now OFF)",
        "C - change Comm parameters (now 2400,N,8,1)",
        "P - Select protocol, currently XModem",
        "S - Send a file",
        "R - Receive a file",
        "Q - Quit"]


def popup_rows(s):
    """The box of a pop-up (screen columns 16..61, lines 7..11) as shown."""
    return [row[15:61] for row in s.screen()[6:11]]


def wait_popup(s, title, text, timeout=None):
    """Waits for the pop-up `title` with its message `text`, checks that it stays until a key
    is pressed, and closes it. VQ_E2E_SHOW=1 prints each pop-up seen."""
    def shown():
        rows = popup_rows(s)
        return len(rows) == 5 and title in rows[0] and rows[3][2:].rstrip(" \u2502") == text
    s.wait(shown, "the %s pop-up %r" % (title, text), timeout=timeout)
    if os.environ.get("VQ_E2E_SHOW"):
        print("\n".join(popup_rows(s)), flush=True)
    time.sleep(0.5)
    check(shown(), "the %s pop-up %r went away without a key" % (title, text))
    s.type(" ")
    s.wait(lambda: not shown(), "the pop-up to close after a key")


def quit_and_check(s):
    s.type("q")
    check(s.exit_status() == 0, "exit status after Q")
    s.wait_text("[vqterm ended]")
    check(not any("MAIN MENU" in row for row in s.screen()), "menu left on the screen after Q")
    check(s.tty_restored(), "terminal settings not restored")


# ---- scenarios ----

def invalid_port(vqterm):
    for arg in ["0", "5", "abc", "9x", "-1", "4294967297"]:
        r = subprocess.run([vqterm, arg], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=TIMEOUT)
        check(r.returncode == 4, "vqterm %s: status %d" % (arg, r.returncode))
        check(r.stdout == b"Invalid Port Specified\n\n", "vqterm %s printed %r" % (arg, r.stdout))


def port_argument(vqterm):
    """vqterm 3 talks on COM3 (COM1 has no UART here, so it could not be used by mistake)."""
    s = Session(vqterm, args=["3"], env={"VQ_UART1": "none"}, com=3)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_line(25, "  CTS   DSR   DCD")
        s.type("com3")
        s.wait_peer(b"com3")
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        quit_and_check(s)
    finally:
        s.close()


def cant_open_port(vqterm):
    s = Session(vqterm, env={"VQ_UART1": "none"}, peer=None)
    try:
        s.wait_text("Can't open port")
        s.wait_text("ERROR")
        s.type(" ")
        check(s.exit_status() == 3, "exit status after Can't open port")
        check(b"Abnormal program termination" in s.stderr(), "abnormal end message")
        check(s.tty_restored(), "terminal settings not restored")
    finally:
        s.close()


def main_menu(vqterm):
    s = Session(vqterm)
    try:
        for n, text in enumerate(MENU, 1):
            s.wait_line(n, text)
        s.type("H")
        s.wait_line(4, "H - toggle Host mode (now ON)")
        s.type("g")  # lower case; half duplex takes over from host mode
        s.wait_line(5, "G - toGgle half-duplex mode (now ON)")
        s.wait_line(4, "H - toggle Host mode (now OFF)")
        s.type("G")
        s.wait_line(5, "G - toGgle half-duplex mode (now OFF)")
        # Two-code keys are ignored: Up would read as 'H', F1 as ';', Alt-X as '-'.
        s.keys("Up", "F1", "M-x", "Left")
        s.type("h")
        s.wait_line(4, "H - toggle Host mode (now ON)")
        s.type("h")
        s.wait_line(4, "H - toggle Host mode (now OFF)")
        s.keys("C-c")  # captured: nothing happens, the program keeps running
        s.type("p3")
        s.wait_line(7, "P - Select protocol, currently Windowed XModem")
        s.type("P")
        s.wait_line(1, "-- SELECT PROTOCOL --")
        s.keys("Escape")
        s.wait_line(7, "P - Select protocol, currently Windowed XModem")
        quit_and_check(s)
    finally:
        s.close()


def comm_parameters(vqterm):
    s = Session(vqterm, peer="pty")
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.wait(lambda: s.line_settings()[-1:] == ["2400 8 none 1"], "the line at 2400 8N1")
        programmed = s.line_settings()
        s.type("c")
        s.wait_line(1, "-- COMM PARAMETERS --")
        s.wait_line(2, "  (Presently 2400,N,8,1)")
        s.type("B")
        s.wait_line(13, "7 - 38400, 8 - 57600, 9 - 115200")
        s.type("9")
        s.wait_line(2, "  (Presently 115200,N,8,1)")
        s.type("A")
        s.wait_line(6, "C - change Comm parameters (now 2400,N,8,1)")
        check(s.line_settings() == programmed, "A changed the line: %r" % s.line_settings())
        s.type("CB9")
        s.wait_line(2, "  (Presently 115200,N,8,1)")
        s.type("Q")
        s.wait_line(6, "C - change Comm parameters (now 115200,N,8,1)")
        s.wait(lambda: s.line_settings()[-1:] == ["115200 8 none 1"], "the line at 115200")
        s.type("CP2D7S2")
        s.wait_line(2, "  (Presently 115200,E,7,2)")
        s.type("Q")
        s.wait_line(6, "C - change Comm parameters (now 115200,E,7,2)")
        # A Linux pty keeps CS8 and no parity whatever is asked; speed and stop bits do show.
        s.wait(lambda: s.line_settings()[-1:] == ["115200 8 none 2"], "two stop bits")
        s.type("CB5Q")
        s.wait(lambda: s.line_settings()[-1:] == ["9600 8 none 2"], "the line at 9600")
        quit_and_check(s)
    finally:
        s.close()


def fast_clock(vqterm):
    # A UART with a 1 MHz clock (the rate at divisor 1): the menus show, and the serial device
    # is set to, the rates the line really runs at.
    s = Session(vqterm, peer="pty", env={"VQ_BAUDBASE1": "1000000"})
    try:
        s.wait_line(6, "C - change Comm parameters (now 2403,N,8,1)")
        s.wait(lambda: s.line_settings()[-1:] == ["2403 8 none 1"], "the line at 2403")
        s.type("CB")
        s.wait_line(13, "7 - 38461, 8 - 58823, 9 - 125000")
        s.type("9Q")
        s.wait_line(6, "C - change Comm parameters (now 125000,N,8,1)")
        s.wait(lambda: s.line_settings()[-1:] == ["125000 8 none 1"], "the line at 125000")
        quit_and_check(s)
    finally:
        s.close()


def terminal_echo(vqterm):
    s = Session(vqterm)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_line(25, "  CTS   DSR   DCD")
        s.peer_send("send " + b"hello\r\n".hex())
        s.wait_line(1, "hello")
        s.type("xy")
        s.wait_peer(b"xy")
        check("xy" not in s.line(2), "keys shown without an echo mode")
        s.keys("C-c")
        s.wait_peer(b"xy\x03")
        s.keys("C-\\")  # Ctrl-Break
        s.wait_peer(b"xy\x03\x03")
        s.keys("F1", "Up")
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        check(s.line(25).rstrip() == "  CTS   DSR   DCD", "status line left under the menu")
        check(s.peer_log() == b"xy\x03\x03", "two-code keys sent something: %r" % s.peer_log())

        s.type("HT")  # host mode: what arrives is shown and sent back
        s.wait_text("CTS")
        s.peer_send("send " + b"ab".hex())
        s.wait_line(1, "ab")
        s.wait_peer(b"\x03\x03ab")
        s.type("k")
        s.wait_peer(b"abk")
        s.wait_line(1, "abk")
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")

        s.type("GT")  # half duplex: typed keys are shown, received bytes not sent back
        s.wait_text("CTS")
        s.type("zz")
        s.wait_peer(b"abkzz")
        s.wait_line(1, "zz")
        s.peer_send("send " + b"r".hex())
        s.wait_line(1, "zzr")
        s.keys("C-c")
        s.wait_peer(b"abkzz\x03")
        s.wait_line(1, "zzr\u2665")  # the code-page-437 glyph of 0x03
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        check(s.peer_log() == b"xy\x03\x03abkzz\x03", "bytes sent: %r" % s.peer_log())
        quit_and_check(s)
    finally:
        s.close()


def escape_sequences(vqterm):
    s = Session(vqterm)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_text("CTS")
        esc = b"\x1b"
        out = (esc + b"Y7o" + b"Q"                    # line 24, column 80
               + esc + b"Y  " + b"TOP"                # line 1, column 1
               + esc + b"Y\x7f " + b"!"               # line 96: ignored, stays after TOP
               + esc + b"Y" + bytes([31 + 10, 31 + 5]) + b"0123456789"
               + esc + b"Y" + bytes([31 + 10, 31 + 8]) + esc + b"K"   # line 10 cut at column 8
               + esc + b"Y" + bytes([31 + 12, 31 + 1]) + esc + b"D" + b"W"  # wraps to 80 of 11
               + esc + b"Z" + b"z"                    # unknown: consumed; z at column 1
               + esc + b"Y" + bytes([31 + 24, 31 + 1]) + b"\x09" + b"\xe9")
        s.peer_send("send " + out.hex())
        s.wait_line(1, "TOP!")
        s.wait(lambda: s.line(24).rstrip().endswith("Q") and len(s.line(24).rstrip()) == 80,
               "Q at line 24 column 80")
        s.wait_line(10, "    012")
        s.wait(lambda: s.line(11).rstrip() == "z" + " " * 78 + "W", "W at column 80 of line 11")
        # Code page 437: 0x09 is a circle, 0xE9 a capital theta.
        check(s.line(24).startswith("\u25cb\u0398"), "TAB glyph and 0xE9: %r" % s.line(24)[:4])

        # ESC J from the middle of line 10 clears the rest of the window, not the status line.
        s.peer_send("send " + (esc + b"Y" + bytes([31 + 10, 31 + 6]) + esc + b"J").hex())
        s.wait_line(10, "    0")
        s.wait_line(11, "")
        s.wait_line(24, "")
        s.wait_line(1, "TOP!")
        s.wait_line(25, "  CTS   DSR   DCD")

        # A caller who stops after ESC Y does not freeze terminal mode: keys still go out and
        # Alt-X still leaves.
        s.peer_send("send " + (esc + b"Y").hex())
        time.sleep(0.3)
        s.type("k")
        s.wait_peer(b"k")
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        quit_and_check(s)
    finally:
        s.close()


def carrier_drop(vqterm):
    s = Session(vqterm)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_line(25, "  CTS   DSR   DCD")
        s.peer_send("exit")  # the peer ends: its modem signals drop
        s.wait(lambda: "DCD" not in s.line(25), "DCD to leave the status line")
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        quit_and_check(s)
    finally:
        s.close()


def sigterm(vqterm):
    """A SIGTERM in terminal mode ends vqterm in order: terminal settings and screen back."""
    s = Session(vqterm)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_line(25, "  CTS   DSR   DCD")
        shell = s.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip()
        pids = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout.split()
        check(len(pids) == 1, "vqterm's process: %r" % pids)
        os.kill(int(pids[0]), 15)
        status = s.exit_status()
        check(status == 128 + 15, "exit status after SIGTERM: %d" % status)
        s.wait_text("[vqterm ended]")
        check(not any("CTS" in row for row in s.screen()), "vqterm's screen left behind")
        check(s.tty_restored(), "terminal settings not restored")
    finally:
        s.close()


def small_terminal(vqterm):
    s = Session(vqterm)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.tmux("resize-window", "-t", "t", "-x", "60", "-y", "20")
        s.wait_text("needs an 80x24 terminal")
        s.tmux("resize-window", "-t", "t", "-x", "80", "-y", "25")
        s.wait_line(1, "-- MAIN MENU --")
        s.wait_line(10, "Q - Quit")
        quit_and_check(s)
    finally:
        s.close()


def exec_stderr(vqterm):
    """The far program's standard error stays off the screen: in the log of the exec: line
    (sx says "Give your local XMODEM receive command now." even with -q), or on the line itself
    when the command asks for it with 2>&1."""
    if not have("sx"):
        return
    runtime = tempfile.mkdtemp(prefix="vqterm_run_")
    os.chmod(runtime, 0o700)
    log = os.path.join(runtime, "vqcomm", "exec-COM1.log")
    s = Session(vqterm, env={"VQ_COM1": "exec:sx -q /etc/hostname", "XDG_RUNTIME_DIR": runtime},
                peer=None, stderr_on_screen=True)
    try:
        s.wait(lambda: os.path.exists(log) and b"Give your local" in open(log, "rb").read(),
               "sx's words in " + log)
        time.sleep(0.3)  # a last redraw
        for n, text in enumerate(MENU, 1):
            s.wait_line(n, text)
        check(not any("Give your" in row for row in s.screen()), "stderr on the screen")
        quit_and_check(s)
    finally:
        s.close()
    s = Session(vqterm, env={"VQ_COM1": "exec:echo on-the-line >&2; cat", "XDG_RUNTIME_DIR": runtime},
                peer=None, stderr_on_screen=True)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_line(25, "  CTS   DSR   DCD")
        s.wait(lambda: not any("on-the-line" in row for row in s.screen()) and
               b"on-the-line" in open(log, "rb").read(), "the word in the log only")
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        quit_and_check(s)
    finally:
        s.close()
    s = Session(vqterm, env={"VQ_COM1": "exec:(echo on-the-line >&2; cat) 2>&1",
                             "XDG_RUNTIME_DIR": runtime}, peer=None, stderr_on_screen=True)
    try:
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_line(25, "  CTS   DSR   DCD")
        s.wait_line(1, "on-the-line")  # received on the line, shown in terminal mode
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        quit_and_check(s)
    finally:
        s.close()
        shutil.rmtree(runtime, ignore_errors=True)


def terminal_80x24(vqterm):
    """The 80x24 of most terminal emulators: the status line stays on the last row, every menu
    line in its place, and terminal mode shows the lines around the cursor."""
    s = Session(vqterm, rows=24)
    try:
        for n, text in enumerate(MENU, 1):
            s.wait_line(n, text)
        s.type("cB")
        s.wait_line(13, "7 - 38400, 8 - 57600, 9 - 115200")
        s.type("xA")
        s.wait_line(1, "-- MAIN MENU --")
        s.type("S")
        s.wait_text("File Name:")
        s.keys("Enter")  # a blank name
        s.wait_line(1, "-- MAIN MENU --")
        s.type("T")
        s.wait_line(24, "  CTS   DSR   DCD")
        s.peer_send("send " + "".join("line%02d\r\n" % i for i in range(1, 31)).encode().hex())
        # 30 lines scrolled the window: lines 08..30 and the cursor's empty line 24 remain; the
        # cursor is on line 24, so line 1 (line08) gives way.
        s.wait_line(22, "line30")
        s.wait_line(1, "line09")
        s.wait_line(24, "  CTS   DSR   DCD")
        s.peer_send("send " + (b"\x1bY" + bytes([32, 32]) + b"TOP").hex())  # to line 1
        s.wait_line(1, "TOPe08")
        s.wait_line(24, "  CTS   DSR   DCD")
        s.keys("M-x")
        s.wait_line(1, "-- MAIN MENU --")
        s.tmux("resize-window", "-t", "t", "-x", "80", "-y", "25")
        s.wait_line(25, "  CTS   DSR   DCD")
        s.wait_line(10, "Q - Quit")
        quit_and_check(s)
    finally:
        s.close()


# ---- transfers against lrzsz (black-box peers on an exec: line) ----

def have(program):
    return shutil.which(program) is not None


@contextlib.contextmanager
def lrzsz_dirs(direction, name, data, prefix="vqterm_xfer_"):
    """A work directory with `home` (vqterm's) and `far` (the lrzsz program's), the file `name`
    holding `data` on the sending side (home for S, far for R). Yields (work, home, far)."""
    work = tempfile.mkdtemp(prefix=prefix)
    home, far = os.path.join(work, "home"), os.path.join(work, "far")
    os.makedirs(home)
    os.makedirs(far)
    with open(os.path.join(home if direction == "S" else far, name), "wb") as f:
        f.write(data)
    try:
        yield work, home, far
    finally:
        shutil.rmtree(work, ignore_errors=True)


def at_115200(s):
    """From the main menu: the line to 115200 bit/s."""
    s.type("cB9Q")
    s.wait_line(6, "C - change Comm parameters (now 115200,N,8,1)")


def start_transfer(s, menu_keys, direction, answer):
    """From the main menu: the protocol keys, S or R, and the answer to the dialog's prompt."""
    s.type(menu_keys + direction)
    batch_receive = direction == "R" and menu_keys in ("p4", "p5")
    s.wait_text("Storage Path:" if batch_receive else "File Name:")
    s.type(answer)
    s.keys("Enter")


def transfer(vqterm, menu_keys, direction, peer_command, answer, check_result, lingers=False,
             ends_within=None, outcome="3000 Bytes Transferred"):
    """Runs one transfer: vqterm in directory `home` (holding src.dat), the lrzsz peer in `far`
    (sending src.dat from there, or receiving into it). The INFORMATION pop-up `outcome` must
    follow, within `ends_within` seconds of the file's arrival when that is given."""
    payload = bytes((i * 7 + i // 251) & 0xFF for i in range(3000))
    with lrzsz_dirs(direction, "src.dat", payload) as (work, home, far):
        os.makedirs(os.path.join(home, "in"))
        command = "cd %s && exec %s" % (shlex.quote(far), peer_command)
        s = Session(vqterm, env={"VQ_COM1": "exec:" + command, "VQ_PACE": "fast"}, peer=None,
                    cwd=home)
        try:
            s.wait_line(1, "-- MAIN MENU --")
            start_transfer(s, menu_keys, direction, answer)
            transfer_outcome(s, home, far, payload, check_result, lingers, ends_within, outcome,
                             menu_keys)
            quit_and_check(s)
        finally:
            s.close()


def transfer_outcome(s, home, far, payload, check_result, lingers, ends_within, outcome,
                     menu_keys):
    s.wait(lambda: check_result(home, far, payload), "the transferred file")
    if lingers:
        # The peer has what it needs and ends. A sender may then wait on for a last reply
        # that the ending peer's pty dropped (seen under load): Esc stops it.
        try:
            s.wait(lambda: "INFORMATION" in "".join(s.screen()), "the outcome", timeout=3)
        except Failure:
            s.keys("Escape")
            outcome = None
    if outcome is not None:
        wait_popup(s, "INFORMATION", outcome, timeout=ends_within)
    else:
        wait_popup(s, "ERROR", "Transfer Cancelled")
    s.wait(lambda: "A FILE" not in "".join(s.screen()), "the dialog to close")
    s.wait_line(7, "P - Select protocol, currently " + {
        "p1": "XModem", "p2": "1K XModem", "p4": "YModem", "p5": "ZModem"}[menu_keys])


def padded(path, payload, block):
    data = contents(path)
    return (data is not None and len(data) % block == 0 and data.startswith(payload)
            and set(data[len(payload):]) <= {0x1A})


def xmodem_receive(vqterm):
    if not have("sx"):
        return
    transfer(vqterm, "p1", "R", "sx src.dat", "got.dat",
             lambda home, far, data: padded(os.path.join(home, "got.dat"), data, 128),
             outcome="3072 Bytes Transferred")


# The senders' endings: rx and rb flush their pty as they end, which can lose their last answer
# (now and then the EOT's ACK; the ACK of the empty block 0 that ends a YMODEM batch nearly
# always). Every block has been acknowledged by then: the dialog closes all the same, without
# an Esc (it took some 110 s and 100 s): at most two EOTs ten seconds apart, two seconds for the
# batch end.
XMODEM_ENDING_SECONDS = 25
YMODEM_ENDING_SECONDS = 12


def xmodem_send(vqterm):
    if not have("rx"):
        return
    transfer(vqterm, "p1", "S", "rx -c got.dat", "src.dat",
             lambda home, far, data: padded(os.path.join(far, "got.dat"), data, 128),
             ends_within=XMODEM_ENDING_SECONDS, outcome="3072 Bytes Transferred")


def xmodem1k_send(vqterm):
    if not have("rx"):
        return
    transfer(vqterm, "p2", "S", "rx -c got.dat", "src.dat",
             lambda home, far, data: padded(os.path.join(far, "got.dat"), data, 128),
             ends_within=XMODEM_ENDING_SECONDS, outcome="3072 Bytes Transferred")


def ymodem_receive(vqterm):
    if not have("sb"):
        return
    transfer(vqterm, "p4", "R", "sb src.dat", "in/",
             lambda home, far, data: contents(os.path.join(home, "in", "src.dat")) == data)


def ymodem_send(vqterm):
    if not have("rb"):
        return
    os_name = "src.dat"
    transfer(vqterm, "p4", "S", "rb", "*.dat",
             lambda home, far, data: contents(os.path.join(far, os_name)) == data and
             not os.path.exists(os.path.join(far, os_name + ".0")),
             ends_within=YMODEM_ENDING_SECONDS)


RELAY = os.path.join(HERE, "..", "tools", "nullmodem.py")


def sends_over_relay(vqterm):
    """The senders' endings over a paced null modem that never hangs up (vqterm on a pty as on
    a serial device at 115200, rx and rb on the other side): the same outcome within seconds."""
    if not (have("rx") and have("rb")):
        return
    relay = subprocess.Popen([sys.executable, RELAY, "--baud", "115200"], stdout=subprocess.PIPE,
                             text=True)
    work = tempfile.mkdtemp(prefix="vqterm_relay_")
    try:
        sides = dict(relay.stdout.readline().split() for _ in range(2))
        home, far = os.path.join(work, "home"), os.path.join(work, "far")
        os.makedirs(home)
        os.makedirs(far)
        payload = bytes((i * 7 + i // 251) & 0xFF for i in range(3000))
        with open(os.path.join(home, "src.dat"), "wb") as f:
            f.write(payload)
        s = Session(vqterm, env={"VQ_COM1": sides["A"]}, peer=None, cwd=home)
        try:
            s.wait_line(1, "-- MAIN MENU --")
            at_115200(s)
            for keys, peer, got, outcome, ending in (
                    ("p1", "rx -c got.dat", "got.dat", "3072 Bytes Transferred",
                     XMODEM_ENDING_SECONDS),
                    ("p4", "rb", "src.dat", "3000 Bytes Transferred", YMODEM_ENDING_SECONDS)):
                far_end = subprocess.Popen("exec %s <%s >%s 2>/dev/null" % (
                    peer, sides["B"], sides["B"]), shell=True, cwd=far)
                start_transfer(s, keys, "S", "src.dat")
                s.wait(lambda: (contents(os.path.join(far, got)) or b"")[:3000] == payload,
                       "the file at the far end")
                wait_popup(s, "INFORMATION", outcome, timeout=ending)
                far_end.wait(timeout=TIMEOUT)
                s.wait_line(1, "-- MAIN MENU --")
            quit_and_check(s)
        finally:
            s.close()
    finally:
        relay.terminate()
        relay.wait()
        shutil.rmtree(work, ignore_errors=True)


def cancelled_send(vqterm, menu_keys, peer_command):
    """Esc in the middle of a send on a timed 115200 bit/s line: the receiving lrzsz program must
    see the cancel and end within seconds, while vqterm stays. (CANs that went out glued to a
    block came in before rx and rb emptied their input behind their answer, and they waited
    some 50 s.)"""
    with lrzsz_dirs("S", "big.dat", bytes((i * 11) & 0xFF for i in range(100000)),
                    "vqterm_cancel_") as (work, home, far):
        ended = os.path.join(work, "ended")
        command = "cd %s && %s; echo $? > %s" % (shlex.quote(far), peer_command,
                                                 shlex.quote(ended))
        s = Session(vqterm, env={"VQ_COM1": "exec:" + command}, peer=None, cwd=home)
        try:
            s.wait_line(1, "-- MAIN MENU --")
            at_115200(s)
            start_transfer(s, menu_keys, "S", "big.dat")
            s.wait_text("Bytes Transferred")
            s.keys("Escape")
            pressed = time.monotonic()
            s.wait(lambda: os.path.exists(ended), "the peer to end after Esc",
                   timeout=CANCEL_SECONDS)
            print("  %s ended %.1f s after Esc" % (peer_command.split()[0],
                                                   time.monotonic() - pressed))
            wait_popup(s, "ERROR", "Transfer Cancelled")
            s.wait(lambda: "SEND A FILE" not in "".join(s.screen()), "the dialog to close")
            quit_and_check(s)
        finally:
            s.close()


CANCEL_SECONDS = 8


def failed_transfer(vqterm, menu_keys, direction, peer_command, answer, text, shell_prefix="",
                    escape=False, size=3000):
    """A transfer that fails must say so until a key is pressed: the ERROR pop-up with the
    status text of the failure (the dialog used to vanish within 50 ms)."""
    with lrzsz_dirs(direction, "src.dat", bytes((i * 5) & 0xFF for i in range(size)),
                    "vqterm_fail_") as (work, home, far):
        command = "cd %s && exec %s" % (shlex.quote(far), peer_command)
        env = {"VQ_COM1": "exec:" + command}
        if not escape:
            env["VQ_PACE"] = "fast"
        s = Session(vqterm, env=env, peer=None, cwd=home, shell_prefix=shell_prefix)
        try:
            s.wait_line(1, "-- MAIN MENU --")
            start_transfer(s, menu_keys, direction, answer)
            if escape:
                s.wait_text("Received")
                s.keys("Escape")
            wait_popup(s, "ERROR", text)
            s.wait(lambda: "A FILE" not in "".join(s.screen()), "the dialog to close")
            s.wait_line(1, "-- MAIN MENU --")
            quit_and_check(s)
        finally:
            s.close()


def extended_key_during_transfer(vqterm):
    """A cursor or function key typed while a file arrives is dropped and the transfer goes on
    (the abort poll used to wait for one more key, and the transfer stood still meanwhile)."""
    if not have("sx"):
        return
    payload = bytes((i * 3) & 0xFF for i in range(30720))
    with lrzsz_dirs("R", "src.dat", payload, "vqterm_keys_") as (work, home, far):
        s = Session(vqterm, peer=None, cwd=home,
                    env={"VQ_COM1": "exec:cd %s && exec sx -k src.dat" % shlex.quote(far)})
        try:
            s.wait_line(1, "-- MAIN MENU --")
            at_115200(s)
            start_transfer(s, "p2", "R", "got.dat")
            s.wait_text("Bytes Transferred")
            s.keys("Up")
            s.keys("F1")
            wait_popup(s, "INFORMATION", "30720 Bytes Transferred", timeout=10)
            check(contents(os.path.join(home, "got.dat")) == payload, "the file received")
            quit_and_check(s)
        finally:
            s.close()


def short_absolute_file(data):
    """A new file under /tmp whose absolute path fits the 11 characters of the File Name prompt."""
    for _ in range(100):
        path = "/tmp/vq%04x" % random.randrange(0x10000)
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            continue
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return path
    raise Failure("no free name under /tmp")


def sends_by_path(vqterm):
    """Files named with their directory or by an absolute path are read from there and arrive
    under their own name: ZMODEM to rz, then YMODEM to rb on the same line (both sent the file
    of that name in vqterm's directory instead)."""
    if not (have("rz") and have("rb")):
        return
    sub_data = bytes((i * 7 + 1) & 0xFF for i in range(3000))
    abs_data = bytes((i * 5 + 3) & 0xFF for i in range(2000))
    absolute = short_absolute_file(abs_data)
    name = os.path.basename(absolute)
    work = tempfile.mkdtemp(prefix="vqterm_paths_")
    try:
        home, far = os.path.join(work, "home"), os.path.join(work, "far")
        os.makedirs(os.path.join(home, "sub"))
        os.makedirs(far)
        for path, data in ((os.path.join(home, "sub", "f.dat"), sub_data),
                           (os.path.join(home, "f.dat"), b"the wrong f.dat"),
                           (os.path.join(home, name), b"the wrong " + name.encode())):
            with open(path, "wb") as f:
                f.write(data)
        command = "cd %s && rz -y && exec rb" % shlex.quote(far)
        s = Session(vqterm, env={"VQ_COM1": "exec:" + command, "VQ_PACE": "fast"}, peer=None,
                    cwd=home)
        try:
            s.wait_line(1, "-- MAIN MENU --")
            for keys, answer, got, data in (("p5", "sub/f.dat", "f.dat", sub_data),
                                            ("p4", absolute, name, abs_data)):
                start_transfer(s, keys, "S", answer)
                s.wait(lambda: contents(os.path.join(far, got)) == data,
                       "%s at the far end as %s" % (answer, got))
                wait_popup(s, "INFORMATION", "%d Bytes Transferred" % len(data),
                           timeout=YMODEM_ENDING_SECONDS)
                s.wait_line(1, "-- MAIN MENU --")
            check(sorted(os.listdir(far)) == sorted(["f.dat", name]),
                  "the far end has %r" % os.listdir(far))
            quit_and_check(s)
        finally:
            s.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        os.unlink(absolute)


def outcome_unknown_file(vqterm):
    if have("rx"):
        failed_transfer(vqterm, "p1", "S", "rx -c got.dat", "nosuch.dat", "Unable to open file 0")


def outcome_missing_directory(vqterm):
    # A receiver's failure to create the file (it said "Unable to open file 0": no file index).
    if have("sb"):
        failed_transfer(vqterm, "p4", "R", "sb src.dat", "missing/",
                        "Error trying to create file")
    if have("sx"):
        failed_transfer(vqterm, "p1", "R", "sx src.dat", "missing/g",
                        "Error trying to create file")
    if have("sz"):
        failed_transfer(vqterm, "p5", "R", "sz src.dat", "missing/",
                        "Error trying to create file")


def outcome_disk_full(vqterm):
    # A file size limit of 1 KiB stands in for a full disk (its signal ignored: writes fail).
    if have("sx"):
        failed_transfer(vqterm, "p1", "R", "sx src.dat", "got.dat", "Disk error occurred at 9",
                        shell_prefix="trap '' XFSZ; ulimit -f 2; ")


def outcome_escape(vqterm):
    if have("sz"):
        failed_transfer(vqterm, "p5", "R", "sz src.dat", "./", "Transfer Cancelled", escape=True,
                        size=60000)


def xmodem_send_cancelled(vqterm):
    if have("rx"):
        cancelled_send(vqterm, "p1", "rx -c got.dat")


def ymodem_send_cancelled(vqterm):
    if have("rb"):
        cancelled_send(vqterm, "p4", "rb")


def storage_path_is_a_directory(vqterm):
    """A storage path names a directory with or without a trailing '/' ("in" + "src.dat" made
    "insrc.dat", and "." a hidden ".src.dat")."""
    if have("sb"):
        transfer(vqterm, "p4", "R", "sb src.dat", "in",
                 lambda home, far, data: contents(os.path.join(home, "in", "src.dat")) == data)
    if have("sz"):
        transfer(vqterm, "p5", "R", "sz src.dat", ".",
                 lambda home, far, data: contents(os.path.join(home, "src.dat")) == data)


def zmodem_receive(vqterm):
    if not have("sz"):
        return
    transfer(vqterm, "p5", "R", "sz src.dat", "in/",
             lambda home, far, data: contents(os.path.join(home, "in", "src.dat")) == data)


def zmodem_send(vqterm):
    if not have("rz"):
        return
    transfer(vqterm, "p5", "S", "rz -y", "*.dat",
             lambda home, far, data: contents(os.path.join(far, "src.dat")) == data,
             lingers=True)


@contextlib.contextmanager
def vqterm_pair(vqterm, env):
    """Two vqterms on one virtual cable, A (with src.dat in its directory) and B."""
    work = tempfile.mkdtemp(prefix="vqterm_pair_")
    a_dir, b_dir = os.path.join(work, "a"), os.path.join(work, "b")
    os.makedirs(a_dir)
    os.makedirs(b_dir)
    env = dict(env, VQ_COM1="cable:vqterm-e2e-%d-%d" % (os.getpid(), int(time.monotonic() * 1000)))
    b = Session(vqterm, env=env, peer=None, cwd=b_dir)
    a = None
    try:
        b.wait_line(1, "-- MAIN MENU --")
        a = Session(vqterm, env=env, peer=None, cwd=a_dir)
        a.wait_line(1, "-- MAIN MENU --")
        yield a, b, a_dir, b_dir
        quit_and_check(a)
        quit_and_check(b)
    finally:
        if a is not None:
            a.close()
        b.close()
        shutil.rmtree(work, ignore_errors=True)


def windowed_transfer(a, b, a_dir, b_dir):
    """Windowed XMODEM of a 300-byte src.dat from A to B."""
    payload = bytes((i * 13 + 5) & 0xFF for i in range(300))
    with open(os.path.join(a_dir, "src.dat"), "wb") as f:
        f.write(payload)
    start_transfer(b, "p3", "R", "got.dat")
    start_transfer(a, "p3", "S", "src.dat")
    wait_popup(a, "INFORMATION", "End of Transmission")
    wait_popup(b, "INFORMATION", "Normal Termination")
    got = contents(os.path.join(b_dir, "got.dat"))
    # Whole records: 300 bytes arrive as 384, the last record padded with 0x1A.
    check(got == payload + b"\x1a" * 84, "received %r bytes" % (got and len(got)))
    a.wait_line(7, "P - Select protocol, currently Windowed XModem")
    b.wait_line(7, "P - Select protocol, currently Windowed XModem")


def windowed_xmodem(vqterm):
    """Two vqterms on one virtual cable: Windowed XMODEM from one to the other."""
    with vqterm_pair(vqterm, {"VQ_PACE": "fast"}) as (a, b, a_dir, b_dir):
        windowed_transfer(a, b, a_dir, b_dir)


def zmodem_between_vqterms(vqterm):
    """Two vqterms on one cable at 115200: ZMODEM from one to the other, then terminal mode on
    both shows nothing left over of the exchange, and a Windowed XMODEM transfer starts at once
    (a stray ZFIN showed as garbage and held up that start by 14 s)."""
    with vqterm_pair(vqterm, {"VQ_ZPAUSE": "1"}) as (a, b, a_dir, b_dir):
        payload = bytes((i * 13 + 5) & 0xFF for i in range(3000))
        with open(os.path.join(a_dir, "src.dat"), "wb") as f:
            f.write(payload)
        for s in (a, b):
            at_115200(s)
        start_transfer(b, "p5", "R", ".")
        start_transfer(a, "p5", "S", "src.dat")
        wait_popup(b, "INFORMATION", "3000 Bytes Transferred")
        wait_popup(a, "INFORMATION", "3000 Bytes Transferred")
        check(contents(os.path.join(b_dir, "src.dat")) == payload, "the file received")
        time.sleep(2)  # what the receiver might still send
        for s in (a, b):
            s.type("T")
            s.wait(lambda: not any("MAIN MENU" in row for row in s.screen()), "terminal mode")
        time.sleep(1)
        for s in (a, b):
            rows = [row.rstrip() for row in s.screen()[:24]]
            check(rows == [""] * 24, "terminal mode shows %r" % [r for r in rows if r])
            s.keys("M-x")
            s.wait_line(1, "-- MAIN MENU --")
        started = time.monotonic()
        windowed_transfer(a, b, a_dir, b_dir)
        check(time.monotonic() - started < 10, "the Windowed XMODEM transfer was held up")


SCENARIOS = [invalid_port, port_argument, cant_open_port, main_menu, comm_parameters, fast_clock,
             terminal_echo, escape_sequences, carrier_drop, sigterm, small_terminal,
             terminal_80x24, exec_stderr, xmodem_receive, xmodem_send, xmodem1k_send, ymodem_receive, ymodem_send,
             sends_over_relay, xmodem_send_cancelled, ymodem_send_cancelled,
             extended_key_during_transfer, sends_by_path,
             outcome_unknown_file,
             outcome_missing_directory, outcome_disk_full, outcome_escape,
             storage_path_is_a_directory, zmodem_receive,
             zmodem_send, zmodem_between_vqterms, windowed_xmodem]


def main():
    vqterm = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:]
    unknown = set(wanted) - {scenario.__name__ for scenario in SCENARIOS}
    if unknown:
        print("unknown scenario(s): %s" % ", ".join(sorted(unknown)))
        return 2
    failed = 0
    for scenario in SCENARIOS:
        if wanted and scenario.__name__ not in wanted:
            continue
        start = time.monotonic()
        try:
            scenario(vqterm)
            print("PASS %s (%.1fs)" % (scenario.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL %s" % scenario.__name__, flush=True)
            traceback.print_exc()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
