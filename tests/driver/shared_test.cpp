// Ports that share an interrupt line (COM1 and COM3 on IRQ4, COM2 and COM4 on IRQ3, COM2 to
// COM4 on IRQ3 of the PS/2 profile). The 8259 latches a request on a rising edge of the
// wired-OR line, so a kernel that returns with any port of the line still pending leaves the
// line high for good: no further edge, no further interrupt, at every port of the line.

#include "drvtest.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

class SharedLineTest : public DriverTest {};

TEST_F(SharedLineTest, BytesArrivingTogetherAtBothPortsAreBothServed) {
    // Either open order: the later port's entry point is in the vector, chained to the other's.
    for (const auto& order : {std::array<int, 2>{3, 1}, std::array<int, 2>{1, 3}}) {
        SCOPED_TRACE(std::to_string(order[0]) + " then " + std::to_string(order[1]));
        boot();
        auto& far1 = peer(1);
        auto& far3 = peer(3);
        open(order[0]);
        open(order[1]);
        far1.inject('a');
        far3.inject('b');
        advance_ms(2);
        EXPECT_EQ(vq_get(1), 'a');
        EXPECT_EQ(vq_get(3), 'b');
        // The line is not left high: later bytes still raise interrupts.
        far1.inject('c');
        advance_ms(2);
        EXPECT_EQ(vq_get(1), 'c');
        far3.inject('d');
        advance_ms(2);
        EXPECT_EQ(vq_get(3), 'd');
        EXPECT_FALSE(machine->uart(1)->irq_output());
        EXPECT_FALSE(machine->uart(3)->irq_output());
    }
}

int foreign_calls = 0;
void foreign_isr() {
    ++foreign_calls;
    outportb(0x20, 0x20);
}

TEST_F(SharedLineTest, TheHandlerBeneathBothPortsRunsOncePerInterrupt) {
    // Vector: COM3's entry, chained to COM1's, chained to the handler found before.
    boot();
    auto& far1 = peer(1);
    peer(3);
    setvect(COM1_VECTOR, foreign_isr);
    open(1);
    open(3);
    foreign_calls = 0;
    // Another device on IRQ4, with nothing pending at either port.
    machine->set_irq_level(4, 20, true);
    advance_ms(1);
    machine->set_irq_level(4, 20, false);
    EXPECT_EQ(foreign_calls, 1);
    // A byte for COM1: served, and passed on once, as a line with COM3 on it always does.
    foreign_calls = 0;
    far1.inject('x');
    advance_ms(1);
    EXPECT_EQ(vq_get(1), 'x');
    EXPECT_EQ(foreign_calls, 1);
    EXPECT_EQ(vq_close(3, 1), 0);
    EXPECT_EQ(vq_close(1, 1), 0);
    EXPECT_EQ(getvect(COM1_VECTOR), foreign_isr);
}

// ---- stress: two null-modem pairs, each port streaming both ways, every byte checked ----

struct Pair {
    int a, b;          // the two ports wired to each other
    std::int32_t baud; // both ends
    bool fifo;
};

struct StressCase {
    const char* name;
    pc::Profile profile;
    pc::UartType type;
    Pair first, second;
    std::array<int, 4> open_order;
};

// Byte i of the stream that COMn sends: differs per port and per position.
std::uint8_t stream_byte(int com, std::uint32_t i) {
    return static_cast<std::uint8_t>(i * 7u + static_cast<std::uint32_t>(com) * 61u + (i >> 8));
}

void PrintTo(const StressCase& c, std::ostream* out) {
    *out << c.name;
}

class SharedLineStress : public DriverTest, public ::testing::WithParamInterface<StressCase> {};

TEST_P(SharedLineStress, EveryPortKeepsStreamingBothWays) {
    const StressCase& c = GetParam();
    pc::MachineConfig config = virtual_config();
    config.profile = c.profile;
    for (auto& port : config.ports) port.type = c.type;
    boot(config);
    pc::connect_null_modem(*machine, c.first.a, c.first.b);
    pc::connect_null_modem(*machine, c.second.a, c.second.b);
    std::array<int, 5> partner{};
    std::array<std::int32_t, 5> baud{};
    std::array<bool, 5> fifo{};
    for (const Pair& pair : {c.first, c.second}) {
        partner[pair.a] = pair.b;
        partner[pair.b] = pair.a;
        baud[pair.a] = baud[pair.b] = pair.baud;
        fifo[pair.a] = fifo[pair.b] = pair.fifo;
    }
    for (int com : c.open_order) {
        open(com, baud[com], 1024, 256);
        if (fifo[com]) {
            ASSERT_EQ(vq_fifo_on(com), 0);
        }
    }
    // Four seconds of each line's rate (ten bits a character), in both directions.
    constexpr std::uint64_t SECONDS = 4;
    std::array<std::uint32_t, 5> target{}, sent{}, got{};
    for (int com = 1; com <= 4; ++com)
        target[com] = static_cast<std::uint32_t>(baud[com] / 10 * SECONDS);
    const std::uint64_t limit = machine->now_ns() + (SECONDS + 2) * 1'000'000'000ull;
    for (;;) {
        bool busy = false, done = true;
        for (int com = 1; com <= 4; ++com) {
            while (sent[com] < target[com] && vq_put(com, stream_byte(com, sent[com])) == 0) {
                ++sent[com];
                busy = true;
            }
            std::uint8_t byte = 0, status = 0;
            while (vq_getstat(com, &byte, &status) >= 0) {
                ASSERT_EQ(byte, stream_byte(partner[com], got[com]))
                    << "COM" << com << " byte " << got[com];
                ASSERT_EQ(status, 0) << "COM" << com << " byte " << got[com];
                ++got[com];
                busy = true;
            }
            done = done && got[com] == target[partner[com]];
        }
        if (done) break;
        ASSERT_LT(machine->now_ns(), limit)
            << "stalled: received " << got[1] << ", " << got[2] << ", " << got[3] << ", " << got[4]
            << " of " << target[2] << ", " << target[1] << ", " << target[4] << ", " << target[3];
        if (!busy) idle();
    }
    for (int com = 1; com <= 4; ++com) {
        SCOPED_TRACE(com);
        EXPECT_EQ(vq_icnt(com), 0);
        EXPECT_FALSE(machine->uart(com)->irq_output());
    }
}

constexpr auto AT = pc::Profile::at;
constexpr auto PS2 = pc::Profile::ps2_model_fc_sub4;
constexpr auto U16550A = pc::UartType::i16550a;
constexpr auto U16450 = pc::UartType::i16450;
constexpr auto U8250 = pc::UartType::i8250;

// COM1-COM2 and COM3-COM4: on the AT, IRQ4 carries COM1 and COM3 and IRQ3 carries COM2 and
// COM4, each pair of sharers at unequal speeds; on the PS/2 profile IRQ3 carries three ports.
INSTANTIATE_TEST_SUITE_P(
    Lines, SharedLineStress,
    ::testing::Values(
        StressCase{"at_fast_fifo_slow_plain",
                   AT,
                   U16550A,
                   {1, 2, 115200, true},
                   {3, 4, 9600, false},
                   {3, 4, 1, 2}},
        StressCase{"at_fast_plain_slow_fifo",
                   AT,
                   U16550A,
                   {1, 2, 115200, false},
                   {3, 4, 19200, true},
                   {1, 2, 3, 4}},
        StressCase{
            "at_both_fifo", AT, U16550A, {1, 2, 57600, true}, {3, 4, 38400, true}, {4, 1, 3, 2}},
        StressCase{
            "at_16450", AT, U16450, {1, 2, 38400, false}, {3, 4, 115200, false}, {2, 3, 4, 1}},
        StressCase{"at_8250", AT, U8250, {1, 2, 9600, false}, {3, 4, 57600, false}, {3, 1, 4, 2}},
        StressCase{"ps2_three_on_irq3",
                   PS2,
                   U16550A,
                   {1, 2, 115200, true},
                   {3, 4, 19200, false},
                   {4, 3, 2, 1}}),
    [](const ::testing::TestParamInfo<StressCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
