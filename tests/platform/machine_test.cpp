// The machine core: events and their order, the interrupt flag, delivery, idle on the virtual
// clock, re-entrancy, current machine, lazy line attachment.
#include "machine_fixture.h"

#include "pc.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using namespace pc;
using namespace uart_bits;
using namespace pctest;

namespace {

// Drives the emulated PC through port and memory calls and checks when events, interrupts and
// hooks run. Interrupt tests install a handler with setvect, unmask the line at the interrupt
// controller and enable a UART interrupt; the handlers take no arguments, so they report through
// these globals. Most tests use a virtual clock, where time moves only by access costs, advance(),
// run_until() or idle(), so exact nanosecond values can be expected. The last two use the real
// clock, one of them in a child process.
std::vector<std::string> g_log;
// Starts at the value the test does not expect, so a false seen later was written by a handler.
bool g_if_in_handler = true;
bool g_in_interrupt = false;
int g_handler_calls = 0;

void logging_handler() {
    ++g_handler_calls;
    g_if_in_handler = interrupts_enabled();
    g_in_interrupt = Machine::current().in_interrupt();
    g_log.push_back("irq");
    // Reading the interrupt identification register withdraws the transmitter-empty request. The
    // write after it is the end-of-interrupt command, without which the controller would hold back
    // further interrupts on this line.
    inportb(COM1 + 2);
    outportb(0x20, 0x20);
}

// Polls LSR inside the handler until THRE comes, as the driver's sender does.
void busy_wait_handler() {
    ++g_handler_calls;
    inportb(COM1 + 2);
    outportb(COM1, 'a');
    outportb(COM1, 'b');
    // This ends only if port reads let time pass and the UART's own events run while the handler
    // is active; otherwise the test would hang here.
    while (!(inportb(COM1 + 5) & LSR_THRE)) {
    }
    outportb(COM1, 'c');
    // Turns the UART's interrupts off. Otherwise the transmitter would ask again once 'c' had
    // moved on, and the handler would run more than once.
    outportb(COM1 + 1, 0);
    outportb(0x20, 0x20);
}

std::string g_received;

// A minimal receive handler: everything waiting in the (FIFO-less) receiver, then EOI.
void draining_handler() {
    while (inportb(COM1 + 5) & LSR_DR) g_received.push_back(static_cast<char>(inportb(COM1)));
    inportb(COM1 + 2);
    outportb(0x20, 0x20);
}

// Selects a UART without FIFO. The timer tick still runs, as the idle test below shows.
MachineConfig no_tick_noise() {
    return virtual_config(UartType::i16450);
}

struct MachineFixture : ::testing::Test {
    void SetUp() override {
        g_log.clear();
        g_handler_calls = 0;
    }
};

TEST_F(MachineFixture, EventsRunInTimeOrderAndSameTimeInScheduleOrder) {
    Machine m(no_tick_noise());
    std::vector<int> order;
    m.schedule(300, [&] { order.push_back(3); });
    m.schedule(100, [&] { order.push_back(1); });
    m.schedule(200, [&] { order.push_back(2); });
    // Shares time 200 with the event before it and must follow it, so ties go by order of
    // scheduling.
    m.schedule(200, [&] { order.push_back(22); });
    const EventId gone = m.schedule(150, [&] { order.push_back(99); });
    m.cancel(gone);
    m.advance(1000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
}

TEST_F(MachineFixture, EventActionsSeeTheirOwnTime) {
    Machine m(no_tick_noise());
    std::vector<std::uint64_t> seen;
    for (std::uint64_t t : {10'000u, 20'000u, 30'000u}) {
        // The action must read its own due time, not the 100,000 ns at which the surrounding
        // advance() ends.
        m.schedule(t, [&] { seen.push_back(m.now_ns()); });
    }
    m.advance(100'000);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{10'000, 20'000, 30'000}));
}

TEST_F(MachineFixture, AnEventsOwnAccessesDoNotRunLaterEventsInsideIt) {
    Machine m(no_tick_noise());
    std::vector<int> order;
    m.schedule(1000, [&] {
        order.push_back(1);
        for (int i = 0; i < 10; ++i) inportb(0x80); // time passes beyond the next event
        order.push_back(2);
    });
    // Already overdue when the first action finishes, but it has to wait for that action to
    // return; run from inside it, the order would be 1, 3, 2.
    m.schedule(2000, [&] { order.push_back(3); });
    m.advance(100'000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(MachineFixture, IoAccessesCostVirtualTime) {
    MachineConfig c = no_tick_noise();
    c.io_cost_ns = 700;
    Machine m(c);
    const std::uint64_t t0 = m.now_ns();
    for (int i = 0; i < 10; ++i) inportb(0x80);
    peekb(0x40, 0x6C);
    // Ten port reads and one memory read are 11 accesses, 7,700 ns in all.
    EXPECT_EQ(m.now_ns() - t0, 11u * 700u);
}

TEST_F(MachineFixture, HandlerRunsWithTheFlagClearAndTheFlagComesBack) {
    Machine m(no_tick_noise());
    setvect(VEC_COM1, &logging_handler);
    // 0xFF & ~0x10 is 0xEF: only bit 4, the line of COM1, is unmasked.
    outportb(0x21, 0xFF & ~0x10);
    // On a PC, OUT2 connects the UART's interrupt output to the controller; without it no request
    // gets through.
    outportb(COM1 + 4, MCR_OUT2);
    // The transmitter is already empty, so enabling its interrupt raises one at once and the
    // handler has run before this call returns.
    outportb(COM1 + 1, IER_THRI);
    EXPECT_EQ(g_handler_calls, 1);
    EXPECT_FALSE(g_if_in_handler);
    EXPECT_TRUE(g_in_interrupt);
    EXPECT_TRUE(interrupts_enabled());
    EXPECT_FALSE(m.in_interrupt());
}

TEST_F(MachineFixture, NothingIsDeliveredBetweenDisableAndEnable) {
    Machine m(no_tick_noise());
    setvect(VEC_COM1, &logging_handler);
    outportb(0x21, 0xFF & ~0x10);
    outportb(COM1 + 4, MCR_OUT2);
    disable();
    outportb(COM1 + 1, IER_THRI);
    m.advance(1'000'000);
    // Neither passing time nor idle() may deliver the waiting interrupt while the flag is clear.
    idle();
    EXPECT_EQ(g_handler_calls, 0);
    g_log.push_back("enable");
    enable();
    // No time is advanced after enable(), so the pending interrupt must be delivered within that
    // call.
    EXPECT_EQ(g_log, (std::vector<std::string>{"enable", "irq"}));
}

TEST_F(MachineFixture, TimeAndEventsMoveInsideAHandler) {
    Machine m(no_tick_noise());
    TestPeer& peer = attach_test_peer(m, 1);
    setvect(VEC_COM1, &busy_wait_handler);
    outportb(0x21, 0xFF & ~0x10);
    outportb(COM1 + 4, MCR_OUT2);
    outportb(COM1 + 1, IER_THRI);
    EXPECT_EQ(g_handler_calls, 1);
    // The handler has returned by now; this gives the last characters time to leave on the line.
    m.advance(20'000'000);
    EXPECT_EQ(peer.sent_string(), "abc");
}

TEST_F(MachineFixture, ALongStepInterleavesDeviceEventsWithHandlers) {
    // One call lets 100 ms pass: 200 characters at 115200 baud arrive at a UART without FIFO;
    // each is served before the next one lands, so nothing overruns.
    Machine m(no_tick_noise());
    TestPeer& peer = attach_test_peer(m, 1);
    g_received.clear();
    setvect(VEC_COM1, &draining_handler);
    // Bit 7 of the line control register maps the divisor onto the first two ports. Divisor 1
    // gives 115200 baud; 0x03 then selects 8 data bits and brings the data and interrupt enable
    // registers back, so it must come before the IER write.
    outportb(COM1 + 3, 0x80);
    outportb(COM1, 1);
    outportb(COM1 + 1, 0);
    outportb(COM1 + 3, 0x03);
    outportb(COM1 + 4, MCR_OUT2);
    outportb(COM1 + 1, IER_RDI);
    outportb(0x21, 0xFF & ~0x10);
    std::string text;
    for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>('0' + i % 64));
    peer.inject(text);
    // At 10 bits a character, 200 characters take about 17.4 ms, well within this step.
    m.advance(100'000'000);
    EXPECT_EQ(g_received, text);
    EXPECT_FALSE(inportb(COM1 + 5) & LSR_OE);
}

TEST_F(MachineFixture, IdleJumpsToTheNextEvent) {
    Machine m(no_tick_noise());
    disable();
    bool fired = false;
    m.schedule(5'000, [&] { fired = true; });
    idle();
    EXPECT_TRUE(fired);
    EXPECT_EQ(m.now_ns(), 5'000u);
    idle(); // the next event is the first tick
    // The timer divides 1,193,182 Hz by 65,536, which makes a period of 54,925,401 ns, rounded
    // down.
    EXPECT_EQ(m.now_ns(), 54'925'401u);
}

TEST_F(MachineFixture, RunUntilStopsAtTheConditionOrTheLimit) {
    Machine m(no_tick_noise());
    int count = 0;
    for (int i = 1; i <= 5; ++i) m.schedule(static_cast<std::uint64_t>(i) * 1000, [&] { ++count; });
    EXPECT_TRUE(m.run_until([&] { return count == 3; }, 1'000'000));
    EXPECT_EQ(m.now_ns(), 3000u);
    // The limit counts from now: 3,000 + 10,000 gives 13,000.
    EXPECT_FALSE(m.run_until([] { return false; }, 10'000));
    EXPECT_EQ(m.now_ns(), 13'000u);
}

TEST_F(MachineFixture, PollHooksRunOutsideHandlersOnly) {
    Machine m(no_tick_noise());
    int hook_runs = 0;
    bool ran_inside = false;
    m.add_poll_hook([&] {
        ++hook_runs;
        if (m.in_interrupt()) ran_inside = true;
    });
    // This handler makes many port accesses while it runs, so a hook called from inside an
    // interrupt would be noticed.
    setvect(VEC_COM1, &busy_wait_handler);
    outportb(0x21, 0xFF & ~0x10);
    outportb(COM1 + 4, MCR_OUT2);
    outportb(COM1 + 1, IER_THRI);
    EXPECT_GT(hook_runs, 0);
    EXPECT_FALSE(ran_inside);
}

TEST_F(MachineFixture, SoftwareInterruptRunsTheVectorWithTheFlagClear) {
    Machine m(no_tick_noise());
    // Static, so that the handler lambda needs no capture and can serve as a plain function.
    static bool flag_seen = true;
    setvect(0x60, [] { flag_seen = interrupts_enabled(); });
    geninterrupt(0x60);
    EXPECT_FALSE(flag_seen);
    EXPECT_TRUE(interrupts_enabled());
}

TEST_F(MachineFixture, NewestLiveMachineIsCurrent) {
    Machine a(no_tick_noise());
    EXPECT_EQ(&Machine::current(), &a);
    {
        Machine b(no_tick_noise());
        EXPECT_EQ(&Machine::current(), &b);
        // 50:0 is linear 0x500. The write reaches only the current machine, as memory is separate
        // for each.
        pokeb(0x50, 0, 0x77);
        EXPECT_EQ(b.mem_read(0x500), 0x77);
        EXPECT_EQ(a.mem_read(0x500), 0);
    }
    EXPECT_EQ(&Machine::current(), &a);
    EXPECT_EQ(Machine::current_or_null(), &a);
}

TEST_F(MachineFixture, LineFactoryRunsAtTheFirstAccessAndNullRemovesTheUart) {
    Machine m(no_tick_noise());
    std::vector<int> asked;
    TestPeer* peer = nullptr;
    m.set_line_factory([&](int com) -> std::unique_ptr<Line> {
        asked.push_back(com);
        if (com == 2) return nullptr;
        auto p = std::make_unique<TestPeer>(m);
        // The machine takes over the line, so a raw pointer is kept for the checks.
        peer = p.get();
        return p;
    });
    EXPECT_TRUE(asked.empty());
    outportb(COM1 + 4, MCR_DTR);
    inportb(COM1 + 4);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->dtr());
    EXPECT_EQ(inportb(0x2F8 + 7), 0xFF);
    EXPECT_EQ(m.uart(2), nullptr);
    // The second COM1 access asked nothing more, and null for COM2 left its ports reading 0xFF.
    EXPECT_EQ(asked, (std::vector<int>{1, 2}));
}

TEST_F(MachineFixture, MemoryIsLittleEndianAndWrapsAtOneMegabyte) {
    Machine m(no_tick_noise());
    poke(0x1234, 0x10, 0xBEEF);
    EXPECT_EQ(peekb(0x1234, 0x10), 0xEF);
    EXPECT_EQ(peekb(0x1234, 0x11), 0xBE);
    pokeb(0xFFFF, 0x0010, 0x42); // FFFF:0010 is linear 0x100000
    EXPECT_EQ(m.mem_read(0), 0x42);
    poke(0x40, 0x100, 0x1122);
    poke(0x40, 0x102, 0x3344);
    // The word at the lower offset, 0x1122, becomes the low half.
    EXPECT_EQ(peekl(MK_FP(0x40, 0x100)), 0x33441122u);
}

// The settings must be in the environment before peekb, the call that builds the machine;
// Machine::current() afterwards returns that same one. The exit code is 0 only if destroying it
// also leaves no current machine.
TEST(ProgramMachine, FirstPlatformCallBuildsARealClockMachineFromTheEnvironment) {
    // In a child process, so that this test binary keeps having no program machine.
    EXPECT_EXIT(
        {
            setenv("VQ_MACHINE", "ps2", 1);
            setenv("VQ_UART2", "none", 1);
            const bool none_before = Machine::current_or_null() == nullptr;
            const std::uint8_t model = peekb(0xF000, 0xFFFE);
            Machine& m = Machine::current();
            const bool ok = none_before && model == 0xFC && m.config().clock == ClockKind::real &&
                            m.config().profile == Profile::ps2_model_fc_sub4 &&
                            m.uart(2) == nullptr && m.uart(3)->base() == 0x3220;
            Machine::destroy_program_machine();
            std::exit(ok && Machine::current_or_null() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct PipeSource final : HostSource {
    int fd = -1;
    int polled = 0;
    std::string got;
    void prepare_poll(std::vector<pollfd>& fds) override { fds.push_back({fd, POLLIN, 0}); }
    void handle_poll(std::span<const pollfd> fds) override {
        // Counted even when nothing is readable, so the test can tell whether the source is still
        // polled.
        ++polled;
        ASSERT_EQ(fds.size(), 1u);
        if (fds[0].revents & POLLIN) {
            char buffer[16];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

TEST(RealClock, IdleServesReadyHostDescriptorsAndTimeFollowsTheHost) {
    MachineConfig c;
    c.clock = ClockKind::real;
    Machine m(c);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    PipeSource source;
    source.fd = p[0];
    m.add_host_source(&source);
    // Written before idle(), so the descriptor is ready and the wait ends at once.
    ASSERT_EQ(::write(p[1], "key", 3), 3);
    const std::uint64_t t0 = m.now_ns();
    idle();
    EXPECT_EQ(source.got, "key");
    EXPECT_GE(m.now_ns(), t0);
    // The machine was given only a pointer, and the source is destroyed before the machine, so it
    // must be taken out first.
    m.remove_host_source(&source);
    const int polled = source.polled;
    idle();
    EXPECT_EQ(source.polled, polled);
    close(p[0]);
    close(p[1]);
}

} // namespace
