// Character I/O, counts, modem status, waiting and the tick timers.

#include "drvtest.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixture for character I/O on COM1 against a test peer. far stays null until start() has run, so
// a test calls start() before it injects or reads anything through it.
class CioTest : public DriverTest {
  protected:
    pc::TestPeer* far = nullptr;
    // The order matters: peer() goes through machine, which boot() creates, and open() then lets
    // 10 ms pass so the receiver has settled before the first byte. Tests pass small rings to
    // reach the full or wrapped state quickly.
    void start(std::uint16_t rx = 1024, std::uint16_t tx = 512) {
        boot();
        far = &peer(1);
        open(1, 115200, rx, tx);
    }
};

TEST_F(CioTest, GetPeekAndIcnt) {
    start();
    EXPECT_EQ(vq_get(1), -1);
    EXPECT_EQ(_vq_error, VQ_EEMPTY);
    EXPECT_EQ(vq_peek(1), -1);
    EXPECT_EQ(_vq_error, VQ_EEMPTY);
    std::uint8_t b = 1, s = 1;
    EXPECT_EQ(vq_getstat(1, &b, &s), -1);
    EXPECT_EQ(_vq_error, VQ_EEMPTY);
    far->inject(0xFF);
    far->inject('Q');
    advance_ms(1);
    EXPECT_EQ(vq_icnt(1), 2);
    EXPECT_EQ(vq_peek(1), 255); // a 0xFF byte is 255, never -1
    EXPECT_EQ(vq_peek(1), 255);
    EXPECT_EQ(vq_icnt(1), 2);
    EXPECT_EQ(vq_get(1), 255);
    EXPECT_EQ(_vq_error, 0);
    EXPECT_EQ(vq_icnt(1), 1);
    EXPECT_EQ(vq_get(1), 'Q');
    EXPECT_EQ(vq_icnt(1), 0);
}

TEST_F(CioTest, PutOnAFullRingIsRefusedAndLeavesTheRing) {
    start(1024, 64);
    // The program writes faster than the line sends: the ring fills.
    int queued = 0;
    while (vq_put(1, static_cast<std::uint8_t>(queued)) == 0) ++queued;
    EXPECT_EQ(_vq_error, VQ_EFULL);
    EXPECT_EQ(vq_ocnt(1), 64);
    // A refused put must change neither the count nor the head position, so both are compared
    // around it.
    const std::uint8_t* head = block(1)->txhead;
    EXPECT_EQ(vq_put(1, 0xEE), -1);
    EXPECT_EQ(vq_ocnt(1), 64);
    EXPECT_EQ(block(1)->txhead, head);
    ASSERT_TRUE(run_until([&] { return far->sent().size() == static_cast<std::size_t>(queued); }));
    // Each byte was its own index, so this shows order as well as content. The comparison holds
    // while queued is at most 256, since the cast wraps after that.
    for (int i = 0; i < queued; ++i) EXPECT_EQ(far->sent()[i].byte, i);
}

TEST_F(CioTest, NullPointersAreRefusedWith100AndTakeNothing) {
    start();
    far->inject('n');
    advance_ms(1);
    std::uint8_t byte = 0, status = 0;
    // The calls run while the array is being built, so the loop can check their results but not
    // the error code each one left. Two of them are repeated below for that.
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"vq_getstat byte", vq_getstat(1, nullptr, &status)},
        {"vq_getstat status", vq_getstat(1, &byte, nullptr)},
        {"vq_gets", vq_gets(1, nullptr, 4)},
        {"vq_puts", vq_puts(1, nullptr, 4)},
        {"newtimer", newtimer(nullptr, 18)},
        {"newtimer_s", newtimer_s(nullptr, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
    }
    // Cleared first, so that a code left by an earlier call cannot satisfy the check.
    _vq_error = 0;
    EXPECT_EQ(newtimer(nullptr, 18), -1);
    EXPECT_EQ(_vq_error, VQ_EBADARG);
    _vq_error = 0;
    EXPECT_EQ(vq_gets(1, nullptr, 4), -1);
    EXPECT_EQ(_vq_error, VQ_EBADARG);
    // The waiting byte survived: the refused calls, vq_getstat with one null pointer included,
    // took nothing from the ring.
    EXPECT_EQ(vq_icnt(1), 1);
    EXPECT_EQ(vq_ocnt(1), 0);
    EXPECT_EQ(vq_getstat(1, &byte, &status), 'n');
}

TEST_F(CioTest, PutsQueuesWhatFits) {
    start(1024, 64);
    std::vector<std::uint8_t> fill(60, 'f');
    ASSERT_EQ(vq_puts(1, fill.data(), 60), 60);
    // Computed rather than taken as 64 - 60 = 4, because bytes already handed to the UART have
    // left the ring. The next call needs room below 10 to be cut short.
    const int room = 64 - vq_ocnt(1);
    ASSERT_GT(room, 0);
    const std::uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(vq_puts(1, ten, 10), room);
    EXPECT_EQ(_vq_error, VQ_EFULL);
    EXPECT_EQ(vq_puts(1, ten, 0), 0);
    // A count of zero succeeds and clears the VQ_EFULL left by the call before.
    EXPECT_EQ(_vq_error, 0);
    EXPECT_EQ(vq_puts(1, ten, -3), 0);
}

TEST_F(CioTest, GetsCopiesWhatWaitsAcrossTheRingEnd) {
    start(128);
    std::uint8_t buf[200];
    EXPECT_EQ(vq_gets(1, buf, 100), 0);
    EXPECT_EQ(_vq_error, VQ_EEMPTY);
    std::string first(30, '.');
    for (int i = 0; i < 30; ++i) first[i] = static_cast<char>('A' + i % 26);
    far->inject(first);
    // At 115200 8N1 a character takes about 87 us, so 30 need some 2.6 ms. The later waits also
    // exceed their transfer times: 90 bytes take 7.8 ms, 116 take 10.1 ms.
    advance_ms(5);
    // More asked than waiting: what waits.
    EXPECT_EQ(vq_gets(1, buf, 100), 30);
    EXPECT_EQ(_vq_error, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 30), first);
    EXPECT_EQ(vq_icnt(1), 0);
    // Move the ring positions to 120, then 20 bytes straddle the end.
    std::vector<std::uint8_t> filler(90, 'z');
    far->inject(filler);
    advance_ms(10);
    ASSERT_EQ(vq_gets(1, buf, 90), 90);
    std::vector<std::uint8_t> across(20);
    for (int i = 0; i < 20; ++i) across[i] = static_cast<std::uint8_t>(100 + i);
    far->inject(across);
    advance_ms(5);
    // Wiped so that bytes left from the earlier reads cannot pass for the new ones.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(vq_gets(1, buf, 20), 20);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 20), across);
    // 120 + 20 = 140, which wraps in the 128-byte ring to 12.
    EXPECT_EQ(block(1)->rxtail, block(1)->rxbuf + 12);
    // The status ring has to move in step with the byte ring, although vq_gets hands back no
    // status; otherwise later bytes would be paired with the wrong status.
    EXPECT_EQ(block(1)->sttail, block(1)->stbuf + 12);
    // A request ending exactly at the ring's end wraps the positions to the start.
    std::vector<std::uint8_t> upto(116, 'u');
    far->inject(upto);
    advance_ms(20);
    // 12 + 116 = 128, so the tail must come out as 0 and not one past the buffer.
    EXPECT_EQ(vq_gets(1, buf, 116), 116);
    EXPECT_EQ(block(1)->rxtail, block(1)->rxbuf);
    EXPECT_EQ(vq_gets(1, buf, 0), 0);
    EXPECT_EQ(vq_gets(1, buf, -5), 0);
    EXPECT_EQ(_vq_error, VQ_EEMPTY);
}

TEST_F(CioTest, GetwWaitsForTheNextByte) {
    start();
    // Scheduled beforehand, because the test cannot inject anything while vq_getw is blocking.
    machine->schedule(machine->now_ns() + 300'000'000, [this] { far->inject('w'); });
    EXPECT_EQ(vq_getw(1), 'w');
    EXPECT_EQ(_vq_error, 0);
}

TEST_F(CioTest, WaitReturnsAByteOrTimesOutAfterItsTicks) {
    start();
    machine->schedule(machine->now_ns() + 100'000'000, [this] { far->inject('k'); });
    EXPECT_EQ(vq_wait(1, 2, 0), 'k');
    EXPECT_EQ(_vq_error, 0);
    // Two seconds are 36 ticks: the wait ends at the first tick more than 36 after its start.
    const std::uint32_t before = ticks();
    EXPECT_EQ(vq_wait(1, 2, 0), -1);
    EXPECT_EQ(_vq_error, VQ_ETIMEOUT);
    EXPECT_EQ(ticks() - before, 37u);
}

TEST_F(CioTest, WaitFailsAtOnceWhenAWatchedInputIsOff) {
    start();
    far->set_dcd(false);
    advance_ms(1);
    const std::uint32_t before = ticks();
    // 0x80 is the carrier detect bit of the modem status register. An unchanged tick count shows
    // that the call did not sit out its five seconds, about 91 ticks.
    EXPECT_EQ(vq_wait(1, 5, 0x80), -1);
    EXPECT_EQ(_vq_error, VQ_ESIGNAL);
    EXPECT_EQ(ticks(), before);
    far->set_dcd(true);
    far->inject('d');
    advance_ms(1);
    EXPECT_EQ(vq_wait(1, 5, 0x80), 'd');
}

TEST_F(CioTest, WaitOnAClosedPortEndsWithTimeOut) {
    boot();
    EXPECT_EQ(vq_wait(2, 1, 0), -1);
    EXPECT_EQ(_vq_error, VQ_ETIMEOUT);
}

TEST_F(CioTest, MstatReportsEachChangeOnce) {
    start();
    // CTS is dropped and that change read away first, so the change reported later can come only
    // from the rise.
    far->set_cts(false);
    advance_ms(1);
    (void)vq_mstat(1);
    far->set_cts(true);
    advance_ms(1);
    const std::uint8_t first = vq_mstat(1);
    // 0x10 is the CTS level and 0x01 its change bit. Reading clears the change bit, so the second
    // call shows the level alone.
    EXPECT_EQ(first & 0x11, 0x11);
    EXPECT_EQ(_vq_error, 0);
    const std::uint8_t second = vq_mstat(1);
    EXPECT_EQ(second & 0x11, 0x10);
}

TEST_F(CioTest, PurgeDiscardsWhatWaits) {
    start();
    far->inject("discard me");
    advance_ms(2);
    ASSERT_EQ(vq_icnt(1), 10);
    vq_purge(1);
    EXPECT_EQ(vq_icnt(1), 0);
}

// ---- timers ----

class TimerTest : public DriverTest {
  protected:
    // The machine has to exist before a test body runs, since set_ticks() and ticks() work on its
    // memory. No port is opened for these tests.
    void SetUp() override {
        DriverTest::SetUp();
        boot();
        _caltimer();
    }
};

// The fraction is dropped: 10 * 1675 / 92 = 182.06 gives 182, and 60 seconds give 1092.39, so
// 1092. The 3600 case yields 65543, which no longer fits in 16 bits.
TEST_F(TimerTest, SecondsConvertAt1675Over92) {
    struct Case {
        std::int16_t seconds;
        std::int32_t ticks;
    } cases[] = {{0, 0}, {1, 18}, {2, 36}, {10, 182}, {60, 1092}, {3600, 65543}};
    for (const auto& c : cases) {
        set_ticks(1000);
        TIMER t{};
        newtimer_s(&t, c.seconds);
        EXPECT_EQ(t.start, 1000) << c.seconds;
        EXPECT_EQ(t.end - t.start, c.ticks) << c.seconds;
    }
}

TEST_F(TimerTest, DurationIsCappedAtOneDay) {
    set_ticks(5);
    TIMER t{};
    newtimer(&t, 2'000'000);
    // 0x1800B0 is 1573040, the ticks in a day. The end is not wrapped at midnight: from a start of
    // 5 it is 1573045, past any value the counter reaches.
    EXPECT_EQ(t.end - t.start, 0x1800B0);
    newtimer(&t, 0x1800B0);
    EXPECT_EQ(t.end - t.start, 0x1800B0);
}

// From day - 5 the counter reaches 0 after 5 ticks, so 177 is 182 ticks on and not yet expired,
// while 178 is the 183rd. A full-day timer set at day - 1 is still running at day - 2, one tick
// short of a day later.
TEST_F(TimerTest, ExpiresAtTheFirstTickPastTheEndAlsoAcrossMidnight) {
    constexpr std::uint32_t day = 0x1800B0;
    struct Case {
        std::uint32_t set_at;
        std::int32_t ticks;
        std::uint32_t now;
        int expired;
    } cases[] = {
        {1000, 182, 1000, 0},      {1000, 182, 1182, 0},
        {1000, 182, 1183, 1},      {day - 5, 182, day - 1, 0},
        {day - 5, 182, 0, 0},                              // midnight itself is not expiry
        {day - 5, 182, 177, 0},    {day - 5, 182, 178, 1}, // 183 ticks after the setting
        {day - 1, 0x1800B0, 0, 0}, {day - 1, 0x1800B0, day - 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.set_at) + "+" + std::to_string(c.ticks) + " at " +
                     std::to_string(c.now));
        set_ticks(c.set_at);
        TIMER t{};
        newtimer(&t, c.ticks);
        // The counter jumps straight to the new value with no check in between, so a crossing of
        // midnight has to be recognised from a count lower than the start.
        set_ticks(c.now);
        EXPECT_EQ(check_timer(t), c.expired);
    }
}

TEST_F(TimerTest, RunsOnTheBiosCounterAsTimePasses) {
    set_ticks(0x1800B0 - 5);
    TIMER t{};
    newtimer_s(&t, 10);
    // 182 ticks later (past midnight) it has not expired; one tick more and it has.
    machine->advance(182 * pc::NS_PER_TICK);
    EXPECT_EQ(ticks(), 177u);
    EXPECT_EQ(check_timer(t), 0);
    machine->advance(pc::NS_PER_TICK);
    EXPECT_EQ(check_timer(t), 1);
}

} // namespace
