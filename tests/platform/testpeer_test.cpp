// The test peer and the in-process null modem.
#include "machine_fixture.h"

#include "pc.h"

#include <gtest/gtest.h>

using namespace pc;
using namespace uart_bits;
using namespace pctest;

namespace {

// Sets 115200 8N1. With DLAB (0x80) set, the first two registers are the divisor latch, here 1;
// the last write clears DLAB again, without which later writes to `base` would change the divisor
// instead of sending.
void setup_port(std::uint16_t base) {
    outportb(static_cast<std::uint16_t>(base + 3), 0x80);
    outportb(base, 1);
    outportb(static_cast<std::uint16_t>(base + 1), 0);
    outportb(static_cast<std::uint16_t>(base + 3), 0x03);
}

TEST(TestPeerScript, ResponderHookAnswersEachByte) {
    Machine m(virtual_config());
    disable();
    TestPeer& peer = attach_test_peer(m, 1);
    peer.on_byte = [](TestPeer& p, std::uint8_t b) {
        if (b == '?') p.inject("!");
    };
    setup_port(COM1);
    outportb(COM1, '?');
    // The answer is waited for by polling DR, since interrupts are off; the limit keeps a missing
    // reply from hanging the test.
    EXPECT_TRUE(m.run_until([] { return (inportb(COM1 + 5) & LSR_DR) != 0; }, 10'000'000));
    EXPECT_EQ(inportb(COM1), '!');
    ASSERT_EQ(peer.sent().size(), 1u);
}

TEST(TestPeerScript, RecordsTimesBreaksAndAClosedFarEnd) {
    Machine m(virtual_config());
    disable();
    TestPeer& peer = attach_test_peer(m, 1);
    setup_port(COM1);
    peer.set_dcd(true);
    // This read clears the delta left by raising DCD, so the last check sees the delta of the
    // close alone.
    inportb(COM1 + 6);
    outportb(COM1, 'a');
    m.advance(100'000); // 'a' has gone out (a character under the break would be part of it)
    outportb(COM1 + 3, 0x03 | LCR_SBC);
    const std::uint64_t break_at = m.now_ns();
    m.advance(1'000'000);
    ASSERT_EQ(peer.sent().size(), 1u);
    ASSERT_EQ(peer.breaks().size(), 1u);
    EXPECT_EQ(peer.breaks()[0].time_ns, break_at);
    EXPECT_TRUE(peer.breaks()[0].on);
    // Closing the far end drops DCD: the state bit is gone and just its delta remains in MSR.
    peer.close();
    EXPECT_EQ(inportb(COM1 + 6), MSR_DDCD);
}

class NullModem : public ::testing::TestWithParam<Pacing> {};

TEST_P(NullModem, CarriesBytesModemLinesAndBreak) {
    Machine m(virtual_config(UartType::i16550a, GetParam()));
    disable();
    connect_null_modem(m, 1, 2);
    setup_port(COM1);
    setup_port(0x2F8);
    outportb(COM1 + 2, 0x01);
    outportb(0x2F8 + 2, 0x01);

    outportb(COM1 + 4, MCR_RTS);
    // The null modem crosses the outputs: RTS arrives as CTS, and DTR as both DSR and DCD. The
    // mask leaves out the delta bits, which depend on earlier changes.
    EXPECT_EQ(inportb(0x2F8 + 6) & 0xF0, MSR_CTS);
    outportb(COM1 + 4, MCR_DTR);
    EXPECT_EQ(inportb(0x2F8 + 6) & 0xF0, MSR_DSR | MSR_DCD);

    const std::string text = "the quick brown fox";
    std::string got;
    std::size_t sent = 0;
    // One thread plays both ends: each call of the predicate sends while THRE is set, then drains
    // COM2. `sent` and `got` are captured by reference, so progress carries over from call to
    // call.
    m.run_until(
        [&] {
            while (sent < text.size() && (inportb(COM1 + 5) & LSR_THRE)) {
                outportb(COM1, static_cast<std::uint8_t>(text[sent++]));
            }
            while (inportb(0x2F8 + 5) & LSR_DR) got.push_back(static_cast<char>(inportb(0x2F8)));
            return got.size() == text.size();
        },
        100'000'000);
    EXPECT_EQ(got, text);

    // Break goes on and off with no time between, yet the far end must still see one break: BI
    // with a zero character.
    outportb(COM1 + 3, 0x03 | LCR_SBC);
    outportb(COM1 + 3, 0x03);
    m.advance(1'000'000);
    EXPECT_EQ(inportb(0x2F8 + 5) & (LSR_BI | LSR_DR), LSR_BI | LSR_DR);
    EXPECT_EQ(inportb(0x2F8), 0);
}

INSTANTIATE_TEST_SUITE_P(Pacings, NullModem, ::testing::Values(Pacing::timed, Pacing::fast),
                         [](const auto& tp) {
                             return std::string(tp.param == Pacing::timed ? "timed" : "fast");
                         });

TEST(NullModemFlow, FastSenderGoesAtItsProgrammedRateWhileTheLineIsFull) {
    Machine m(virtual_config(UartType::i16550a, Pacing::fast));
    disable();
    // The last argument bounds the characters in flight on the line, here eight.
    connect_null_modem(m, 1, 2, 8);
    setup_port(COM1);
    setup_port(0x2F8);
    outportb(COM1 + 2, 0x07); // a FIFO, so that twelve quick writes all fit
    for (int i = 0; i < 12; ++i) outportb(COM1, static_cast<std::uint8_t>('a' + i));
    // Eight in flight and one in COM2's holding register went at once; the line is full, so
    // the other three take a character time each (86.8 us at 115200 bit/s), never longer.
    m.advance(100'000);
    // Three characters remain at 86.8 us each: at 100 us one has gone and two are left, and all
    // are out after about 260 us, before the check at 300 us.
    EXPECT_FALSE(inportb(COM1 + 5) & LSR_TEMT);
    m.advance(200'000);
    EXPECT_TRUE(inportb(COM1 + 5) & LSR_TEMT);
    std::string got;
    m.run_until(
        [&] {
            while (inportb(0x2F8 + 5) & LSR_DR) got.push_back(static_cast<char>(inportb(0x2F8)));
            return got.size() == 12;
        },
        10'000'000);
    EXPECT_EQ(got, "abcdefghijkl");
    // COM2 has no FIFO enabled and was not read for 300 us; the line held the rest back, so
    // nothing was overrun.
    EXPECT_FALSE(inportb(0x2F8 + 5) & LSR_OE);
}

} // namespace
