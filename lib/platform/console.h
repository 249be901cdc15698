// console.h - the text console: an 80x25 cell screen (character, attribute) with a current
// window, cursor and attribute, written with the DOS console rules, and its mirror on the host
// terminal.
//
// The cell array is the one source of truth; the host renderer only copies changed cells to the
// terminal (at most about every 20 ms, from a machine event, never per character). Coordinates
// are 1-based. Window rectangles are screen coordinates; cursor positions are relative to the
// current window. Names follow the DOS console library of the era:
//
//   window(l, t, r, b)     set the window (an impossible rectangle is ignored); cursor to (1, 1)
//   clrscr() / clreol()    clear the window / from the cursor to the end of its line
//   gotoxy(x, y)           move the cursor; a position outside the window is ignored
//   wherex() / wherey()    the cursor position
//   textcolor / textbackground / textattr      foreground 0..15, background 0..7, whole byte
//   gettextinfo(&ti)       window, attributes and cursor, to restore them later
//   gettext / puttext      save / restore the cells of a screen rectangle: two bytes per cell,
//                          character then attribute, row by row (as in PC video memory)
//   putch / cputs / cprintf                    output at the cursor (rules below)
//   set_line_advance(on)   the automatic line advance at the right window edge (on at start)
//   cgetline(buf, n)       edited line input of at most n - 1 characters, NUL-terminated
//
// Output rules: BEL sounds the speaker (cursor stays); BS moves one column left unless in the
// first column; LF moves one line down in the same column, scrolling the window up at the last
// line; CR goes to the first column; every other byte 0x00..0xFF is a glyph in the current
// attribute and the cursor moves right. Past the last column the cursor goes to the first column:
// of the next line (scrolling at the bottom) with line advance on, of the same line with it off.
//
// At start (and after console_reset) the screen is blank light grey on black (0x07) and the
// attribute is the one of the cell at the cursor with the blink bit cleared.
#pragma once

#include <cstdint>

inline constexpr int CONSOLE_WIDTH = 80;
inline constexpr int CONSOLE_HEIGHT = 25;

// The 16 PC text colours.
namespace pccolor {
inline constexpr int BLACK = 0, BLUE = 1, GREEN = 2, CYAN = 3, RED = 4, MAGENTA = 5, BROWN = 6,
                     LIGHTGRAY = 7, DARKGRAY = 8, LIGHTBLUE = 9, LIGHTGREEN = 10, LIGHTCYAN = 11,
                     LIGHTRED = 12, LIGHTMAGENTA = 13, YELLOW = 14, WHITE = 15;
inline constexpr std::uint8_t BLINK = 0x80;
} // namespace pccolor

struct text_info {
    std::uint8_t winleft, wintop, winright, winbottom;
    std::uint8_t attribute; // current attribute
    std::uint8_t normattr;  // attribute at start
    std::uint8_t screenheight, screenwidth;
    std::uint8_t curx, cury; // relative to the window
};

void window(int left, int top, int right, int bottom);
void clrscr();
void clreol();
void gotoxy(int x, int y);
int wherex();
int wherey();
void textcolor(int color);
void textbackground(int color);
void textattr(int attribute);
void gettextinfo(text_info* info);
int gettext(int left, int top, int right, int bottom, void* destination);  // 1 done, 0 refused
int puttext(int left, int top, int right, int bottom, const void* source); // 1 done, 0 refused
void set_line_advance(bool on);
int putch(int c);
int cputs(const char* text);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Line input on kb_getch (dos.h): a typed byte (any value, Esc and Tab included) is stored and
// echoed while fewer than size - 1 are stored and ignored at the limit; Backspace (0x08) and Left
// arrow (scan 0x4B) remove the last stored character, if any, echoing BS, space, BS; Enter ends
// the input and is not stored; other two-code keys are ignored. Returns the length stored.
int cgetline(char* buffer, int size);

// ---- inspection and test support ----
struct console_cell {
    std::uint8_t ch;
    std::uint8_t attr;
};
console_cell console_at(int x, int y); // screen coordinates
unsigned long console_bell_count();    // BELs written since the reset
unsigned long console_generation();    // changes with every change of cells or cursor
int console_cursor_screen_x();         // absolute cursor position
int console_cursor_screen_y();
// Forgets everything: blank 0x07 screen, whole-screen window, cursor (1, 1), line advance on.
void console_reset();

// ---- the host terminal ----
// Starts mirroring the screen on the host terminal (standard output) when it is a terminal:
// alternate screen, code page 437 shown as Unicode (ASCII look-alikes when the locale is not
// UTF-8), 16 colours when the terminal has them. Keyboard input is not touched. Registers the
// restore with dos_atrestore (it also runs at an abnormal end) and for crash signals. Returns 1
// when mirroring, 0 when standard output is not a terminal.
int console_host_open();
// Shows what is pending, then puts the host terminal back as it was. Safe to call twice.
void console_host_close();
// Brings the host terminal up to date now (normally done by a timed machine event).
void console_host_flush();
// True while the screen is mirrored on the terminal that standard error also writes to: what
// is written there would land on the screen (and stay until the cells under it change).
bool console_host_covers_stderr();
