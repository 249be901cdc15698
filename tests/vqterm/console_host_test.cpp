// The renderer on a pseudo-terminal: code page 437 as UTF-8, redraws of changed cells only,
// flushes on the machine's clock rather than per character, the too-small message, restore.

#include "vqtest.h"

#include <cerrno>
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
    set_size(60, 20);
    ASSERT_EQ(console_host_open(), 1);
    cputs("-- MAIN MENU --");
    console_host_flush();
    std::string small = drain();
    set_size(80, 25);
    console_host_flush();
    std::string big = drain();
    restore_stdout();
    EXPECT_NE(small.find("vqterm needs an 80x25 terminal"), std::string::npos);
    EXPECT_EQ(small.find("MAIN MENU"), std::string::npos);
    EXPECT_NE(big.find("-- MAIN MENU --"), std::string::npos);
}

TEST_F(Renderer, NotATerminalMeansNoMirror) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    EXPECT_EQ(console_host_open(), 0);
    restore_stdout();
}

} // namespace
