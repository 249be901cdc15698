// Flow control in the flow-control configuration: XON/XOFF and modem-control lines, at one
// port against a test peer and end to end between two ports over the in-process null modem.

#include "drvtest.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

class FlowTest : public DriverTest {
  protected:
    pc::TestPeer* far = nullptr;
    void start(std::uint16_t rx = 128) {
        boot();
        far = &peer(1);
        far->set_cts(true);
        far->set_dsr(true);
        open(1, 115200, rx, 512);
        advance_ms(1);
    }
    void fill(int n, std::uint8_t byte = 'd') {
        far->inject(std::vector<std::uint8_t>(static_cast<std::size_t>(n), byte));
        advance_ms(static_cast<std::uint64_t>(n) / 10 + 2);
    }
};

TEST_F(FlowTest, ReceivedXoffHoldsOutputUntilXonAndNeitherIsStored) {
    struct Case {
        std::uint8_t xoff, xon;
    } cases[] = {{0x13, 0x11}, {0x93, 0x91}, {0x13, 0x91}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.xoff) + "/" + std::to_string(c.xon));
        start();
        ASSERT_EQ(vq_xoff(1, 1), 0);
        far->inject(c.xoff);
        advance_ms(1);
        EXPECT_EQ(vq_gotxoff(1), 1);
        EXPECT_EQ(vq_icnt(1), 0);
        const std::uint8_t text[] = {'h', 'e', 'l', 'd'};
        ASSERT_EQ(vq_puts(1, text, 4), 4);
        advance_ms(5);
        EXPECT_TRUE(far->sent().empty());
        EXPECT_EQ(vq_ocnt(1), 4);
        far->inject(c.xon);
        ASSERT_TRUE(run_until([&] { return far->sent().size() == 4; }));
        EXPECT_EQ(far->sent_string(), "held");
        EXPECT_EQ(vq_gotxoff(1), 0);
        EXPECT_EQ(vq_icnt(1), 0);
    }
}

// Closing a port whose output a received XOFF holds waits about a second for it to move, then
// discards it: the close never hangs on a remote that stays stopped.
TEST_F(FlowTest, CloseGivesUpOnOutputHeldByXoff) {
    start();
    ASSERT_EQ(vq_xoff(1, 1), 0);
    far->inject(0x13);
    advance_ms(1);
    const std::uint8_t text[] = {'h', 'e', 'l', 'd'};
    ASSERT_EQ(vq_puts(1, text, 4), 4);
    const std::uint64_t start_ns = machine->now_ns();
    EXPECT_EQ(vq_close(1, 1), 0);
    const double waited_s = static_cast<double>(machine->now_ns() - start_ns) / 1e9;
    EXPECT_GE(waited_s, 0.9);
    EXPECT_LE(waited_s, 1.2);
    EXPECT_TRUE(far->sent().empty());
    EXPECT_EQ(ports[0], nullptr);
}

TEST_F(FlowTest, XoffStopsAfterTheByteInProgress) {
    start();
    ASSERT_EQ(vq_xoff(1, 1), 0);
    std::string text(50, 'x');
    ASSERT_EQ(vq_puts(1, reinterpret_cast<const std::uint8_t*>(text.data()), 50), 50);
    ASSERT_TRUE(run_until([&] { return far->sent().size() >= 5; }));
    far->inject(0x13);
    advance_ms(20);
    const std::size_t sent = far->sent().size();
    EXPECT_LT(sent, 50u);
    EXPECT_EQ(vq_ocnt(1) + static_cast<int>(sent), 50);
    // While held the THR-empty interrupt is off (left on, its re-arm would raise it again
    // and again) and the transmitter counts as idle, for the release to restart it.
    EXPECT_EQ(reg(1, 1), 0x0D);
    EXPECT_EQ(block(1)->txstate, 1);
    advance_ms(20);
    EXPECT_EQ(far->sent().size(), sent);
    far->inject(0x11);
    ASSERT_TRUE(run_until([&] { return far->sent().size() == 50; }));
    EXPECT_EQ(far->sent_string(), text);
}

TEST_F(FlowTest, XoffSentBeforeAnyOutputDoesNotStallTheTransmitter) {
    start(128);
    ASSERT_EQ(vq_xoff(1, 1), 0);
    fill(90); // the kernel's XOFF is the first byte this port ever sends
    ASSERT_EQ(far->sent_bytes(), std::vector<std::uint8_t>{0x13});
    ASSERT_EQ(vq_put(1, 'o'), 0);
    ASSERT_TRUE(run_until([&] { return far->sent().size() == 2; }));
    EXPECT_EQ(far->sent().back().byte, 'o');
}

TEST_F(FlowTest, KernelSendsOneXoffAtHighWaterAndReaderOneXonBelowLowWater) {
    start(128); // high 85, low 64
    ASSERT_EQ(vq_xoff(1, 1), 0);
    fill(85);
    EXPECT_TRUE(far->sent().empty());
    EXPECT_EQ(vq_putxoff(1), 0);
    fill(1);
    EXPECT_EQ(far->sent_bytes(), std::vector<std::uint8_t>{0x13});
    EXPECT_EQ(vq_putxoff(1), 1);
    fill(5);
    EXPECT_EQ(far->sent().size(), 1u);
    EXPECT_EQ(vq_icnt(1), 91);
    while (vq_icnt(1) > 64) ASSERT_GE(vq_get(1), 0);
    EXPECT_EQ(far->sent().size(), 1u); // 64 waiting is not below the mark
    ASSERT_GE(vq_get(1), 0);
    advance_ms(1);
    EXPECT_EQ(far->sent_bytes(), (std::vector<std::uint8_t>{0x13, 0x11}));
    EXPECT_EQ(vq_putxoff(1), 0);
}

// A host link that takes nothing for ten seconds: the UART still sends on time and the line
// holds the bytes, so the kernel's wait for THR empty (for the XOFF it sends at the high-water
// mark, interrupts off) lasts at most a character time and the BIOS clock keeps counting.
TEST_F(FlowTest, HostLinkTakingNothingDoesNotStopTheMachine) {
    start(128);
    ASSERT_EQ(vq_xoff(1, 1), 0);
    far->set_accepting(false);
    const std::uint64_t t0 = machine->now_ns();
    const std::uint32_t ticks0 = ticks();
    machine->schedule(t0 + 10'000'000'000ULL, [this] { far->set_accepting(true); });
    const std::uint8_t text[] = {'a', 'b', 'c'};
    ASSERT_EQ(vq_puts(1, text, 3), 3);
    fill(90);
    EXPECT_EQ(vq_putxoff(1), 1);
    EXPECT_LT(machine->now_ns() - t0, 100'000'000ULL);
    advance_ms(5000);
    EXPECT_TRUE(far->sent().empty());
    EXPECT_GE(ticks() - ticks0, (machine->now_ns() - t0) / pc::NS_PER_TICK - 1);
    ASSERT_TRUE(run_until([&] { return far->sent().size() == 4; }, 10'000));
    EXPECT_EQ(far->sent_string(), "abc\x13");
}

// The kernel's XOFF waits on LSR, whose read clears the error bits of the byte now at the top of
// the FIFO: that byte keeps its parity error all the same.
TEST_F(FlowTest, ByteBehindTheOneThatSendsXoffKeepsItsParityError) {
    start(128);
    ASSERT_EQ(vq_fifo_on(1), 0);
    ASSERT_EQ(vq_xoff(1, 1), 0);
    fill(85);
    far->inject('x');
    far->inject('y', pc::RX_PARITY);
    far->inject('z');
    advance_ms(2);
    ASSERT_EQ(far->sent_bytes(), std::vector<std::uint8_t>{0x13});
    ASSERT_EQ(vq_icnt(1), 88);
    for (int i = 0; i < 85; ++i) ASSERT_EQ(vq_get(1), 'd');
    for (auto [want, status] : {std::pair{'x', 0x00}, {'y', 0x04}, {'z', 0x00}}) {
        std::uint8_t byte = 0, st = 0xFF;
        EXPECT_EQ(vq_getstat(1, &byte, &st), want);
        EXPECT_EQ(st, status) << want;
    }
}

TEST_F(FlowTest, CustomFlowCharacters) {
    start(128);
    ASSERT_EQ(vq_setxoff(1, 'S'), 0);
    ASSERT_EQ(vq_setxon(1, 'Q'), 0);
    ASSERT_EQ(vq_xoff(1, 1), 0);
    far->inject("aS\x13");
    advance_ms(1);
    EXPECT_EQ(vq_gotxoff(1), 1);
    EXPECT_EQ(vq_icnt(1), 2); // 'a' and 0x13, now plain data
    far->inject('Q');
    advance_ms(1);
    EXPECT_EQ(vq_gotxoff(1), 0);
    fill(90);
    EXPECT_EQ(far->sent_string(), "S");
}

TEST_F(FlowTest, SwitchingXonXoffOffReleasesTheRemoteAndTheHold) {
    start(128);
    ASSERT_EQ(vq_xoff(1, 1), 0);
    fill(90);
    ASSERT_EQ(vq_putxoff(1), 1);
    far->inject(0x13);
    advance_ms(1);
    ASSERT_EQ(vq_gotxoff(1), 1);
    ASSERT_EQ(vq_put(1, 'z'), 0);
    far->clear_sent();
    ASSERT_EQ(vq_xoff(1, 0), 0);
    advance_ms(5);
    EXPECT_EQ(far->sent_string(), "\x11z"); // one XON first, then the held byte
    EXPECT_EQ(vq_putxoff(1), 0);
    EXPECT_EQ(vq_gotxoff(1), 0);
    // Off: flow characters are data.
    far->inject(0x13);
    advance_ms(1);
    EXPECT_EQ(vq_gotxoff(1), 0);
    EXPECT_EQ(vq_icnt(1), 91);
}

TEST_F(FlowTest, SwitchingXonXoffOnStartsWaitingBytes) {
    start();
    ASSERT_EQ(vq_xoff(1, 1), 0);
    far->inject(0x13);
    advance_ms(1);
    ASSERT_EQ(vq_put(1, 'r'), 0);
    advance_ms(2);
    ASSERT_TRUE(far->sent().empty());
    ASSERT_EQ(vq_xoff(1, 1), 0); // clears the hold
    ASSERT_TRUE(run_until([&] { return far->sent().size() == 1; }));
    EXPECT_EQ(far->sent_string(), "r");
}

// An interrupt at the poll point of vq_xoff's disable(), after the hold is gone: the kernel may
// send the waiting byte there itself, and vq_xoff must then not send it again.
TEST_F(FlowTest, InterruptAtTheStartOfXoffDoesNotSendAByteTwice) {
    start();
    ASSERT_EQ(vq_xoff(1, 1), 0);
    far->inject(0x13);
    advance_ms(1);
    ASSERT_EQ(vq_put(1, 'z'), 0); // held: in the ring, the transmitter idle
    advance_ms(1);
    ASSERT_TRUE(far->sent().empty());
    // A modem-status interrupt, which restarts a held transmission, comes due now.
    machine->schedule(machine->now_ns(), [this] { far->set_dcd(true); });
    ASSERT_EQ(vq_xoff(1, 1), 0);
    advance_ms(2);
    EXPECT_EQ(far->sent_string(), "z");
    EXPECT_EQ(vq_ocnt(1), 0);
    const std::uint8_t more[] = {'o', 'k'};
    ASSERT_EQ(vq_puts(1, more, 2), 2);
    ASSERT_TRUE(run_until([&] { return far->sent().size() >= 3; }));
    advance_ms(2);
    EXPECT_EQ(far->sent_string(), "zok");
}

TEST_F(FlowTest, SethwflowModeZeroIsRefused) {
    start();
    EXPECT_EQ(vq_sethwflow(1, 0), -1);
    EXPECT_EQ(_vq_error, VQ_EBADARG);
    EXPECT_EQ(block(1)->hwmsrmask, 0);
    EXPECT_EQ(block(1)->hwflow, 0);
    EXPECT_EQ(vq_sethwflow(2, 2), -1);
    EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
}

TEST_F(FlowTest, WatchedInputsHoldTheTransmitter) {
    // Mode 0x02 then 0x01: both CTS and DSR must be on.
    struct Case {
        bool cts, dsr, sends;
    } cases[] = {
        {true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cts) + std::to_string(c.dsr));
        start();
        ASSERT_EQ(vq_sethwflow(1, 0x02), 0);
        ASSERT_EQ(vq_sethwflow(1, 0x01), 0);
        EXPECT_EQ(block(1)->hwmsrmask, 0x30);
        far->set_cts(c.cts);
        far->set_dsr(c.dsr);
        advance_ms(1);
        EXPECT_EQ(vq_gothwstop(1), c.sends ? 0 : 1);
        const std::uint8_t text[] = {'1', '2', '3'};
        ASSERT_EQ(vq_puts(1, text, 3), 3);
        advance_ms(5);
        EXPECT_EQ(far->sent().size(), c.sends ? 3u : 0u);
        EXPECT_EQ(vq_ocnt(1), c.sends ? 0 : 3);
        // Both inputs on: the modem-status interrupt restarts the transmission.
        far->set_cts(true);
        far->set_dsr(true);
        ASSERT_TRUE(run_until([&] { return far->sent().size() == 3; }));
        EXPECT_EQ(far->sent_string(), "123");
        EXPECT_EQ(vq_gothwstop(1), 0);
    }
}

TEST_F(FlowTest, InputFlowDropsAndRaisesTheChosenLine) {
    struct Case {
        std::uint8_t mode;
        bool drops_rts;
    } cases[] = {{0x08, true}, {0x04, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        start(128);
        ASSERT_EQ(vq_sethwflow(1, c.mode), 0);
        auto line = [&] { return c.drops_rts ? far->rts() : far->dtr(); };
        auto other = [&] { return c.drops_rts ? far->dtr() : far->rts(); };
        fill(85);
        EXPECT_TRUE(line());
        EXPECT_EQ(vq_puthwstop(1), 0);
        fill(1);
        EXPECT_FALSE(line());
        EXPECT_TRUE(other());
        EXPECT_EQ(vq_puthwstop(1), 1);
        while (vq_icnt(1) > 64) ASSERT_GE(vq_get(1), 0);
        advance_ms(1);
        EXPECT_FALSE(line());
        ASSERT_GE(vq_get(1), 0);
        advance_ms(1);
        EXPECT_TRUE(line());
        EXPECT_EQ(vq_puthwstop(1), 0);
        EXPECT_EQ(block(1)->mcr, 0x0B);
    }
}

TEST_F(FlowTest, XonXoffTakesPrecedenceOverInputLines) {
    start(128);
    ASSERT_EQ(vq_sethwflow(1, 0x08), 0);
    ASSERT_EQ(vq_xoff(1, 1), 0);
    fill(100);
    EXPECT_TRUE(far->rts());
    EXPECT_EQ(vq_puthwstop(1), 0);
    EXPECT_EQ(vq_putxoff(1), 1);
}

TEST_F(FlowTest, ClearhwflowRaisesDroppedLinesAndRestartsOutput) {
    start(128);
    ASSERT_EQ(vq_sethwflow(1, 0x0A), 0);
    fill(90);
    ASSERT_FALSE(far->rts());
    far->set_cts(false);
    advance_ms(1);
    ASSERT_EQ(vq_put(1, 'c'), 0);
    advance_ms(2);
    ASSERT_TRUE(far->sent().empty());
    ASSERT_EQ(vq_clearhwflow(1), 0);
    ASSERT_TRUE(run_until([&] { return far->sent().size() == 1; }));
    EXPECT_TRUE(far->rts());
    EXPECT_EQ(vq_puthwstop(1), 0);
    EXPECT_EQ(vq_gothwstop(1), 0);
    EXPECT_EQ(block(1)->hwflow | block(1)->hwdrop | block(1)->hwmsrmask, 0);
}

TEST_F(FlowTest, BlockReadAndReceiveFlushReleaseTheRemote) {
    for (int how : {0, 1}) {
        SCOPED_TRACE(how);
        start(128);
        ASSERT_EQ(vq_sethwflow(1, 0x08), 0);
        ASSERT_EQ(vq_xoff(1, 1), 0);
        fill(90);
        ASSERT_EQ(vq_putxoff(1), 1);
        if (how == 0) {
            std::uint8_t buf[128];
            ASSERT_EQ(vq_gets(1, buf, 60), 60);
        } else {
            ASSERT_EQ(vq_rflush(1), 0);
            EXPECT_EQ(vq_icnt(1), 0);
        }
        advance_ms(1);
        EXPECT_EQ(vq_putxoff(1), 0);
        EXPECT_EQ(far->sent_bytes(), (std::vector<std::uint8_t>{0x13, 0x11}));
    }
}

// ---- end to end: COM1 sends, COM2 reads slowly, over the in-process null modem ----

enum class Mechanism { xonxoff, rtscts };

struct EndToEnd {
    Mechanism mechanism;
    bool fifo;
};

class FlowEndToEnd : public DriverTest, public ::testing::WithParamInterface<EndToEnd> {};

TEST_P(FlowEndToEnd, SlowReaderHoldsTheSenderWithoutLoss) {
    const EndToEnd param = GetParam();
    boot();
    pc::connect_null_modem(*machine, 1, 2);
    constexpr std::uint16_t rx = 1024; // high 682, low 512
    open(1, 115200, rx, 256);
    open(2, 115200, rx, 256);
    for (int com : {1, 2}) {
        if (param.fifo) {
            ASSERT_EQ(vq_fifo_on(com), 0);
        }
        if (param.mechanism == Mechanism::xonxoff) {
            ASSERT_EQ(vq_xoff(com, 1), 0);
        } else {
            ASSERT_EQ(vq_sethwflow(com, 0x0A), 0);
        }
    }
    advance_ms(1);
    // Payload without the flow characters (XON/XOFF carries data that avoids them).
    std::vector<std::uint8_t> data;
    for (int i = 0; data.size() < 4000; ++i) {
        const auto b = static_cast<std::uint8_t>(i * 7 + i / 256);
        if ((b & 0x7F) != 0x11 && (b & 0x7F) != 0x13) data.push_back(b);
    }
    std::size_t sent = 0;
    std::vector<std::uint8_t> got;
    int max_waiting = 0;
    bool held = false;
    int released_at = -1;
    // The slow side talks back all the while, so its flow-control output meets a busy
    // transmitter; the other side reads promptly.
    const std::vector<std::uint8_t> back(data.begin(), data.begin() + 1500);
    std::size_t back_sent = 0;
    std::vector<std::uint8_t> back_got;
    while (got.size() < data.size() || back_got.size() < back.size()) {
        while (sent < data.size() && vq_put(1, data[sent]) == 0) ++sent;
        while (back_sent < back.size() && vq_put(2, back[back_sent]) == 0) ++back_sent;
        for (int c; (c = vq_get(1)) >= 0;) back_got.push_back(static_cast<std::uint8_t>(c));
        advance_ms(2); // about 23 characters' time at 115200 bit/s
        max_waiting = std::max(max_waiting, vq_icnt(2));
        // The reader takes 8 bytes per 2 ms: a third of the line's rate.
        for (int k = 0; k < 8; ++k) {
            const bool stopped =
                param.mechanism == Mechanism::xonxoff ? vq_putxoff(2) == 1 : vq_puthwstop(2) == 1;
            held = held || stopped;
            const int c = vq_get(2);
            if (c < 0) break;
            got.push_back(static_cast<std::uint8_t>(c));
            const bool still =
                param.mechanism == Mechanism::xonxoff ? vq_putxoff(2) == 1 : vq_puthwstop(2) == 1;
            if (stopped && !still && released_at < 0) released_at = vq_icnt(2);
        }
        ASSERT_LT(machine->now_ns(), 30'000'000'000ull) << "stalled at " << got.size();
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(back_got, back);
    EXPECT_TRUE(held);
    EXPECT_GE(max_waiting, 682);
    EXPECT_LT(max_waiting, rx);
    EXPECT_EQ(released_at, 511);
    std::uint8_t status = 0, byte = 0;
    EXPECT_EQ(vq_getstat(2, &byte, &status), -1); // everything read, nothing extra
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, FlowEndToEnd,
    ::testing::Values(EndToEnd{Mechanism::xonxoff, false}, EndToEnd{Mechanism::xonxoff, true},
                      EndToEnd{Mechanism::rtscts, false}, EndToEnd{Mechanism::rtscts, true}),
    [](const auto& tp) {
        return std::string(tp.param.mechanism == Mechanism::xonxoff ? "xonxoff" : "rtscts") +
               (tp.param.fifo ? "_fifo" : "_no_fifo");
    });

} // namespace
