// The 8259 pair: masking, edges, fixed priority, EOI, cascade, and the UART's interrupt output.
#include "machine_fixture.h"

#include "pc.h"
#include "pic.h"

#include <gtest/gtest.h>

#include <vector>

using namespace pc;
using namespace uart_bits;
using namespace pctest;

namespace {

std::vector<int> g_order;
int g_calls = 0;
bool g_rearm = false;

void com1_handler() {
    g_order.push_back(4);
    inportb(COM1 + 2); // reading IIR clears THRE
    outportb(0x20, 0x20);
}

void com2_handler() {
    g_order.push_back(3);
    inportb(0x2F8 + 2);
    outportb(0x20, 0x20);
}

// Acknowledges the controller but leaves the UART's condition pending.
void lazy_com1_handler() {
    ++g_calls;
    outportb(0x20, 0x20);
    if (g_rearm && g_calls == 1) {
        const std::uint8_t ier = inportb(COM1 + 1);
        outportb(COM1 + 1, 0x00);
        outportb(COM1 + 1, ier);
    }
}

void slave_handler_no_slave_eoi() {
    ++g_calls;
    outportb(0x20, 0x20);
}

void raise_thre(std::uint16_t base, std::uint8_t mcr) {
    outportb(static_cast<std::uint16_t>(base + 4), mcr);
    outportb(static_cast<std::uint16_t>(base + 1), IER_THRI);
}

std::uint8_t read_irr(std::uint16_t cmd) {
    outportb(cmd, 0x0A);
    return inportb(cmd);
}

struct PicFixture : ::testing::Test {
    void SetUp() override {
        g_order.clear();
        g_calls = 0;
        g_rearm = false;
    }
    Machine m{virtual_config(UartType::i16450)};
};

TEST_F(PicFixture, MaskedLineWaitsUntilUnmasked) {
    setvect(VEC_COM1, &com1_handler);
    outportb(0x21, 0xFF);
    raise_thre(COM1, MCR_OUT2);
    m.advance(1'000'000);
    EXPECT_TRUE(g_order.empty());
    EXPECT_EQ(read_irr(0x20) & 0x10, 0x10);
    outportb(0x21, 0xFF & ~0x10);
    m.poll_point();
    EXPECT_EQ(g_order, std::vector<int>{4});
}

TEST_F(PicFixture, Out2OffKeepsTheInterruptFromTheController) {
    setvect(VEC_COM1, &com1_handler);
    outportb(0x21, 0xFF & ~0x10);
    raise_thre(COM1, MCR_DTR | MCR_RTS);
    m.advance(1'000'000);
    EXPECT_TRUE(g_order.empty());
    EXPECT_FALSE(m.uart(1)->irq_output());
    EXPECT_EQ(read_irr(0x20) & 0x10, 0);
    outportb(COM1 + 4, MCR_OUT2);
    m.poll_point();
    EXPECT_EQ(g_order, std::vector<int>{4});
}

TEST_F(PicFixture, HigherPriorityIrqIsServedFirst) {
    setvect(VEC_COM1, &com1_handler);
    setvect(0x0B, &com2_handler);
    outportb(0x21, 0xFF & ~0x18);
    disable();
    raise_thre(COM1, MCR_OUT2);
    raise_thre(0x2F8, MCR_OUT2);
    m.advance(1'000'000);
    EXPECT_TRUE(g_order.empty());
    enable();
    EXPECT_EQ(g_order, (std::vector<int>{3, 4}));
}

TEST_F(PicFixture, ReArmWriteGivesANewRequestWhileTheConditionIsPending) {
    for (bool rearm : {false, true}) {
        Machine mm(virtual_config(UartType::i16450));
        g_calls = 0;
        g_rearm = rearm;
        setvect(VEC_COM1, &lazy_com1_handler);
        outportb(0x21, 0xFF & ~0x10);
        raise_thre(COM1, MCR_OUT2);
        mm.advance(1'000'000);
        // Without the re-arm the output stays high: no new edge, no second interrupt.
        EXPECT_EQ(g_calls, rearm ? 2 : 1) << "rearm " << rearm;
        EXPECT_TRUE(mm.uart(1)->irq_output());
    }
}

TEST_F(PicFixture, RequestThatFellBeforeAcknowledgeIsDropped) {
    setvect(VEC_COM1, &com1_handler);
    outportb(0x21, 0xFF & ~0x10);
    disable();
    raise_thre(COM1, MCR_OUT2);
    outportb(COM1 + 1, 0); // the condition goes away with interrupts still off
    enable();
    EXPECT_TRUE(g_order.empty());
    EXPECT_EQ(read_irr(0x20) & 0x10, 0);
}

TEST_F(PicFixture, SlaveIrqUsesVector70hAndNeedsBothEois) {
    setvect(0x70, &slave_handler_no_slave_eoi);
    outportb(0xA1, 0xFE);
    m.set_irq_level(8, 5, true);
    m.poll_point();
    EXPECT_EQ(g_calls, 1);
    m.set_irq_level(8, 5, false);
    m.set_irq_level(8, 5, true);
    m.poll_point();
    EXPECT_EQ(g_calls, 1); // the slave still has IRQ8 in service
    outportb(0xA0, 0x20);
    m.poll_point();
    EXPECT_EQ(g_calls, 2);
}

TEST_F(PicFixture, WiredOrLineLatchesOnlyOnTheRisingEdgeOfTheSum) {
    setvect(VEC_COM1, &lazy_com1_handler);
    outportb(0x21, 0xFF & ~0x10);
    disable();
    m.set_irq_level(4, 6, true);
    m.set_irq_level(4, 7, true); // already high: no new edge
    enable();
    EXPECT_EQ(g_calls, 1);
    m.set_irq_level(4, 6, false); // still held high by source 7
    m.set_irq_level(4, 6, true);
    m.poll_point();
    EXPECT_EQ(g_calls, 1);
    m.set_irq_level(4, 6, false);
    m.set_irq_level(4, 7, false);
    m.set_irq_level(4, 7, true);
    m.poll_point();
    EXPECT_EQ(g_calls, 2);
}

TEST_F(PicFixture, TwoUartsOnOneIrqShareTheLine) {
    // COM1 and COM3 both drive IRQ4: the line stays high while either has a condition.
    setvect(VEC_COM1, &lazy_com1_handler);
    outportb(0x21, 0xFF & ~0x10);
    disable();
    raise_thre(COM1, MCR_OUT2);
    raise_thre(0x3E8, MCR_OUT2);
    outportb(COM1 + 1, 0); // COM1 quiet again, COM3 still pending
    EXPECT_FALSE(m.uart(1)->irq_output());
    EXPECT_TRUE(m.uart(3)->irq_output());
    enable();
    EXPECT_EQ(g_calls, 1);
}

TEST(PicPairUnit, LowerPriorityWaitsWhileHigherIsInService) {
    PicPair pic;
    pic.write(0x21, 0x00);
    std::uint8_t vec = 0;
    pic.set_irq(3, true);
    ASSERT_EQ(pic.acknowledge(vec), 3);
    EXPECT_EQ(vec, 0x0B);
    pic.set_irq(4, true);
    EXPECT_FALSE(pic.pending());
    pic.set_irq(1, true); // higher: may nest
    EXPECT_TRUE(pic.pending());
    ASSERT_EQ(pic.acknowledge(vec), 1);
    pic.write(0x20, 0x20); // ends IRQ1, the highest in service
    EXPECT_EQ(pic.master().isr(), 0x08);
    EXPECT_FALSE(pic.pending());
    pic.write(0x20, 0x20);
    EXPECT_TRUE(pic.pending());
    ASSERT_EQ(pic.acknowledge(vec), 4);
}

TEST(PicPairUnit, SpecificEoiAndOcw3Reads) {
    PicPair pic;
    pic.write(0x21, 0x00);
    std::uint8_t vec = 0;
    pic.set_irq(5, true);
    pic.set_irq(6, true);
    EXPECT_EQ(pic.read(0x20), 0x60); // IRR by default
    pic.acknowledge(vec);
    pic.write(0x20, 0x0B);
    EXPECT_EQ(pic.read(0x20), 0x20); // ISR
    pic.write(0x20, 0x0A);
    EXPECT_EQ(pic.read(0x20), 0x40);
    pic.write(0x20, 0x65); // specific EOI for level 5
    pic.write(0x20, 0x0B);
    EXPECT_EQ(pic.read(0x20), 0x00);
}

TEST(PicPairUnit, InitialisationSetsTheVectorBase) {
    PicPair pic;
    pic.write(0x20, 0x11); // ICW1: edge, cascade, ICW4
    pic.write(0x21, 0x50); // ICW2
    pic.write(0x21, 0x04); // ICW3
    pic.write(0x21, 0x01); // ICW4
    EXPECT_EQ(pic.read(0x21), 0x00);
    pic.write(0x21, 0xFE);
    EXPECT_EQ(pic.read(0x21), 0xFE);
    pic.set_irq(0, true);
    std::uint8_t vec = 0;
    EXPECT_EQ(pic.acknowledge(vec), 0);
    EXPECT_EQ(vec, 0x50);
}

// The models' invariants are asserted, and the test build keeps assertions on (scripts/test.sh
// builds the Tests type, which defines no NDEBUG): a device driving a line the 8259 does not
// have is caught instead of shifting a bit out of the register.
TEST(PicPairUnitDeathTest, ALineBeyondTheControllersIsCaught) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are off in this build type";
#else
    Pic8259 one;
    EXPECT_DEATH(one.set_input(8, true), "line < 8");
    PicPair pair;
    EXPECT_DEATH(pair.set_irq(16, true), "irq < 16");
#endif
}

} // namespace
