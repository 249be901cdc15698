// Program lifecycle: exit functions (last first, once), restore functions, dos_abort, start-up
// hooks, the pause of whole seconds, and termination signals taken at the next poll point. Each
// ending runs in a child process (death tests); the functions report on standard error.
#include "dos.h"
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Each hook writes its own mark, so the text on standard error is the order of the calls. The
// patterns in the death tests are anchored with ^ and $, so a missing, extra or misplaced mark
// fails them.
void say(const char* text) {
    dos_stderr_write(text, std::char_traits<char>::length(text));
}
void hook_a() {
    say("a");
}
void hook_b() {
    say("b");
}
void hook_c() {
    say("c");
}
void restore_r() {
    say("R");
}

// ---- start-up hooks ----
std::string startup_order;
void first_startup() {
    startup_order += "1";
}
void second_startup() {
    startup_order += "2";
}
// The order of these two lines is what the test checks; swapped, they would give "21".
DOS_STARTUP(first_startup);
DOS_STARTUP(second_startup);

TEST(DosStartup, HooksRanBeforeMainInRegistrationOrder) {
    EXPECT_EQ(startup_order, "12");
}

// ---- normal ends ----
using DosExitDeathTest = ::testing::Test;

// The hooks are registered a, b, c and run c, b, a. R comes last although it was registered first:
// restore functions wait until the exit functions are done.
TEST_F(DosExitDeathTest, ExitRunsFunctionsLastFirstThenRestoresWithTheStatus) {
    EXPECT_EXIT(
        {
            dos_atrestore(restore_r);
            dos_atexit(hook_a);
            dos_atexit(hook_b);
            dos_atexit(hook_c);
            dos_exit(7);
        },
        ::testing::ExitedWithCode(7), "^cbaR$");
}

TEST_F(DosExitDeathTest, ReturnFromMainRunsTheSameFunctions) {
    // std::exit is what returning from main does.
    EXPECT_EXIT(
        {
            static pc::Machine m(pctest::virtual_config());
            dos_atexit(hook_a);
            dos_atexit(hook_b);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^ba$");
}

// Calls dos_exit from inside an exit function, so the ending is entered a second time while the
// first is still under way.
void exits_again() {
    say("x");
    dos_exit(9);
}

// hook_a is registered but must not print: without a machine, std::exit leads to the restore
// functions alone. The test above differs in having built one.
TEST_F(DosExitDeathTest, ReturnFromMainWithoutAMachineOnlyRestores) {
    EXPECT_EXIT(
        {
            dos_atexit(hook_a);
            dos_atrestore(restore_r);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^R$");
}

// Hook c runs, then exits_again prints x and calls dos_exit(9), which goes on with the one
// function left, a. Neither c nor x repeats, and the later status 9 replaces 5.
TEST_F(DosExitDeathTest, AFunctionThatEndsTheProgramAgainRunsNothingTwice) {
    EXPECT_EXIT(
        {
            dos_atexit(hook_a);
            dos_atexit(exits_again);
            dos_atexit(hook_c);
            dos_exit(5);
        },
        ::testing::ExitedWithCode(9), "^cxa$");
}

// The message comes before the restore function, and no "a" appears although hook_a was
// registered.
TEST_F(DosExitDeathTest, AbortWritesTheMessageRestoresAndSkipsExitFunctions) {
    EXPECT_EXIT(
        {
            dos_atexit(hook_a);
            dos_atrestore(restore_r);
            dos_abort();
        },
        ::testing::ExitedWithCode(3), "^Abnormal program termination\r\nR$");
}

// ---- signals ----
struct SignalCase {
    const char* name;
    int signal_number;
    // 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM 15 gives 143, SIGHUP 1 gives
    // 129.
    int status;
};

class DosSignalDeathTest : public ::testing::TestWithParam<SignalCase> {};

void signal_self(int signal_number) {
    ::kill(::getpid(), signal_number);
}

// The "-" is printed after the signal was raised, which shows that the signal itself does not end
// the program. The end comes at a later poll point inside dos_sleep, so "slept through" is never
// reached.
TEST_P(DosSignalDeathTest, ASignalDuringAnIdleWaitEndsInOrderAtTheNextPollPoint) {
    const SignalCase c = GetParam();
    EXPECT_EXIT(
        {
            pc::Machine m(pctest::virtual_config());
            dos_watch_signals(m);
            dos_atrestore(restore_r);
            dos_atexit(hook_a);
            // The signal comes one second into a ten-second pause.
            m.schedule(1'000'000'000, [&] {
                signal_self(c.signal_number);
                say("-");
            });
            dos_sleep(10);
            say("slept through");
        },
        ::testing::ExitedWithCode(c.status), "^-aR$");
}

void note_interrupt_flag() {
    say(interrupts_enabled() ? "on" : "off");
}

// The signal is raised with interrupts off and taken at the port read, so "continued" must not
// appear. The exit function then has to find interrupts on again, or one that waits for them would
// hang.
TEST_F(DosExitDeathTest, ASignalTakenWithInterruptsDisabledEndsWithThemServed) {
    EXPECT_EXIT(
        {
            pc::Machine m(pctest::virtual_config());
            dos_watch_signals(m);
            dos_atexit(note_interrupt_flag);
            disable();
            signal_self(SIGTERM);
            inportb(0x21); // a poll point inside the section
            say("continued");
        },
        ::testing::ExitedWithCode(143), "^on$");
}

INSTANTIATE_TEST_SUITE_P(Signals, DosSignalDeathTest,
                         ::testing::Values(SignalCase{"sigint", SIGINT, 130},
                                           SignalCase{"sigterm", SIGTERM, 143},
                                           SignalCase{"sighup", SIGHUP, 129}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Registered last in the test below, so it runs first and raises its signal with another exit
// function still to come.
void signals_while_exiting() {
    say("h");
    signal_self(SIGTERM);
    dos_sleep(1); // poll points while the program is already ending
    say("H");
}

// "H" after "h" shows that the sleep returned and the function finished. Then a runs once, and the
// status stays 4 rather than becoming 143.
TEST_F(DosExitDeathTest, ASignalWhileExitFunctionsRunStartsNoSecondEnd) {
    EXPECT_EXIT(
        {
            pc::Machine m(pctest::virtual_config());
            dos_watch_signals(m);
            dos_atexit(hook_a);
            dos_atexit(signals_while_exiting);
            dos_exit(4);
        },
        ::testing::ExitedWithCode(4), "^hHa$");
}

// ---- sleep ----
TEST(DosSleep, PausesWholeSecondsOfMachineTimeWhileInterruptsAreServed) {
    pc::Machine m(pctest::virtual_config());
    const std::uint32_t ticks_before = peekl(MK_FP(0x40, 0x6C));
    const std::uint64_t start = m.now_ns();
    dos_sleep(3);
    EXPECT_GE(m.now_ns() - start, 3'000'000'000ULL);
    EXPECT_LT(m.now_ns() - start, 3'100'000'000ULL);
    // The BIOS tick interrupt kept counting: about 18.2 ticks a second.
    const std::uint32_t ticks = peekl(MK_FP(0x40, 0x6C)) - ticks_before;
    // Three seconds hold 3 * 18.2 = 54.6 ticks, so 54 or 55 depending on where in a tick the pause
    // began; 56 allows for the 0.1 s of overrun accepted above.
    EXPECT_GE(ticks, 54u);
    EXPECT_LE(ticks, 56u);
    const std::uint64_t again = m.now_ns();
    // Zero seconds must come back almost at once, within 1 ms of machine time.
    dos_sleep(0);
    EXPECT_LT(m.now_ns() - again, 1'000'000ULL);
}

} // namespace
