// The interrupt kernel seen through the rings: storing with status bytes, the full ring, the
// ring wrap, line errors and breaks, and the transmitter's state machine.

#include "drvtest.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

class KernelTest : public DriverTest {};

// Both FIFO settings: with the FIFO on, errors reach the kernel through the FIFO drain.
class KernelFifoTest : public KernelTest, public ::testing::WithParamInterface<bool> {
  protected:
    pc::TestPeer* far = nullptr;
    void start(std::uint16_t rx = 1024) {
        boot();
        far = &peer(1);
        open(1, 115200, rx);
        if (GetParam()) {
            ASSERT_EQ(vq_fifo_on(1), 0);
        }
    }
};

TEST_P(KernelFifoTest, LineErrorsReachTheStatusRingPairedWithTheirBytes) {
    start();
    struct Char {
        std::uint8_t data, flags, status;
    } chars[] = {{'a', 0, 0x00},
                 {'b', pc::RX_PARITY, 0x04},
                 {'c', 0, 0x00},
                 {'d', pc::RX_FRAMING, 0x08},
                 {'e', pc::RX_OVERRUN, 0x02},
                 {'f', pc::RX_PARITY | pc::RX_FRAMING, 0x0C},
                 {'g', 0, 0x00}};
    for (const auto& c : chars) far->inject(c.data, c.flags);
    advance_ms(5);
    ASSERT_EQ(vq_icnt(1), 7);
    for (const auto& c : chars) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.data)));
        std::uint8_t byte = 0, status = 0xFF;
        EXPECT_EQ(vq_getstat(1, &byte, &status), c.data);
        EXPECT_EQ(byte, c.data);
        EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(vq_gotbrk(1), 0);
}

TEST_P(KernelFifoTest, BreakSetsBrkAndNeverEntersTheStatusRing) {
    start();
    far->inject("xy");
    far->inject_break();
    far->inject('z');
    advance_ms(5);
    ASSERT_EQ(vq_icnt(1), 4);
    std::uint8_t byte = 0, status = 0;
    EXPECT_EQ(vq_getstat(1, &byte, &status), 'x');
    EXPECT_EQ(vq_getstat(1, &byte, &status), 'y');
    EXPECT_EQ(vq_getstat(1, &byte, &status), 0);
    EXPECT_EQ(status, 0x08); // the framing error of the break's zero byte, without bit 4
    EXPECT_EQ(vq_getstat(1, &byte, &status), 'z');
    EXPECT_EQ(status, 0x00);
    EXPECT_EQ(vq_gotbrk(1), 1);
    EXPECT_EQ(vq_gotbrk(1), 0);
}

TEST_P(KernelFifoTest, FullRingDropsFurtherBytesWithoutRecord) {
    start(128);
    std::vector<std::uint8_t> data(200);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    far->inject(data);
    advance_ms(40);
    EXPECT_EQ(far->pending_rx(), 0u); // everything was taken from the UART
    EXPECT_EQ(vq_icnt(1), 128);
    for (int i = 0; i < 128; ++i) {
        std::uint8_t byte = 0, status = 0xFF;
        ASSERT_EQ(vq_getstat(1, &byte, &status), i);
        ASSERT_EQ(status, 0);
    }
    EXPECT_EQ(vq_get(1), -1);
    EXPECT_EQ(_vq_error, VQ_EEMPTY);
    // The ring works on after the overflow.
    far->inject('!');
    advance_ms(1);
    EXPECT_EQ(vq_get(1), '!');
}

TEST_P(KernelFifoTest, RingWrapKeepsStatusBytesPaired) {
    start(128);
    std::vector<std::uint8_t> first(100, 'x');
    far->inject(first);
    advance_ms(20);
    ASSERT_EQ(vq_icnt(1), 100);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(vq_get(1), 'x');
    // 60 more bytes cross the ring's end at position 128; every 7th has a parity error.
    for (int i = 0; i < 60; ++i)
        far->inject(static_cast<std::uint8_t>(i), i % 7 == 0 ? pc::RX_PARITY : 0);
    advance_ms(20);
    ASSERT_EQ(vq_icnt(1), 60);
    EXPECT_LT(block(1)->rxhead, block(1)->rxtail); // the writer has wrapped
    for (int i = 0; i < 60; ++i) {
        std::uint8_t byte = 0, status = 0xFF;
        ASSERT_EQ(vq_getstat(1, &byte, &status), i);
        ASSERT_EQ(status, i % 7 == 0 ? 0x04 : 0x00) << i;
    }
    EXPECT_EQ(block(1)->rxtail, block(1)->rxbuf + 32);
    EXPECT_EQ(block(1)->sttail, block(1)->stbuf + 32);
}

INSTANTIATE_TEST_SUITE_P(FifoOffOn, KernelFifoTest, ::testing::Bool(), [](const auto& tp) {
    return std::string(tp.param ? "fifo_on" : "fifo_off");
});

TEST_F(KernelTest, TransmitterStateMachineAndIerWhenTheRingEmpties) {
    boot();
    auto& far = peer(1);
    ASSERT_EQ(vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 1024, 512, 1), 1);
    // Opened with the THR-empty interrupt on; it found the ring empty and turned itself off.
    EXPECT_EQ(block(1)->txstate, 1);
    EXPECT_EQ(reg(1, 1), 0x0D);
    // 'A' goes straight on to the shift register, 'B' waits in THR, 'C' in the ring.
    ASSERT_EQ(vq_put(1, 'A'), 0);
    ASSERT_EQ(vq_put(1, 'B'), 0);
    ASSERT_EQ(vq_put(1, 'C'), 0);
    EXPECT_EQ(block(1)->txstate, 2); // running: the next THR-empty interrupt continues
    EXPECT_EQ(reg(1, 1), 0x0F);
    EXPECT_EQ(vq_ocnt(1), 1);
    ASSERT_TRUE(run_until([&] { return far.sent().size() == 3; }));
    advance_ms(1);
    EXPECT_EQ(far.sent_string(), "ABC");
    EXPECT_EQ(vq_ocnt(1), 0);
    EXPECT_EQ(block(1)->txstate, 1); // idle
    EXPECT_EQ(reg(1, 1), 0x0D);
    // From idle the next byte starts the transmitter again.
    ASSERT_EQ(vq_put(1, 'D'), 0);
    ASSERT_TRUE(run_until([&] { return far.sent().size() == 4; }));
    EXPECT_EQ(far.sent_string(), "ABCD");
    advance_ms(1);
    EXPECT_EQ(reg(1, 1), 0x0D);
}

TEST_F(KernelTest, LongTransmissionThroughASmallRingKeepsOrder) {
    boot();
    auto& far = peer(1);
    open(1, 115200, 1024, 64);
    ASSERT_EQ(vq_fifo_on(1), 0);
    std::string text;
    for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
    std::size_t queued = 0;
    while (queued < text.size()) {
        if (vq_put(1, static_cast<std::uint8_t>(text[queued])) == 0) {
            ++queued;
        } else {
            EXPECT_EQ(_vq_error, VQ_EFULL);
            idle();
        }
    }
    ASSERT_TRUE(run_until([&] { return far.sent().size() == text.size(); }));
    EXPECT_EQ(far.sent_string(), text);
}

TEST_F(KernelTest, ModemStatusInterruptReplacesMsr) {
    boot();
    auto& far = peer(1);
    open(1);
    far.set_dcd(true);
    far.set_dsr(true);
    advance_ms(1);
    EXPECT_EQ(block(1)->msr & 0xF0, 0xA0);
    EXPECT_NE(block(1)->msr & 0x0A, 0); // DSR and DCD changed
}

} // namespace
