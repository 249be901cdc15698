// console.cpp - the cell screen model: windows, cursor, attributes, output rules, line input.

#include "console.h"

#include "dos.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Holds the 80x25 grid of characters and attributes in one static object and applies
// window-relative output to it. The character, string and formatted writers all pass through
// output(), which changes cells and cursor without telling anyone; the public caller then calls
// touched() once, which advances the generation and wakes the renderer. The cursor is kept
// relative to the window while cells are addressed in screen coordinates, so code converts by
// adding the window's left or top and subtracting 1.
void console_changed(); // console_host.cpp: the renderer's wake-up

namespace {

inline constexpr std::uint8_t INITIAL_ATTR = 0x07; // light grey on black
inline constexpr std::uint8_t BEL = 0x07, BS = 0x08, LF = 0x0A, CR = 0x0D;
inline constexpr int SCAN_LEFT = 0x4B;

struct Console {
    std::array<console_cell, CONSOLE_WIDTH * CONSOLE_HEIGHT> cells;
    int left, top, right, bottom; // window, screen coordinates
    int x, y;                     // cursor, window-relative
    std::uint8_t attr;
    std::uint8_t normattr;
    bool line_advance;
    unsigned long bells;
    unsigned long generation;
};

Console con;

console_cell& cell(int sx, int sy) {
    // Row-major index from 1-based coordinates: (80, 25) gives 24 * 80 + 79 = 1999, the last cell.
    // Nothing is checked here, so callers must pass coordinates already known to be on the screen.
    return con.cells[(sy - 1) * CONSOLE_WIDTH + (sx - 1)];
}

void touched() {
    ++con.generation;
    console_changed();
}

// Leaves the generation alone, so a reset still counts as a change to whoever compares
// generations.
void fresh_screen() {
    con.cells.fill(console_cell{' ', INITIAL_ATTR});
    con.left = 1;
    con.top = 1;
    con.right = CONSOLE_WIDTH;
    con.bottom = CONSOLE_HEIGHT;
    con.x = 1;
    con.y = 1;
    con.line_advance = true;
    con.bells = 0;
    // The start-up attribute is the one found at the cursor, blink cleared.
    con.attr = static_cast<std::uint8_t>(cell(1, 1).attr & ~pccolor::BLINK);
    con.normattr = con.attr;
}

struct Init {
    Init() {
        // Runs during static initialisation, so it skips touched(): the renderer's own statics
        // live in another unit and may not be constructed yet.
        con.generation = 0;
        fresh_screen();
    }
} init;

int width() {
    return con.right - con.left + 1;
}
int height() {
    return con.bottom - con.top + 1;
}

void clear_row(int sy, int from_sx, int to_sx) {
    for (int sx = from_sx; sx <= to_sx; ++sx) cell(sx, sy) = console_cell{' ', con.attr};
}

void scroll_up() {
    // Copies from the top down, so each row is read before it is overwritten. A one-row window
    // skips the loop and is only blanked.
    for (int sy = con.top; sy < con.bottom; ++sy)
        for (int sx = con.left; sx <= con.right; ++sx) cell(sx, sy) = cell(sx, sy + 1);
    clear_row(con.bottom, con.left, con.right);
}

void line_down() {
    if (con.y < height())
        ++con.y;
    else
        scroll_up();
}

bool rect_ok(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= CONSOLE_WIDTH && bottom <= CONSOLE_HEIGHT &&
           left <= right && top <= bottom;
}

void output(std::uint8_t c) {
    switch (c) {
    case BEL:
        ++con.bells;
        break;
    case BS:
        if (con.x > 1) --con.x;
        break;
    case LF:
        line_down();
        break;
    case CR:
        con.x = 1;
        break;
    default:
        cell(con.left + con.x - 1, con.top + con.y - 1) = console_cell{c, con.attr};
        if (con.x < width()) {
            ++con.x;
        } else {
            // The wrap happens with the character that fills the last column, not with the next
            // one. Writing the bottom-right cell therefore scrolls the window at once unless line
            // advance is off.
            con.x = 1;
            if (con.line_advance) line_down();
        }
        break;
    }
}

} // namespace

void window(int left, int top, int right, int bottom) {
    if (!rect_ok(left, top, right, bottom)) return;
    con.left = left;
    con.top = top;
    con.right = right;
    con.bottom = bottom;
    con.x = 1;
    con.y = 1;
    touched();
}

void clrscr() {
    for (int sy = con.top; sy <= con.bottom; ++sy) clear_row(sy, con.left, con.right);
    con.x = 1;
    con.y = 1;
    touched();
}

void clreol() {
    clear_row(con.top + con.y - 1, con.left + con.x - 1, con.right);
    touched();
}

void gotoxy(int x, int y) {
    if (x < 1 || y < 1 || x > width() || y > height()) return;
    con.x = x;
    con.y = y;
    touched();
}

int wherex() {
    return con.x;
}
int wherey() {
    return con.y;
}

void textcolor(int color) {
    // Replaces the low four bits only. No touched() here, since an attribute change affects later
    // output and no cell already on the screen.
    con.attr = static_cast<std::uint8_t>((con.attr & 0xF0) | (color & 0x0F));
}

void textbackground(int color) {
    // The mask 0x8F keeps blink and foreground: 0x07 with colour 1 becomes 0x17. Colour 9 gives
    // the same result, as only three bits are used.
    con.attr = static_cast<std::uint8_t>((con.attr & 0x8F) | ((color & 0x07) << 4));
}

void textattr(int attribute) {
    con.attr = static_cast<std::uint8_t>(attribute);
}

void gettextinfo(text_info* info) {
    info->winleft = static_cast<std::uint8_t>(con.left);
    info->wintop = static_cast<std::uint8_t>(con.top);
    info->winright = static_cast<std::uint8_t>(con.right);
    info->winbottom = static_cast<std::uint8_t>(con.bottom);
    info->attribute = con.attr;
    info->normattr = con.normattr;
    info->screenheight = CONSOLE_HEIGHT;
    info->screenwidth = CONSOLE_WIDTH;
    info->curx = static_cast<std::uint8_t>(con.x);
    info->cury = static_cast<std::uint8_t>(con.y);
}

// The destination must hold two bytes per cell, 4000 for the whole screen. A refused rectangle
// leaves it unwritten.
int gettext(int left, int top, int right, int bottom, void* destination) {
    if (!rect_ok(left, top, right, bottom)) return 0;
    auto* out = static_cast<std::uint8_t*>(destination);
    for (int sy = top; sy <= bottom; ++sy)
        for (int sx = left; sx <= right; ++sx) {
            *out++ = cell(sx, sy).ch;
            *out++ = cell(sx, sy).attr;
        }
    return 1;
}

int puttext(int left, int top, int right, int bottom, const void* source) {
    // Checked against the screen, not the current window; the cursor and current attribute stay as
    // they are.
    if (!rect_ok(left, top, right, bottom)) return 0;
    const auto* in = static_cast<const std::uint8_t*>(source);
    for (int sy = top; sy <= bottom; ++sy)
        for (int sx = left; sx <= right; ++sx) {
            cell(sx, sy).ch = *in++;
            cell(sx, sy).attr = *in++;
        }
    touched();
    return 1;
}

void set_line_advance(bool on) {
    con.line_advance = on;
}

int putch(int c) {
    output(static_cast<std::uint8_t>(c));
    touched();
    return c & 0xFF;
}

int cputs(const char* text) {
    int last = 0;
    // One touched() covers the whole string; an empty string returns 0.
    for (; *text != '\0'; ++text) {
        last = static_cast<std::uint8_t>(*text);
        output(static_cast<std::uint8_t>(last));
    }
    touched();
    return last;
}

int cprintf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return n;
    cputs(buffer);
    // vsnprintf returns the untruncated length, so the result is capped at the 511 characters that
    // fit in the buffer.
    return n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
}

int cgetline(char* buffer, int size) {
    int length = 0;
    for (;;) {
        int key = kb_getch();
        bool erase = false;
        if (key == 0) {
            // A zero means a second code follows; it must be read here even when ignored, or it
            // would be taken as a typed character.
            erase = kb_getch() == SCAN_LEFT; // other two-code keys are ignored
            if (!erase) continue;
        } else if (key == CR) {
            break;
        } else if (key == BS) {
            erase = true;
        }
        if (erase) {
            if (length > 0) {
                --length;
                // Steps back, blanks the cell with the current attribute, and steps back again.
                cputs("\b \b");
            }
            continue;
        }
        // Keeps one byte for the terminator: size 5 stores at most four characters, at indexes 0
        // to 3. With size 0 or less nothing is stored, and Enter still ends the loop.
        if (length < size - 1) {
            buffer[length++] = static_cast<char>(key);
            putch(key);
        }
    }
    if (size > 0) buffer[length] = '\0';
    return length;
}

console_cell console_at(int x, int y) {
    // Off-screen positions yield a zero cell, which differs from a blank one (a space with an
    // attribute).
    if (x < 1 || y < 1 || x > CONSOLE_WIDTH || y > CONSOLE_HEIGHT) return console_cell{0, 0};
    return cell(x, y);
}

unsigned long console_bell_count() {
    return con.bells;
}
unsigned long console_generation() {
    return con.generation;
}
int console_cursor_screen_x() {
    // Window-relative to absolute: left 10 and x 3 give column 12.
    return con.left + con.x - 1;
}
int console_cursor_screen_y() {
    return con.top + con.y - 1;
}

void console_reset() {
    fresh_screen();
    touched();
}
