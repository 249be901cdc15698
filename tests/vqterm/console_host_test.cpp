// The renderer on a pseudo-terminal: code page 437 as UTF-8, redraws of changed cells only,
// flushes on the machine's clock rather than per character, the too-small message, restore.

#include "vqtest.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace vqtest;

class Renderer : public Pc {
  protected:
    void SetUp() override {
        Pc::SetUp();
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        set_size(80, 25);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        std::fflush(stdout);
        saved_stdout = ::dup(STDOUT_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::setenv("TERM", "screen", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
    }
    void TearDown() override {
        console_host_close();
        restore_stdout();
        ::close(master);
        ::close(slave);
        Pc::TearDown();
    }
    void restore_stdout() {
        if (saved_stdout < 0) return;
        console_host_close(); // its restore goes to the pty, not to the test's output
        ::dup2(saved_stdout, STDOUT_FILENO);
        ::close(saved_stdout);
        saved_stdout = -1;
    }
    void set_size(unsigned short cols, unsigned short rows) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        ::ioctl(slave, TIOCSWINSZ, &ws);
    }
    std::string drain() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    int master = -1, slave = -1, saved_stdout = -1;
};

TEST_F(Renderer, MirrorsChangesOnTheMachineClockAndRestoresAtTheEnd) {
    ASSERT_EQ(console_host_open(), 1);
    std::string first = drain();
    gotoxy(1, 1);
    putch(0xC9); // a double corner
    cputs("AB");
    putch(0x03); // a heart
    std::string before_flush = drain();
    machine->advance(30 * MS);
    std::string after = drain();
    gotoxy(10, 5);
    putch('Z');
    machine->advance(30 * MS);
    std::string one_cell = drain();
    machine->advance(100 * MS);
    std::string idle = drain();
    console_host_close();
    std::string last = drain();
    restore_stdout();

    EXPECT_NE(first.find("\x1b[?1049h"), std::string::npos); // alternate screen
    EXPECT_EQ(before_flush, "");                             // nothing per character
    EXPECT_NE(after.find("\xE2\x95\x94"
                         "AB"
                         "\xE2\x99\xA5"),
              std::string::npos);
    EXPECT_NE(one_cell.find('Z'), std::string::npos);
    EXPECT_EQ(one_cell.find("AB"), std::string::npos); // unchanged cells are not redrawn
    EXPECT_LT(one_cell.size(), 60u);
    EXPECT_EQ(idle, "");
    EXPECT_NE(last.find("\x1b[?1049l"), std::string::npos); // the shell's screen is back
}

TEST_F(Renderer, ATooSmallTerminalGetsAMessageUntilItIsResized) {
    set_size(80, 23);
    ASSERT_EQ(console_host_open(), 1);
    cputs("-- MAIN MENU --");
    console_host_flush();
    std::string small = drain();
    set_size(80, 25);
    console_host_flush();
    std::string big = drain();
    restore_stdout();
    EXPECT_NE(small.find("vqterm needs an 80x24 terminal (this one is 80x23)"), std::string::npos);
    EXPECT_EQ(small.find("MAIN MENU"), std::string::npos);
    EXPECT_NE(big.find("-- MAIN MENU --"), std::string::npos);
}

// What a terminal shows after the renderer's output: cursor moves ("ESC [ row ; col H"), clears
// and text; other sequences (colours, modes) change nothing here.
struct Terminal {
    std::vector<std::string> rows;
    int row = 0, col = 0;
    explicit Terminal(int height) : rows(static_cast<std::size_t>(height), std::string(80, ' ')) {}
    void feed(const std::string& out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto c = static_cast<unsigned char>(out[i]);
            if (c == 0x1B && i + 1 < out.size() && out[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < out.size() && !std::isalpha(static_cast<unsigned char>(out[end])))
                    ++end;
                const std::string params = out.substr(i + 2, end - i - 2);
                const char final = end < out.size() ? out[end] : 0;
                if (final == 'H') {
                    int r = 1, k = 1;
                    std::sscanf(params.c_str(), "%d;%d", &r, &k);
                    row = r - 1;
                    col = k - 1;
                } else if (final == 'J') {
                    for (auto& line : rows) line.assign(80, ' ');
                }
                i = end;
            } else if (c == 0x1B) {
                ++i; // a two-byte sequence
            } else if (c >= 0x20 && (c < 0x80 || c >= 0xC0)) {
                if (row >= 0 && row < static_cast<int>(rows.size()) && col < 80)
                    rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] =
                        c < 0x80 ? static_cast<char>(c) : '#';
                ++col;
            }
        }
    }
};

// Most terminal emulators start at 80x24: the status line stays on the last row and 23 of the
// lines 1..24 above it, those around the cursor; 80x25 shows everything as it is.
TEST_F(Renderer, AnEightyByTwentyFourTerminalFollowsTheCursor) {
    set_size(80, 24);
    ASSERT_EQ(console_host_open(), 1);
    Terminal term(24);
    window(1, 1, 80, 25);
    gotoxy(1, 25);
    cputs("  CTS   DSR   DCD");
    window(1, 1, 80, 24);
    for (int y = 1; y <= 24; ++y) {
        gotoxy(1, y);
        cprintf("line %d", y);
    }
    gotoxy(1, 12); // the main menu leaves the cursor here
    console_host_flush();
    term.feed(drain());
    EXPECT_EQ(term.rows[0].substr(0, 6), "line 1");
    EXPECT_EQ(term.rows[22].substr(0, 7), "line 23");
    EXPECT_EQ(term.rows[23].substr(0, 17), "  CTS   DSR   DCD");
    EXPECT_EQ(term.row, 11);

    gotoxy(5, 24); // terminal mode at the bottom line
    console_host_flush();
    term.feed(drain());
    EXPECT_EQ(term.rows[0].substr(0, 7), "line 2 ");
    EXPECT_EQ(term.rows[22].substr(0, 7), "line 24");
    EXPECT_EQ(term.rows[23].substr(0, 17), "  CTS   DSR   DCD");
    EXPECT_EQ(term.row, 22);
    EXPECT_EQ(term.col, 4);

    gotoxy(1, 1);
    cputs("LINE");
    console_host_flush();
    term.feed(drain());
    EXPECT_EQ(term.rows[0].substr(0, 6), "LINE 1");
    EXPECT_EQ(term.rows[23].substr(0, 5), "  CTS");

    set_size(80, 25); // and as before on 80x25
    console_host_flush();
    Terminal full(25);
    full.feed(drain());
    EXPECT_EQ(full.rows[0].substr(0, 6), "LINE 1");
    EXPECT_EQ(full.rows[23].substr(0, 7), "line 24");
    EXPECT_EQ(full.rows[24].substr(0, 5), "  CTS");
    restore_stdout();
}

TEST_F(Renderer, NotATerminalMeansNoMirror) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    EXPECT_EQ(console_host_open(), 0);
    restore_stdout();
}

} // namespace
