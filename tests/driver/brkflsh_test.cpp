// Line break and flushing.

#include "drvtest.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

class BreakFlushTest : public DriverTest {};

// Everything waiting at COMn: the bytes, and their status bytes as digits ("0", "8").
struct Received {
    std::string bytes, status;
};
Received take_all(int com) {
    Received got;
    std::uint8_t byte = 0, status = 0;
    while (vq_getstat(com, &byte, &status) >= 0) {
        got.bytes += static_cast<char>(byte);
        got.status += static_cast<char>('0' + status);
    }
    return got;
}

// The far end sees one break character (0 with a framing error, brk set) between the data
// around it, and nothing else: the 0x00 that times the break is part of it.
TEST_F(BreakFlushTest, BreakSentArrivesAsOneBreakCharacter) {
    for (pc::Pacing pacing : {pc::Pacing::timed, pc::Pacing::fast}) {
        for (bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(pacing == pc::Pacing::timed ? "timed" : "fast") +
                         (fifo ? " fifo" : ""));
            pc::MachineConfig config = virtual_config();
            for (auto& port : config.ports) port.pacing = pacing;
            boot(config);
            pc::connect_null_modem(*machine, 1, 2);
            open(1, 9600);
            open(2, 9600);
            if (fifo) {
                ASSERT_EQ(vq_fifo_on(1), 0);
                ASSERT_EQ(vq_fifo_on(2), 0);
            }
            advance_ms(1);
            ASSERT_EQ(vq_put(1, 'a'), 0);
            EXPECT_EQ(vq_sbrk(1), 0);
            EXPECT_EQ(_vq_error, 0);
            ASSERT_EQ(vq_put(1, 'b'), 0);
            ASSERT_TRUE(run_until([] { return vq_icnt(2) >= 3; }));
            advance_ms(20);
            EXPECT_EQ(vq_gotbrk(2), 1);
            EXPECT_EQ(vq_gotbrk(2), 0);
            EXPECT_EQ(vq_gotbrk(1), 0);
            const Received got = take_all(2);
            EXPECT_EQ(got.bytes, std::string("a\0b", 3));
            EXPECT_EQ(got.status, "080");
        }
    }
}

TEST_F(BreakFlushTest, BreakHoldsTheLineForACharacterAndLeavesLcrAsItWas) {
    boot();
    auto& far = peer(1);
    open(1, 2400);
    ASSERT_EQ(vq_setup(1, 2400, VQ_PARITY_EVEN, VQ_DATA7, VQ_STOP1), 0);
    EXPECT_EQ(vq_sbrk(1), 0);
    ASSERT_EQ(far.breaks().size(), 2u);
    EXPECT_TRUE(far.breaks()[0].on);
    EXPECT_FALSE(far.breaks()[1].on);
    EXPECT_GE(far.breaks()[1].time_ns - far.breaks()[0].time_ns, machine->uart(1)->char_time_ns());
    EXPECT_FALSE(far.break_on());
    EXPECT_EQ(reg(1, 3), VQ_PARITY_EVEN | VQ_DATA7);
    EXPECT_TRUE(far.sent().empty()); // the zero byte under the break is not a character
}

TEST_F(BreakFlushTest, TransmissionInProgressResumesAfterTheBreak) {
    boot();
    auto& far = peer(1);
    open(1, 2400);
    const std::string text = "resume after break";
    ASSERT_EQ(vq_puts(1, reinterpret_cast<const std::uint8_t*>(text.data()),
                      static_cast<std::int16_t>(text.size())),
              static_cast<int>(text.size()));
    ASSERT_TRUE(run_until([&] { return far.sent().size() >= 3; }));
    EXPECT_EQ(vq_sbrk(1), 0);
    EXPECT_GT(vq_ocnt(1), 0); // the ring was not touched
    ASSERT_TRUE(run_until([&] { return far.sent().size() == text.size(); }));
    advance_ms(20);
    EXPECT_EQ(far.sent_string(), text); // every byte intact, none lost to the break
    EXPECT_EQ(far.breaks().size(), 2u);
    EXPECT_EQ(vq_ocnt(1), 0);
}

// vq_sbrk keeps interrupts off for up to three character times, polling LSR: bytes arriving
// meanwhile keep their status, and a break arriving meanwhile is reported.
TEST_F(BreakFlushTest, StatusOfBytesArrivingDuringABreakIsKept) {
    struct Case {
        const char* name;
        bool fifo;
        std::vector<pc::RxChar> arriving;
        std::string bytes, status;
        int brk;
    };
    const Case cases[] = {
        {"parity", false, {{'p', pc::RX_PARITY}}, "p", "4", 0},
        {"parity, fifo", true, {{'p', pc::RX_PARITY}}, "p", "4", 0},
        {"break", false, {{0, pc::RX_BREAK | pc::RX_FRAMING}}, std::string(1, '\0'), "8", 1},
        {"break, fifo", true, {{0, pc::RX_BREAK | pc::RX_FRAMING}}, std::string(1, '\0'), "8", 1},
        // Without a FIFO the second byte replaces the first, which the UART reports as an
        // overrun with it.
        {"overrun", false, {{'q', 0}, {'r', 0}}, "r", "2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot();
        auto& far = peer(1);
        open(1, 2400);
        if (c.fifo) {
            ASSERT_EQ(vq_fifo_on(1), 0);
        }
        // 'a' and 'b' on their way out: the break waits two character times for them, and
        // holds the line for a third.
        ASSERT_EQ(vq_puts(1, reinterpret_cast<const std::uint8_t*>("ab"), 2), 2);
        for (const pc::RxChar& rx : c.arriving) far.inject(rx.data, rx.flags);
        EXPECT_EQ(vq_sbrk(1), 0);
        advance_ms(30);
        const Received got = take_all(1);
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(vq_gotbrk(1), c.brk);
    }
}

TEST_F(BreakFlushTest, TflushEmptiesTheTransmitRing) {
    boot();
    auto& far = peer(1);
    open(1, 2400, 1024, 512);
    std::vector<std::uint8_t> hundred(100, 't');
    ASSERT_EQ(vq_puts(1, hundred.data(), 100), 100);
    EXPECT_GT(vq_ocnt(1), 90);
    EXPECT_EQ(vq_tflush(1), 0);
    EXPECT_EQ(vq_ocnt(1), 0);
    advance_ms(50);
    EXPECT_LE(far.sent().size(), 2u); // only what was already in the UART
    EXPECT_EQ(reg(1, 1), 0x0D);
    ASSERT_EQ(vq_put(1, 'n'), 0);
    ASSERT_TRUE(run_until([&] { return !far.sent().empty() && far.sent().back().byte == 'n'; }));
}

TEST_F(BreakFlushTest, RflushDiscardsBytesAndStatus) {
    boot();
    auto& far = peer(1);
    open(1, 115200, 128);
    far.inject('p', pc::RX_PARITY);
    far.inject("rest");
    advance_ms(2);
    ASSERT_EQ(vq_icnt(1), 5);
    EXPECT_EQ(vq_rflush(1), 0);
    EXPECT_EQ(vq_icnt(1), 0);
    EXPECT_EQ(vq_get(1), -1);
    far.inject('c');
    advance_ms(1);
    std::uint8_t byte = 0, status = 0xFF;
    EXPECT_EQ(vq_getstat(1, &byte, &status), 'c');
    EXPECT_EQ(status, 0);
    EXPECT_EQ(block(1)->rxtail, block(1)->rxbuf + 1);
}

TEST_F(BreakFlushTest, NflushAndFlshtrue) {
    boot();
    auto& far = peer(1);
    open(1);
    far.inject("abcd");
    advance_ms(1);
    EXPECT_EQ(vq_nflush(1, 10), 4);
    EXPECT_EQ(_vq_error, VQ_EEMPTY);
    far.inject("abcd");
    advance_ms(1);
    EXPECT_EQ(vq_nflush(1, 3), 3);
    EXPECT_EQ(vq_get(1), 'd');
    EXPECT_EQ(vq_nflush(1, 0), 0);
    far.inject("junk:");
    machine->schedule(machine->now_ns() + 50'000'000, [&] { far.inject("more\ntail"); });
    EXPECT_EQ(vq_flshtrue(1, '\n'), '\n');
    EXPECT_EQ(_vq_error, 0);
    advance_ms(2);
    std::uint8_t buf[8];
    ASSERT_EQ(vq_gets(1, buf, 8), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "tail");
}

} // namespace
