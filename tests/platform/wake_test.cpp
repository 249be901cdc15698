// When idle() on the real clock wakes (Machine::Wake), checked on the virtual clock through
// wake_time_ns() and idle_step(): a character a waiting program needs wakes it at once,
// characters in the middle of a stream gather, a stream runs ahead of the host's clock; and
// how a host line's characters come in whole.
#include "machine_fixture.h"

#include "pc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

using namespace pc;
using namespace uart_bits;
using namespace pctest;

namespace {

constexpr std::uint16_t RBR = COM1 + 0, THR = COM1 + 0, IER = COM1 + 1, IIR = COM1 + 2,
                        FCR = COM1 + 2, LCR = COM1 + 3, MCR = COM1 + 4, LSR = COM1 + 5;
constexpr std::uint64_t BATCH = Machine::BATCH_SLACK_NS;

void program_115200() {
    outportb(LCR, LCR_DLAB);
    outportb(COM1 + 0, 1);
    outportb(COM1 + 1, 0);
    outportb(LCR, 0x03);
}

// ---- the machine's rule ------------------------------------------------------------------

struct EventCase {
    const char* name;
    Machine::Wake wake;
    bool interrupts_on;
    std::uint64_t slack;
    std::uint64_t expected_delay; // after the event's time
};

class WakeRule : public ::testing::TestWithParam<EventCase> {};

TEST_P(WakeRule, IdleWakesAtTheEventPlusWhatItMayWait) {
    const EventCase tc = GetParam();
    Machine m(virtual_config());
    m.set_interrupt_flag(tc.interrupts_on);
    const std::uint64_t at = m.now_ns() + 1000;
    m.schedule_wake(at, tc.wake, tc.slack, [] {});
    EXPECT_EQ(m.wake_time_ns(), at + tc.expected_delay) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, WakeRule,
    ::testing::Values(EventCase{"now", Machine::Wake::now, true, BATCH, 0},
                      EventCase{"batched", Machine::Wake::batched, true, BATCH, BATCH},
                      // A program spinning on a register with the flag clear needs it at once.
                      EventCase{"batched, flag clear", Machine::Wake::batched, false, BATCH, 0},
                      EventCase{"quiet", Machine::Wake::quiet, true, BATCH, BATCH},
                      EventCase{"quiet, flag clear", Machine::Wake::quiet, false, BATCH, BATCH},
                      EventCase{"quiet, short slack", Machine::Wake::quiet, true, 5000, 5000},
                      EventCase{"sending", Machine::Wake::sending, true, 2 * Machine::TURN_SLACK_NS,
                                Machine::TURN_SLACK_NS},
                      EventCase{"sending, flag clear", Machine::Wake::sending, false, BATCH, 0}),
    [](const auto& tp) {
        std::string name;
        for (const char* c = tp.param.name; *c != '\0'; ++c) {
            if (*c == ',') continue;
            name += *c == ' ' ? '_' : *c;
        }
        return name;
    });

TEST(WakeRule, AStreamGathersForItsWholeSlackWhileTheProgramWaitsForRoom) {
    Machine m(virtual_config());
    const std::uint64_t at = m.now_ns() + 1000;
    m.schedule_wake(at, Machine::Wake::sending, 3 * Machine::TURN_SLACK_NS, [] {});
    EXPECT_EQ(m.wake_time_ns(true), at + 3 * Machine::TURN_SLACK_NS);
    EXPECT_EQ(m.wake_time_ns(false), at + Machine::TURN_SLACK_NS);
}

TEST(WakeRule, TheEarliestDeadlineWinsAndAReclassifiedEventMovesIt) {
    Machine m(virtual_config());
    const std::uint64_t t = m.now_ns();
    const EventId batched = m.schedule_batched(t + 1000, [] {});
    const EventId urgent = m.schedule(t + BATCH / 2, [] {});
    EXPECT_EQ(m.wake_time_ns(), t + BATCH / 2);
    m.cancel(urgent);
    EXPECT_EQ(m.wake_time_ns(), t + 1000 + BATCH);
    m.set_wake(batched, Machine::Wake::now);
    EXPECT_EQ(m.wake_time_ns(), t + 1000);
}

TEST(WakeRule, RescheduleMovesTheActionLikeCancelAndScheduleAgain) {
    Machine m(virtual_config());
    std::vector<int> order;
    const std::uint64_t t = m.now_ns();
    const EventId first = m.schedule(t + 100, [&] { order.push_back(1); });
    m.schedule(t + 200, [&] { order.push_back(2); });
    const EventId moved = m.reschedule(first, t + 200, Machine::Wake::now);
    EXPECT_NE(moved, 0u);
    EXPECT_EQ(m.reschedule(first, t + 300, Machine::Wake::now), 0u); // no longer pending
    m.advance(1000);
    EXPECT_EQ(order, (std::vector<int>{2, 1})); // after the one already due then
}

// ---- the UART's characters -----------------------------------------------------------------

struct WakeFixture {
    WakeFixture() : m(virtual_config()), peer(attach_test_peer(m, 1)), uart(*m.uart(1)) {
        program_115200();
        ct = uart.char_time_ns();
    }
    Machine m;
    TestPeer& peer;
    Uart& uart;
    std::uint64_t ct = 0;
};

TEST(UartWake, AByteWithNothingBehindItWakesAtOnce) {
    WakeFixture f;
    outportb(IER, IER_RDI);
    const std::uint64_t t0 = f.m.now_ns();
    f.peer.inject('A');
    f.m.poll_point();
    EXPECT_EQ(f.m.wake_time_ns(), t0 + f.ct);
}

TEST(UartWake, BytesInTheMiddleOfABurstGatherAndTheLastWakesAtOnce) {
    WakeFixture f;
    outportb(IER, IER_RDI);
    const std::uint64_t t0 = f.m.now_ns();
    f.peer.inject("abc");
    f.m.poll_point();
    EXPECT_EQ(f.m.wake_time_ns(), t0 + f.ct + BATCH);
    run_to(f.m, t0 + 2 * f.ct + 1); // 'c', the last, is coming in
    EXPECT_EQ(f.m.wake_time_ns(), t0 + 3 * f.ct);
    // More arriving behind it lets it wait again.
    f.peer.inject('d');
    EXPECT_EQ(f.m.wake_time_ns(), t0 + 3 * f.ct + BATCH);
}

TEST(UartWake, TheLastQuietCharacterOfABurstWaitsNoLongerThanItsTimeOut) {
    WakeFixture f;
    outportb(FCR, 0xC1); // trigger level 14
    outportb(IER, IER_RDI);
    const std::uint64_t t0 = f.m.now_ns();
    f.peer.inject("abc");
    f.m.poll_point();
    EXPECT_EQ(f.m.wake_time_ns(), t0 + f.ct + BATCH); // below the trigger, more behind
    run_to(f.m, t0 + 2 * f.ct + 1);
    // 'c' lands quietly at t0 + 3ct and arms the time-out four characters later, which is
    // what brings the three bytes to the program: idle() wakes exactly then.
    EXPECT_EQ(f.m.wake_time_ns(), t0 + 7 * f.ct);
}

TEST(UartWake, TransmitterGoingIdleWakesAtOnceTheStreamBeforeItGathers) {
    WakeFixture f;
    outportb(FCR, 0x01);
    outportb(THR, 'x'); // into the shift register at once
    const std::uint64_t start = f.m.now_ns();
    EXPECT_EQ(f.m.wake_time_ns(), start + f.ct); // the last one: the line goes idle
    outportb(THR, 'y'); // one behind it: its end is in the middle of the stream
    const std::uint64_t stream_slack = std::min(UART_TX_SLACK_NS, UART_TX_SLACK_CHARS * f.ct);
    // A program waiting for room in the ring it keeps full lets the stream gather longest;
    // one waiting for anything else (an answer) hears of the stream's end sooner.
    EXPECT_EQ(f.m.wake_time_ns(true), start + f.ct + stream_slack);
    EXPECT_EQ(f.m.wake_time_ns(), start + f.ct + std::min(stream_slack, Machine::TURN_SLACK_NS));
    outportb(THR, 'z');
    outportb(THR, 'w'); // two or more behind: quiet
    EXPECT_EQ(f.m.wake_time_ns(),
              start + f.ct + std::min(UART_TX_SLACK_NS, UART_TX_SLACK_CHARS * f.ct));
    run_to(f.m, start + 3 * f.ct + 1); // 'w' is the last, in the shift register
    EXPECT_EQ(f.m.wake_time_ns(), start + 4 * f.ct);
}

// ---- a host line's characters come in whole --------------------------------------------------

// A line like the host ones: characters already timed by the far end's wire.
class WholeLine final : public Line {
  public:
    void attach(LineClient* client) override { client_ = client; }
    bool can_transmit() const override { return true; }
    void transmit(std::uint8_t) override {}
    void set_params(const LineParams&) override {}
    void set_break(bool) override {}
    void set_outputs(bool, bool) override {}
    std::optional<RxChar> receive() override {
        if (rx_.empty()) return std::nullopt;
        RxChar c = rx_.front();
        rx_.pop_front();
        return c;
    }
    bool rx_more() const override { return !rx_.empty(); }
    bool arrives_whole() const override { return true; }
    ModemInputs inputs() const override { return {}; }
    std::string describe() const override { return "whole"; }

    void arrive(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            rx_.push_back(RxChar{static_cast<std::uint8_t>(i), 0});
        if (client_) client_->line_rx_ready();
    }

  private:
    LineClient* client_ = nullptr;
    std::deque<RxChar> rx_;
};

// A machine whose COM1 is wired to a WholeLine, at 115200 8N1.
struct WholeLineMachine {
    WholeLineMachine() : m(virtual_config()), line(wire(m)) { program_115200(); }
    static WholeLine& wire(Machine& machine) {
        auto owned = std::make_unique<WholeLine>();
        WholeLine& wired = *owned;
        machine.attach_line(1, std::move(owned));
        return wired;
    }
    Machine m;
    WholeLine& line;
};

// Reads `count` bytes by polling LSR (FIFO off), returning each one's landing time.
std::vector<std::uint64_t> read_landings(Machine& m, std::size_t count) {
    std::vector<std::uint64_t> times;
    while (times.size() < count) {
        if (inportb(LSR) & LSR_DR) {
            times.push_back(m.now_ns());
            inportb(RBR);
        } else {
            m.idle();
        }
    }
    return times;
}

TEST(WholeArrival, AByteReachingAnIdleReceiverIsInAtOnce) {
    WholeLineMachine f;
    Machine& m = f.m;
    WholeLine& line = f.line;
    m.set_interrupt_flag(false);
    m.advance(10'000'000);
    const std::uint64_t t0 = m.now_ns();
    line.arrive(1);
    const auto times = read_landings(m, 1);
    EXPECT_LT(times[0] - t0, m.uart(1)->char_time_ns());
}

TEST(WholeArrival, ABurstAfterAQuietSpellCatchesUpThenComesAtTheLineRate) {
    WholeLineMachine f;
    Machine& m = f.m;
    WholeLine& line = f.line;
    outportb(FCR, 0x01); // trigger level 1: the loop below polls for each byte
    m.set_interrupt_flag(false);
    m.advance(20'000'000);
    const std::uint64_t ct = m.uart(1)->char_time_ns();
    const std::uint64_t t0 = m.now_ns();
    line.arrive(300);
    const auto times = read_landings(m, 300);
    // What the far end sent while this machine was not looking lands as fast as it is read...
    EXPECT_LT(times[20] - t0, 2 * ct);
    // ...but no more than a few milliseconds' worth: then one per character time, and over
    // the whole burst never more than the line could carry plus that allowance.
    EXPECT_EQ(times[299] - times[298], ct);
    const std::uint64_t allowance = UART_RX_CATCH_UP_NS;
    EXPECT_GE(times[299] - t0 + allowance + ct, 300 * ct);
    EXPECT_LE(times[299] - t0, 300 * ct);
}

// ---- running ahead of the host's clock ---------------------------------------------------------

constexpr std::uint64_t AHEAD = Machine::RUN_AHEAD_NS;
constexpr std::uint64_t SPAN = Machine::RUN_AHEAD_SPAN_NS;

TEST(RunAhead, ACharacterStepThatMayWaitRunsAtOnceWithinTheLead) {
    Machine m(virtual_config());
    m.advance(100'000'000);
    const std::uint64_t t = m.now_ns();
    m.schedule_wake(t + 1000, Machine::Wake::quiet, BATCH, [] {});
    const std::uint64_t wake = t + 1000 + BATCH;
    ASSERT_EQ(m.wake_time_ns(), wake);
    const Machine::IdleStep now = m.idle_step(t);
    EXPECT_TRUE(now.ahead);
    EXPECT_EQ(now.at, wake);
    // The host's clock as far behind as the lead allows: still at once.
    EXPECT_TRUE(m.idle_step(wake - AHEAD).ahead);
    // Further behind: the host sleeps until the stream can run a whole span ahead again.
    const Machine::IdleStep behind = m.idle_step(wake - AHEAD - 1);
    EXPECT_FALSE(behind.ahead);
    EXPECT_EQ(behind.at, wake - AHEAD + SPAN);
}

TEST(RunAhead, WhatAProgramWantsAtItsOwnTimeWaitsForTheHost) {
    {
        // A last character, a time-out or a key due before the stream's wake-up.
        Machine m(virtual_config());
        const std::uint64_t t = m.now_ns();
        m.schedule_wake(t + 1000, Machine::Wake::quiet, BATCH, [] {});
        m.schedule(t + 2000, [] {});
        const Machine::IdleStep step = m.idle_step(t);
        EXPECT_FALSE(step.ahead);
        EXPECT_EQ(step.at, t + 2000);
    }
    {
        // With the interrupt flag clear a program spins on the register: the character counts.
        Machine m(virtual_config());
        m.set_interrupt_flag(false);
        const std::uint64_t t = m.now_ns();
        m.schedule_wake(t + 1000, Machine::Wake::batched, BATCH, [] {});
        const Machine::IdleStep step = m.idle_step(t);
        EXPECT_FALSE(step.ahead);
        EXPECT_EQ(step.at, t + 1000);
    }
    {
        // The timer's tick alone: a machine with nothing streaming keeps to the host's clock.
        Machine m(virtual_config());
        const Machine::IdleStep step = m.idle_step(m.now_ns());
        EXPECT_FALSE(step.ahead);
        EXPECT_EQ(step.at, m.wake_time_ns());
    }
}

// idle() as the real clock runs it, with the host's clock moving only while the machine sleeps
// (its own work taking no time): how often it sleeps, and how far its clock gets ahead.
struct HostRun {
    std::uint64_t host = 0;
    int sleeps = 0;
    std::uint64_t max_lead = 0;

    template <class Done> void idle_until(Machine& m, Done done, bool for_output) {
        host = m.now_ns();
        while (!done()) {
            const Machine::IdleStep step = m.idle_step(host, for_output);
            if (step.ahead) {
                m.run_ahead(step.at, for_output);
            } else if (step.at > host) {
                ++sleeps;
                host = step.at;
                run_to(m, host);
            }
            m.poll_point();
            if (m.now_ns() > host) max_lead = std::max(max_lead, m.now_ns() - host);
        }
    }
};

int g_to_send = 0;
std::uint8_t g_next = 0;
struct Served {
    std::uint64_t at; // when the interrupt came
    int count;        // characters taken
};
std::vector<Served> g_served;
std::size_t g_taken = 0;

// A driver's transmit interrupt: refills the FIFO from what is left to send.
void feed_fifo() {
    while ((inportb(IIR) & IIR_NO_INT) == 0) {
        for (int i = 0; i < 16 && g_to_send > 0; ++i, --g_to_send) outportb(THR, g_next++);
        if (g_to_send == 0) outportb(IER, 0);
    }
    outportb(0x20, 0x20);
}

// A driver's receive interrupt: empties the FIFO.
void drain_fifo() {
    Served served{Machine::current().now_ns(), 0};
    while (inportb(LSR) & LSR_DR) {
        inportb(RBR);
        ++served.count;
    }
    g_taken += static_cast<std::size_t>(served.count);
    g_served.push_back(served);
    inportb(IIR);
    outportb(0x20, 0x20);
}

TEST(RunAhead, AStreamSentFromAKeptFullRingWakesTheHostOncePerSpan) {
    WakeFixture f;
    setvect(VEC_COM1, &feed_fifo);
    outportb(0x21, 0xFF & ~0x10);
    outportb(MCR, MCR_OUT2);
    outportb(FCR, 0x07);
    constexpr int COUNT = 3000;
    g_to_send = COUNT;
    g_next = 0;
    outportb(IER, IER_THRI);
    HostRun run;
    run.idle_until(
        f.m, [&] { return g_to_send == 0 && (inportb(LSR) & LSR_TEMT); }, true);
    const auto& sent = f.peer.sent();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(COUNT));
    // The line never went idle: one character per character time, as on time.
    for (std::size_t i = 1; i < sent.size(); ++i)
        ASSERT_EQ(sent[i].time_ns - sent[i - 1].time_ns, f.ct) << i;
    EXPECT_LE(run.max_lead, AHEAD);
    // 260 ms of line: a wake-up per span or so, where the stream's own rule (a wake-up per
    // UART_TX_SLACK_CHARS characters) would have taken about fifty.
    const std::uint64_t line_time = COUNT * f.ct;
    EXPECT_LE(run.sleeps, static_cast<int>(line_time / (SPAN - UART_TX_SLACK_CHARS * f.ct)) + 2);
    // The transmitter going idle is what a program may wait for: that waits for the host.
    EXPECT_GE(run.host, sent.back().time_ns);
}

TEST(RunAhead, CharactersAHostLineHoldsLandAtOnceAndTheTimeOutWaitsForTheHost) {
    WholeLineMachine f;
    Machine& m = f.m;
    WholeLine& line = f.line;
    setvect(VEC_COM1, &drain_fifo);
    outportb(0x21, 0xFF & ~0x10);
    outportb(MCR, MCR_OUT2);
    outportb(FCR, 0xC7); // trigger level 14
    outportb(IER, IER_RDI);
    m.advance(20'000'000);
    const std::uint64_t ct = m.uart(1)->char_time_ns();
    constexpr std::size_t COUNT = 2005; // not a multiple of 14: the time-out brings the last
    g_served.clear();
    g_taken = 0;
    line.arrive(COUNT);
    HostRun run;
    run.idle_until(
        m, [&] { return g_taken == COUNT; }, false);
    EXPECT_LE(run.max_lead, AHEAD);
    const std::uint64_t line_time = COUNT * ct;
    EXPECT_LE(run.sleeps, static_cast<int>(line_time / (SPAN - BATCH)) + 2);
    // Each at its own time: once the catch-up allowance is spent the FIFO fills at the line's
    // rate, an interrupt every 14 characters, and the rest come with the time-out four
    // characters after the last of them.
    ASSERT_GT(g_served.size(), 100u);
    const std::size_t last = g_served.size() - 1;
    for (std::size_t i = last - 50; i < last; ++i) {
        ASSERT_EQ(g_served[i].count, 14) << i;
        ASSERT_EQ(g_served[i].at - g_served[i - 1].at, 14 * ct) << i;
    }
    ASSERT_LT(g_served[last].count, 14);
    EXPECT_EQ(g_served[last].at - g_served[last - 1].at,
              static_cast<std::uint64_t>(g_served[last].count + 4) * ct);
    // The time-out is what the program waits for: that waits for the host.
    EXPECT_GE(run.host, g_served[last].at);
}

} // namespace
