// The event queue on both clocks: order by time then scheduling order whatever the kind of
// event, cancelling, quiet events on the virtual clock, interrupt handlers of events the host
// served late running at the event's own time, and stale clock readings at plain poll points.
#include "machine.h"
#include "pc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace pc;

namespace {

MachineConfig config(ClockKind clock) {
    MachineConfig c;
    c.clock = clock;
    for (auto& p : c.ports) p.type = UartType::none;
    return c;
}

std::uint64_t host_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Lets host time pass without a single poll point, as a program busy with its own work does.
void busy_host(std::uint64_t ns) {
    const std::uint64_t end = host_ns() + ns;
    while (host_ns() < end) {
    }
}

struct Step {
    std::uint64_t at;
    bool quiet;
    char name;
};

TEST(EventQueue, RunsByTimeThenSchedulingOrderWhateverTheKind) {
    const std::vector<Step> steps = {
        {500, false, 'e'}, {200, true, 'b'}, {200, false, 'c'}, {900, true, 'g'},
        {100, false, 'a'}, {200, true, 'd'}, {700, false, 'f'}, {900, false, 'h'},
    };
    Machine m(config(ClockKind::virtual_clock));
    const std::uint64_t base = m.now_ns() + 10'000;
    std::string order;
    std::vector<std::uint64_t> times;
    for (const Step& s : steps) {
        auto action = [&, s] {
            order.push_back(s.name);
            times.push_back(m.now_ns() - base);
        };
        if (s.quiet)
            m.schedule_quiet(base + s.at, action);
        else
            m.schedule(base + s.at, action);
    }
    m.advance(20'000);
    EXPECT_EQ(order, "abcdefgh");
    EXPECT_EQ(times, (std::vector<std::uint64_t>{100, 200, 200, 200, 500, 700, 900, 900}));
}

TEST(EventQueue, CancelRemovesExactlyThatEvent) {
    Machine m(config(ClockKind::virtual_clock));
    const std::uint64_t base = m.now_ns() + 1000;
    std::string order;
    std::vector<EventId> ids;
    for (int i = 0; i < 6; ++i) {
        const char name = static_cast<char>('a' + i);
        auto action = [&, name] { order.push_back(name); };
        const std::uint64_t at = base + static_cast<std::uint64_t>(i / 2) * 100;
        ids.push_back(i % 2 ? m.schedule_quiet(at, action) : m.schedule(at, action));
    }
    m.cancel(ids[3]); // quiet, sharing its time with 'c'
    m.cancel(ids[0]); // the next one due
    m.cancel(0);      // no event
    m.cancel(ids[0]); // already cancelled
    m.advance(10'000);
    EXPECT_EQ(order, "bcef");
    m.cancel(ids[5]); // already run
    const std::uint64_t later = m.now_ns() + 100;
    m.schedule(later, [&] { order.push_back('z'); });
    m.advance(1000);
    EXPECT_EQ(order, "bcefz");
}

TEST(EventQueue, ManyEventsInAnyOrderRunSorted) {
    Machine m(config(ClockKind::virtual_clock));
    const std::uint64_t base = m.now_ns() + 1000;
    std::vector<std::uint64_t> seen;
    std::uint64_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t at = base + (x >> 40) % 50'000;
        m.schedule(at, [&] { seen.push_back(m.now_ns()); });
    }
    m.advance(100'000);
    ASSERT_EQ(seen.size(), 300u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A device's plain-function events and std::function actions share one order.
struct Recorder {
    std::string* order;
    char name;
    static void record(void* self) {
        auto* r = static_cast<Recorder*>(self);
        r->order->push_back(r->name);
    }
};

TEST(EventQueue, PlainFunctionEventsSortAmongTheOthers) {
    Machine m(config(ClockKind::virtual_clock));
    const std::uint64_t base = m.now_ns() + 1000;
    std::string order;
    Recorder b{&order, 'b'}, d{&order, 'd'};
    m.schedule(base + 200, [&] { order.push_back('c'); });
    m.schedule_call(base + 200, Machine::Wake::quiet, 0, &Recorder::record, &d);
    m.schedule_call(base + 100, Machine::Wake::now, 0, &Recorder::record, &b);
    m.schedule(base, [&] { order.push_back('a'); });
    const EventId gone = m.schedule_call(base + 150, Machine::Wake::now, 0, &Recorder::record, &b);
    m.cancel(gone);
    m.advance(10'000);
    EXPECT_EQ(order, "abcd");
}

// An action is destroyed once: after it ran, when it is cancelled, or with the machine.
TEST(EventQueue, EveryActionIsDestroyedOnceWhateverItsEnd) {
    auto token = std::make_shared<int>(0);
    {
        Machine m(config(ClockKind::virtual_clock));
        const std::uint64_t t = m.now_ns();
        const EventId cancelled = m.schedule(t + 100, [token] {});
        m.schedule(t + 200, [token] {});
        const EventId moved = m.schedule(t + 300, [token] {});
        m.schedule(t + 400, [token] {});
        EXPECT_EQ(token.use_count(), 5);
        m.cancel(cancelled);
        EXPECT_EQ(token.use_count(), 4);
        EXPECT_NE(m.reschedule(moved, t + 250, Machine::Wake::now), 0u);
        m.advance(260);
        EXPECT_EQ(token.use_count(), 2); // the one at 200 and the moved one ran
    }                                    // the machine ends with the one at 400 still pending
    EXPECT_EQ(token.use_count(), 1);
}

TEST(EventQueue, VirtualIdleStopsAtAQuietEventAsAtAnyOther) {
    Machine m(config(ClockKind::virtual_clock));
    const std::uint64_t at = m.now_ns() + 5'000;
    bool ran = false;
    m.schedule_quiet(at, [&] { ran = true; });
    m.idle();
    EXPECT_TRUE(ran);
    EXPECT_EQ(m.now_ns(), at);
}

constexpr int TEST_IRQ = 5;
constexpr int TEST_SOURCE = 12;
std::uint64_t g_handler_time = 0;
int g_handler_calls = 0;

void irq5_handler() {
    g_handler_time = Machine::current().now_ns();
    ++g_handler_calls;
    Machine::current().set_irq_level(TEST_IRQ, TEST_SOURCE, false);
    outportb(0x20, 0x20);
}

// A program that ran a while without a poll point: at its next one the event that fell due
// meanwhile runs, and its interrupt is served at the event's time, as the CPU would have.
TEST(RealClock, HandlerOfALateEventRunsAtTheEventsTime) {
    Machine m(config(ClockKind::real));
    m.set_vector(0x08 + TEST_IRQ, &irq5_handler);
    outportb(0x21, static_cast<std::uint8_t>(inportb(0x21) & ~(1U << TEST_IRQ)));
    g_handler_calls = 0;
    const std::uint64_t at = m.now_ns() + 100'000;
    m.schedule(at, [&] { m.set_irq_level(TEST_IRQ, TEST_SOURCE, true); });
    busy_host(3'000'000);
    for (int polls = 0; g_handler_calls == 0 && polls < 64; ++polls) m.poll_point();
    ASSERT_EQ(g_handler_calls, 1);
    EXPECT_EQ(g_handler_time, at);
    EXPECT_GE(m.now_ns(), at + 2'000'000);
}

// Plain poll points may reuse a clock reading while they come quickly, but only for a bounded
// number of accesses: after host time passed, an event due meanwhile runs within a few.
TEST(RealClock, ReusedClockReadingsAreBounded) {
    Machine m(config(ClockKind::real));
    for (int i = 0; i < 10'000; ++i) m.poll_point(); // quick accesses: readings reused
    bool ran = false;
    m.schedule(m.now_ns() + 200'000, [&] { ran = true; });
    busy_host(2'000'000);
    int polls = 0;
    while (!ran && polls < 1000) {
        m.poll_point();
        ++polls;
    }
    EXPECT_TRUE(ran);
    EXPECT_LE(polls, 64);
}

// Plain poll points run the hooks (signal checks, the keyboard) at most every
// HOOK_INTERVAL_NS of host time while they come quickly; idle() runs them every time.
TEST(RealClock, QuickPollPointsRunTheHooksNowAndThenAndIdleEveryTime) {
    Machine m(config(ClockKind::real));
    int runs = 0;
    m.add_poll_hook([&] { ++runs; });
    m.poll_point();
    EXPECT_EQ(runs, 1); // a new hook runs at the next poll point
    const std::uint64_t start = host_ns();
    for (int i = 0; i < 1'000'000; ++i) m.poll_point();
    const std::uint64_t spent = host_ns() - start;
    EXPECT_LE(static_cast<std::uint64_t>(runs), 2 + spent / Machine::HOOK_INTERVAL_NS);
    if (spent > 4 * Machine::HOOK_INTERVAL_NS) {
        EXPECT_GE(runs, 2);
    }
    for (int i = 0; i < 3; ++i) {
        const int before = runs;
        m.schedule(m.now_ns() + 1000, [] {});
        m.idle();
        EXPECT_EQ(runs, before + 1);
    }
}

} // namespace
