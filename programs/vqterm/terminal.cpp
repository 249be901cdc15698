// terminal.cpp - terminal mode: line to screen, keyboard to line, the modem status line and the
// screen control sequences (ESC A/B/C/D/H/J/K/Y/j).

#include "vqterm.h"

#include "console.h"
#include "dos.h"
#include "kbcap.h"
#include "vqcomm.h"

namespace {

inline constexpr int LF = 0x0A;
inline constexpr int ETX = 0x03;
inline constexpr int SCAN_ALT_X = 0x2D;

int window_width() {
    text_info ti{};
    gettextinfo(&ti);
    return ti.winright - ti.winleft + 1;
}

int window_height() {
    text_info ti{};
    gettextinfo(&ti);
    return ti.winbottom - ti.wintop + 1;
}

// The modem status byte, or 0 when the driver refused (its 0xFF would claim every change).
std::uint8_t modem_status() {
    std::uint8_t ms = vq_mstat(port);
    return _vq_error != VQ_OK ? 0 : ms;
}

enum class KeyStep : std::uint8_t { none, handled, leave };

// One keyboard step of the loop: a captured Ctrl-C / Ctrl-Break goes out as ETX; Alt-X leaves;
// other two-code keys are dropped; a key is sent with bit 7 cleared and echoed as the mode says.
KeyStep key_step() {
    if (!kb_hit() && !ctlc_hit) return KeyStep::none;
    int key;
    if (ctlc_hit) {
        ctlc_hit = 0;
        key = ETX;
    } else {
        key = kb_getch();
        if (key == 0) {
            if (kb_getch() == SCAN_ALT_X) return KeyStep::leave;
            return KeyStep::handled;
        }
    }
    vq_put(port, static_cast<std::uint8_t>(key & 0x7F));
    if (hostm || halfd) {
        putch(key);
        if (key == LF) {
            cputs("\r\n");
            if (hostm) vq_put(port, LF);
        }
    }
    return KeyStep::handled;
}

// Waits for the next byte of an escape sequence. The keyboard is served meanwhile, so a caller
// who never completes the sequence cannot freeze the program: Alt-X still leaves terminal mode.
// Returns the byte with bit 7 cleared, or -1 when Alt-X was typed.
int sequence_byte() {
    for (;;) {
        int c = vq_get(port);
        if (c != -1) return c & 0x7F;
        std::uint8_t ms = modem_status();
        bool busy = (ms & VQ_MS_CHANGES) != 0;
        show_modem(ms);
        KeyStep k = key_step();
        if (k == KeyStep::leave) return -1;
        if (k == KeyStep::handled) busy = true;
        if (!busy) idle();
    }
}

} // namespace

void show_modem(std::uint8_t mdmstat) {
    if ((mdmstat & VQ_MS_CHANGES) == 0) return;
    text_info ti{};
    gettextinfo(&ti);
    window(1, 25, 80, 25);
    textcolor(0);
    textbackground(7);
    clrscr();
    if (mdmstat & VQ_MS_CTS) {
        gotoxy(3, 1);
        cputs("CTS");
    }
    if (mdmstat & VQ_MS_DSR) {
        gotoxy(9, 1);
        cputs("DSR");
    }
    if (mdmstat & VQ_MS_DCD) {
        gotoxy(15, 1);
        cputs("DCD");
    }
    if (mdmstat & VQ_MS_RI) {
        gotoxy(21, 1);
        cputs("RI");
    }
    window(ti.winleft, ti.wintop, ti.winright, ti.winbottom);
    textattr(ti.attribute);
    gotoxy(ti.curx, ti.cury);
}

void moveup() {
    int y = wherey();
    gotoxy(wherex(), y == 1 ? window_height() : y - 1);
}

void movedn() {
    int y = wherey();
    gotoxy(wherex(), y == window_height() ? 1 : y + 1);
}

void moveright() {
    int x = wherex(), y = wherey();
    if (x < window_width())
        gotoxy(x + 1, y);
    else
        gotoxy(1, y == window_height() ? 1 : y + 1);
}

void moveleft() {
    int x = wherex(), y = wherey();
    if (x > 1)
        gotoxy(x - 1, y);
    else
        gotoxy(window_width(), y == 1 ? window_height() : y - 1);
}

void clreos() {
    int x = wherex(), y = wherey();
    clreol();
    for (int line = y + 1; line <= window_height(); ++line) {
        gotoxy(1, line);
        clreol();
    }
    gotoxy(x, y);
}

namespace {
int pending_line = -1, pending_column = -1; // ESC Y coordinates, read by setcursorpos
}

void setcursorpos() {
    // Each coordinate byte counts from a space (0x20) as 1; outside the window it is ignored.
    gotoxy(pending_column - 31, pending_line - 31);
}

int procesc() {
    int c = sequence_byte();
    if (c < 0) return 1;
    switch (c) {
    case 'A':
        moveup();
        break;
    case 'B':
        movedn();
        break;
    case 'C':
        moveright();
        break;
    case 'D':
        moveleft();
        break;
    case 'H':
        gotoxy(1, 1);
        break;
    case 'J':
        clreos();
        break;
    case 'K':
        clreol();
        break;
    case 'Y':
        pending_line = sequence_byte();
        if (pending_line < 0) return 1;
        pending_column = sequence_byte();
        if (pending_column < 0) return 1;
        setcursorpos();
        break;
    case 'j':
        clrscr();
        break;
    default:
        break; // consumed, not shown
    }
    return 0;
}

void terminal() {
    clrscr();
    show_modem(static_cast<std::uint8_t>(modem_status() | VQ_MS_CHANGES));
    ctlc_hit = 0;
    for (;;) {
        bool busy = false;
        int c = vq_get(port);
        if (c != -1) {
            busy = true;
            if ((c & 0x7F) == ESC) {
                if (procesc()) return;
            } else {
                if (pparity != 0) c &= 0x7F;
                putch(c);
                if (hostm) {
                    vq_put(port, static_cast<std::uint8_t>(c));
                    if (c == LF) {
                        vq_put(port, LF);
                        cputs("\r\n");
                    }
                }
            }
        }
        std::uint8_t ms = modem_status();
        if (ms & VQ_MS_CHANGES) busy = true;
        show_modem(ms);
        KeyStep k = key_step();
        if (k == KeyStep::leave) return;
        if (k == KeyStep::handled) busy = true;
        if (!busy) idle();
    }
}
