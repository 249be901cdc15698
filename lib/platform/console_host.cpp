// console_host.cpp - mirrors the cell screen on the host terminal.
//
// Output only: the terminal's capabilities come from terminfo (ncursesw's tinfo layer), the
// escape sequences are written here, and standard input is left to the host keyboard decoder.
// A change of the screen schedules one flush on the machine's clock, 20 ms after the previous
// one, so a burst of output costs one redraw of the cells that differ from what is shown.

#include "console.h"

#include "dos.h"
#include "machine.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <langinfo.h>
#include <locale.h>

// term.h defines a macro for every capability name; it comes last and only names with a
// `ti` prefix are used below.
#include <curses.h>
#include <term.h>

namespace {

inline constexpr std::uint64_t FLUSH_INTERVAL_NS = 20'000'000;
// The smallest terminal shown on: one line short of the screen (the 80x24 of most terminal
// emulators).
inline constexpr int SHORT_HEIGHT = CONSOLE_HEIGHT - 1;

// Code page 437 as Unicode. 0x00 shows blank, as on the PC screen.
constexpr std::array<char16_t, 256> cp437 = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0};

// Look-alikes for a terminal that cannot show Unicode.
char ascii_glyph(std::uint8_t c) {
    if (c >= 0x20 && c < 0x7F) return static_cast<char>(c);
    switch (c) {
    case 0x00:
    case 0xFF:
        return ' ';
    case 0xB3:
    case 0xBA:
        return '|';
    case 0xC4:
    case 0xCD:
        return '-';
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xDB:
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xDF:
        return '#';
    default:
        if (c >= 0xB4 && c <= 0xDA) return '+'; // corners and junctions
        return '?';
    }
}

void append_utf8(std::string& out, char16_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// PC colour number (0..7) to the ANSI/terminfo colour number.
constexpr std::array<int, 8> pc_to_ansi = {0, 4, 2, 6, 1, 5, 3, 7};

struct Caps {
    std::string cup_format; // empty: ANSI fallback
    std::string setaf, setab, sgr0, bold, rev, smcup, rmcup, clear, cnorm;
    int colors = 0;
};

struct Renderer {
    bool active = false;
    bool unicode = false;
    Caps caps;
    std::array<console_cell, CONSOLE_WIDTH * CONSOLE_HEIGHT> shown{};
    bool shown_valid = false;
    int shown_cursor_x = 0, shown_cursor_y = 0;
    int term_rows = 0, term_cols = 0;
    bool too_small_shown = false;
    int view_top = 1; // 24-line terminal: the first of the lines 1..24 shown (1 or 2)
    unsigned long bells_seen = 0;
    bool flush_pending = false;
    pc::EventId flush_event = 0;
    std::uint64_t last_flush_ns = 0;
    bool hooks_registered = false;
    std::string restore; // written by the crash-signal handler
};

Renderer r;
volatile std::sig_atomic_t window_changed = 0;

std::string cap(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

void write_all(const std::string& out) {
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor shared with a non-blocking input side: wait until it drains.
                pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
                continue;
            }
            return; // the terminal went away: nothing more to show
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void move_to(std::string& out, int row, int col) { // 0-based
    if (!r.caps.cup_format.empty()) {
        out += tiparm(r.caps.cup_format.c_str(), row, col);
    } else {
        out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
    }
}

void set_attribute(std::string& out, std::uint8_t attr) {
    int fg = attr & 0x0F;
    int bg = (attr >> 4) & 0x07;
    out += r.caps.sgr0;
    if (r.caps.colors >= 8 && !r.caps.setaf.empty() && !r.caps.setab.empty()) {
        int fg_ansi = pc_to_ansi[fg & 7];
        if (fg >= 8) {
            if (r.caps.colors >= 16)
                fg_ansi += 8;
            else
                out += r.caps.bold;
        }
        out += tiparm(r.caps.setaf.c_str(), fg_ansi);
        out += tiparm(r.caps.setab.c_str(), pc_to_ansi[bg]);
    } else {
        // Monochrome: a light background reads as reverse video, a bright colour as bold.
        if (bg != 0) out += r.caps.rev;
        if (fg >= 8) out += r.caps.bold;
    }
}

void glyph(std::string& out, std::uint8_t c) {
    if (r.unicode)
        append_utf8(out, cp437[c]);
    else
        out += ascii_glyph(c);
}

void query_size() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        r.term_rows = ws.ws_row;
        r.term_cols = ws.ws_col;
    } else {
        r.term_rows = CONSOLE_HEIGHT;
        r.term_cols = CONSOLE_WIDTH;
    }
}

// The 0-based terminal row that shows screen line y, -1 for none. An 80x24 terminal shows the
// status line 25 on its last row and 23 of the lines 1..24 above it, from view_top on.
int host_row(int y, bool short_screen) {
    if (!short_screen) return y - 1;
    if (y == CONSOLE_HEIGHT) return SHORT_HEIGHT - 1;
    if (y < r.view_top || y > r.view_top + SHORT_HEIGHT - 2) return -1;
    return y - r.view_top;
}

void flush_now() {
    if (!r.active) return;
    r.flush_pending = false;
    if (auto* m = pc::Machine::current_or_null()) r.last_flush_ns = m->now_ns();
    std::string out;
    if (window_changed) {
        window_changed = 0;
        r.shown_valid = false;
    }
    int old_rows = r.term_rows, old_cols = r.term_cols;
    query_size();
    if (r.term_rows != old_rows || r.term_cols != old_cols) r.shown_valid = false;

    if (r.term_rows < SHORT_HEIGHT || r.term_cols < CONSOLE_WIDTH) {
        if (!r.too_small_shown || !r.shown_valid) {
            out += r.caps.sgr0 + r.caps.clear;
            move_to(out, 0, 0);
            out += "vqterm needs an 80x24 terminal (this one is " + std::to_string(r.term_cols) +
                   "x" + std::to_string(r.term_rows) + ")";
            r.too_small_shown = true;
            r.shown_valid = true;
            write_all(out);
        }
        return;
    }
    if (r.too_small_shown) {
        r.too_small_shown = false;
        r.shown_valid = false;
    }

    int cx = console_cursor_screen_x(), cy = console_cursor_screen_y();
    const bool short_screen = r.term_rows < CONSOLE_HEIGHT;
    if (short_screen && cy < CONSOLE_HEIGHT) {
        // One of the lines 1..24 has no room: the one away from the cursor.
        const int top = cy == CONSOLE_HEIGHT - 1 ? 2 : 1;
        if (top != r.view_top) r.shown_valid = false;
        r.view_top = top;
    }
    if (!r.shown_valid) {
        out += r.caps.sgr0 + r.caps.clear;
    }
    int cur_row = -1, cur_col = -1;
    int cur_attr = -1;
    for (int y = 1; y <= CONSOLE_HEIGHT; ++y) {
        const int row = host_row(y, short_screen);
        if (row < 0) continue;
        for (int x = 1; x <= CONSOLE_WIDTH; ++x) {
            console_cell c = console_at(x, y);
            console_cell& s = r.shown[(y - 1) * CONSOLE_WIDTH + (x - 1)];
            if (r.shown_valid && c.ch == s.ch && c.attr == s.attr) continue;
            if (cur_row != row || cur_col != x - 1) move_to(out, row, x - 1);
            if (cur_attr != c.attr) {
                set_attribute(out, c.attr);
                cur_attr = c.attr;
            }
            glyph(out, c.ch);
            s = c;
            cur_row = row;
            cur_col = x; // the last column leaves the position to the terminal: moved next time
            if (x == CONSOLE_WIDTH) cur_row = -1;
        }
    }
    r.shown_valid = true;
    if (console_bell_count() < r.bells_seen) r.bells_seen = 0;
    if (console_bell_count() != r.bells_seen) {
        out += '\a';
        r.bells_seen = console_bell_count();
    }
    if (!out.empty() || cx != r.shown_cursor_x || cy != r.shown_cursor_y) {
        move_to(out, host_row(cy, short_screen), cx - 1);
        r.shown_cursor_x = cx;
        r.shown_cursor_y = cy;
    }
    if (!out.empty()) write_all(out);
}

void on_winch(int) {
    window_changed = 1;
}

void on_crash(int sig) {
    // Only async-signal-safe calls: the prepared restore string, then the default action.
    if (!r.restore.empty()) {
        ssize_t ignored = ::write(STDOUT_FILENO, r.restore.data(), r.restore.size());
        (void)ignored;
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void exit_hook() {
    console_host_close();
}

void schedule_flush() {
    pc::Machine* m = pc::Machine::current_or_null();
    if (m == nullptr) return;
    std::uint64_t now = m->now_ns();
    std::uint64_t at = r.last_flush_ns + FLUSH_INTERVAL_NS;
    if (at < now) at = now;
    r.flush_pending = true;
    r.flush_event = m->schedule(at, [] {
        r.flush_pending = false;
        flush_now();
    });
}

} // namespace

// Called by the model after every change.
void console_changed() {
    if (r.active && !r.flush_pending) schedule_flush();
}

int console_host_open() {
    if (r.active) return 1;
    if (!::isatty(STDOUT_FILENO)) return 0;

    ::setlocale(LC_CTYPE, "");
    const char* codeset = ::nl_langinfo(CODESET);
    r.unicode = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;

    // The terminal description is read once per run; it stays loaded for tiparm.
    static bool have_terminfo = false;
    static bool terminfo_tried = false;
    if (!terminfo_tried) {
        terminfo_tried = true;
        int err = 0;
        have_terminfo = ::setupterm(nullptr, STDOUT_FILENO, &err) == OK;
    }
    r.caps = Caps{};
    if (have_terminfo) {
        r.caps.cup_format = cap("cup");
        r.caps.setaf = cap("setaf");
        r.caps.setab = cap("setab");
        r.caps.sgr0 = cap("sgr0");
        r.caps.bold = cap("bold");
        r.caps.rev = cap("rev");
        r.caps.smcup = cap("smcup");
        r.caps.rmcup = cap("rmcup");
        r.caps.clear = cap("clear");
        r.caps.cnorm = cap("cnorm");
        r.caps.colors = tigetnum(const_cast<char*>("colors"));
    }
    if (r.caps.cup_format.empty()) {
        // No terminfo entry: plain ANSI positioning, no colours.
        r.caps.sgr0 = "\x1b[m";
        r.caps.clear = "\x1b[H\x1b[2J";
        r.caps.rev = "\x1b[7m";
        r.caps.bold = "\x1b[1m";
        r.caps.colors = 0;
    }
    r.restore = r.caps.sgr0 + r.caps.cnorm + r.caps.rmcup;

    r.active = true;
    r.shown_valid = false;
    r.too_small_shown = false;
    r.view_top = 1;
    r.bells_seen = console_bell_count();
    r.last_flush_ns = 0;
    write_all(r.caps.smcup);
    if (!r.hooks_registered) {
        r.hooks_registered = true;
        dos_atrestore(exit_hook);
        struct sigaction sa {};
        sa.sa_handler = on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, nullptr);
        sa.sa_handler = on_crash;
        sa.sa_flags = SA_RESETHAND;
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
        pc::Machine::current().add_poll_hook([] {
            if (window_changed && r.active && !r.flush_pending) schedule_flush();
        });
    }
    flush_now();
    return 1;
}

void console_host_close() {
    if (!r.active) return;
    flush_now();
    if (r.flush_pending) {
        if (auto* m = pc::Machine::current_or_null()) m->cancel(r.flush_event);
        r.flush_pending = false;
    }
    r.active = false;
    write_all(r.restore);
}

void console_host_flush() {
    flush_now();
}

bool console_host_covers_stderr() {
    if (!r.active || !::isatty(STDERR_FILENO)) return false;
    struct stat out {
    }, err{};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
}
