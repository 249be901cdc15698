// The program machine as Machine::current() builds it: a line setting that cannot be honoured is
// reported naming the setting and leaves the port without a UART; standard input is the
// keyboard; termination signals end the program in order. Each runs in a child process, which
// builds its own program machine from the environment.
#include "dos.h"
#include "hostkbd.h"
#include "machine.h"
#include "pc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t COM1_LSR = 0x3FD;

void hook() {
    dos_stderr_write("hook", 4);
}

using DosBootDeathTest = ::testing::Test;

TEST_F(DosBootDeathTest, ALineThatCannotBeMadeIsReportedAndThePortHasNoUart) {
    EXPECT_EXIT(
        {
            ::setenv("VQ_COM1", "/dev/vq_no_such_tty", 1);
            // An empty bus reads 0xFF; a UART's LSR would show the transmitter empty instead.
            dos_exit(inportb(COM1_LSR) == 0xFF ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^VQ_COM1=/dev/vq_no_such_tty: No such file or directory\n$");
}

TEST_F(DosBootDeathTest, StandardInputIsTheKeyboard) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[0], STDIN_FILENO) < 0) std::abort();
            if (::write(fds[1], "k\x1b[B", 4) != 4) std::abort();
            ::close(fds[1]); // end of input after these keys
            const int a = kb_getch();
            const int b = kb_getch();
            const int c = kb_getch();
            dos_exit(a == 'k' && b == 0 && c == 0x50 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DosBootDeathTest, TerminationSignalsAreWatched) {
    EXPECT_EXIT(
        {
            pc::Machine::current();
            dos_atexit(hook);
            ::kill(::getpid(), SIGTERM);
            for (;;) idle();
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "^hook$");
}

// A terminal on standard input: raw input for the run (so Ctrl-C arrives as a key, not as
// SIGINT), output settings untouched, and the settings found put back when the program ends.
struct TerminalFixture : ::testing::Test {
    int master = -1;
    int slave = -1;
    termios original{};
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcgetattr(slave, &original), 0);
    }
    void TearDown() override {
        ::close(master);
        ::close(slave);
    }
};

using DosBootTerminalDeathTest = TerminalFixture;

void report_modes() {
    termios t{};
    ::tcgetattr(STDIN_FILENO, &t);
    const bool raw =
        (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (t.c_iflag & (IXON | ICRNL)) == 0;
    const bool output_kept = (t.c_oflag & OPOST) != 0;
    dos_stderr_write(raw && output_kept ? "raw" : "cooked", raw && output_kept ? 3 : 6);
}

TEST_F(DosBootTerminalDeathTest, CtrlCOnTheTerminalIsAKeyAndTheTerminalIsPutBack) {
    ASSERT_NE(original.c_lflag & ICANON, 0u);
    EXPECT_EXIT(
        {
            if (::dup2(slave, STDIN_FILENO) < 0) std::abort();
            pc::Machine::current();
            dos_atexit(report_modes); // runs before the terminal is put back
            if (::write(master, "\x03", 1) != 1) std::abort();
            for (;;) kb_getch(); // the uncaptured Ctrl-C ends the program
        },
        ::testing::ExitedWithCode(DOS_CTRL_C_STATUS), "^raw$");
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(after.c_iflag, original.c_iflag);
    EXPECT_EQ(after.c_oflag, original.c_oflag);
}

TEST_F(DosBootTerminalDeathTest, AbortPutsTheTerminalBackToo) {
    EXPECT_EXIT(
        {
            if (::dup2(slave, STDIN_FILENO) < 0) std::abort();
            pc::Machine::current();
            report_modes();
            dos_abort();
        },
        ::testing::ExitedWithCode(3), "^rawAbnormal program termination\r\n$");
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(after.c_iflag, original.c_iflag);
}

// The terminal as the controlling terminal of a session: a program in the foreground group takes
// it as its keyboard; one in a background group leaves it alone (reading or changing it would
// stop the program). The check runs in a grandchild, in a group of its own when in background.
enum class Group { foreground, background };

int keyboard_in_session(Group group) {
    int master = -1;
    int slave = -1;
    if (::setsid() < 0 || ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
        ::ioctl(slave, TIOCSCTTY, 0) != 0)
        return 20;
    const pid_t child = ::fork();
    if (child == 0) {
        if (group == Group::background) ::setpgid(0, 0);
        // A program that did touch the terminal from the background would be stopped; ignored
        // here, the change shows in the settings instead.
        std::signal(SIGTTOU, SIG_IGN);
        std::signal(SIGTTIN, SIG_IGN);
        if (::dup2(slave, STDIN_FILENO) < 0) std::_Exit(21);
        termios before{};
        ::tcgetattr(STDIN_FILENO, &before);
        pc::Machine::current();
        termios during{};
        ::tcgetattr(STDIN_FILENO, &during);
        const bool attached = pc::program_host_keyboard() != nullptr;
        const bool changed = during.c_lflag != before.c_lflag;
        pc::restore_host_terminal();
        std::_Exit(attached && changed ? 1 : !attached && !changed ? 2 : 3);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 22;
    return WEXITSTATUS(status);
}

TEST_F(DosBootDeathTest, TheKeyboardIsTakenOnlyInTheForeground) {
    EXPECT_EXIT(std::_Exit(keyboard_in_session(Group::foreground)), ::testing::ExitedWithCode(1),
                "");
    EXPECT_EXIT(std::_Exit(keyboard_in_session(Group::background)), ::testing::ExitedWithCode(2),
                "");
}

} // namespace
