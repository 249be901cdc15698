// The BIOS: tick count and midnight, INT 1Ch, model bytes, keyboard interrupt and buffer.
#include "machine_fixture.h"

#include "bios.h"
#include "pc.h"

#include <gtest/gtest.h>

using namespace pc;
using namespace pctest;

namespace {

// Builds the 32-bit count from its highest byte down, each shift by 8 making room for the next
// lower one: stored bytes E8 03 00 00 give 0x3E8 = 1000.
std::uint32_t ticks(const Machine& m) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | m.mem_read(0x400 + bda::TICK_COUNT + static_cast<std::uint32_t>(i));
    }
    return v;
}

// Low byte first, high byte from the next address. The offset counts from 0x400, the linear
// address of segment 0x40, so it is the same offset that peek(0x40, off) takes.
std::uint16_t bda_word(const Machine& m, std::uint16_t off) {
    return static_cast<std::uint16_t>(m.mem_read(0x400U + off) | (m.mem_read(0x401U + off) << 8));
}

// A global because setvect is given a plain function, which can carry no state of its own; the
// test zeroes it before hooking the vector.
int g_user_ticks = 0;
void user_tick() {
    ++g_user_ticks;
}

int g_breaks = 0;
void break_hook() {
    ++g_breaks;
}

TEST(BiosTicks, TickKComesAtItsExactTime) {
    Machine m(virtual_config());
    // floor(k * 65536e9 / 1193182) ns
    const std::uint64_t at[] = {54925401, 109850802, 164776203};
    // Entry k is the moment of tick k + 1, so one nanosecond earlier the count must still be k.
    // This catches a tick that comes early as well as one that comes late.
    for (std::uint32_t k = 0; k < 3; ++k) {
        run_to(m, at[k] - 1);
        EXPECT_EQ(ticks(m), k);
        run_to(m, at[k]);
        EXPECT_EQ(ticks(m), k + 1);
    }
}

TEST(BiosTicks, RateIsAbout18Point2PerSecond) {
    Machine m(virtual_config());
    m.advance(100'000'000'000ULL); // 100 s
    // 100 s * 1193182 / 65536 = 1820.65
    EXPECT_EQ(ticks(m), 1820u);
}

TEST(BiosTicks, StartTicksAreTakenAndNTicksCoverNTimesNsPerTick) {
    MachineConfig c = virtual_config();
    c.start_ticks = 1000;
    Machine m(c);
    EXPECT_EQ(peekl(MK_FP(0x40, 0x6C)), 1000u);
    // Fails if NS_PER_TICK is rounded down: 20 * 54925401 = 1098508020 ns, but tick 20 is due at
    // 1098508023 ns and the count would stop at 1019.
    m.advance(20 * NS_PER_TICK);
    EXPECT_EQ(ticks(m), 1020u);
}

TEST(BiosTicks, MidnightWrapsTheCountAndSetsTheFlag) {
    MachineConfig c = virtual_config();
    c.start_ticks = TICKS_PER_DAY - 5;
    Machine m(c);
    // Five ticks before the end of the day, four ticks give the last count with the flag still 0.
    // The fifth wraps the count to 0 and sets the flag, and the sixth shows that counting goes on
    // from there.
    m.advance(4 * NS_PER_TICK);
    EXPECT_EQ(ticks(m), TICKS_PER_DAY - 1);
    EXPECT_EQ(peekb(0x40, 0x70), 0);
    m.advance(NS_PER_TICK);
    EXPECT_EQ(ticks(m), 0u);
    EXPECT_EQ(peekb(0x40, 0x70), 1);
    m.advance(NS_PER_TICK);
    EXPECT_EQ(ticks(m), 1u);
}

TEST(BiosTicks, UserTickHookRunsOnEveryTick) {
    Machine m(virtual_config());
    g_user_ticks = 0;
    setvect(0x1C, &user_tick);
    m.advance(10 * NS_PER_TICK);
    EXPECT_EQ(g_user_ticks, 10);
}

TEST(BiosTicks, NoTicksWhileMaskedOrWithInterruptsOff) {
    Machine m(virtual_config());
    disable();
    m.advance(10 * NS_PER_TICK);
    EXPECT_EQ(ticks(m), 0u);
    enable(); // one latched request is taken; the others were lost as on the real machine
    // No machine time passes between enable and this read, so the latched request must have been
    // served by the time enable returns.
    EXPECT_EQ(ticks(m), 1u);
}

TEST(BiosRom, ModelBytesAndConfigurationTablePerProfile) {
    struct Case {
        Profile profile;
        std::uint8_t submodel;
    };
    for (const Case c : {Case{Profile::at, 0x01}, Case{Profile::ps2_model_fc_sub4, 0x04}}) {
        MachineConfig cfg = virtual_config();
        cfg.profile = c.profile;
        Machine m(cfg);
        EXPECT_EQ(peekb(0xF000, 0xFFFE), 0xFC);
        // Starts at 1 so that the 0 expected below can only come from the call.
        int carry = 1;
        const farptr t = bios_sysconf(&carry);
        EXPECT_EQ(carry, 0);
        // The table begins with its length as a word (8), then the model byte at offset 2 and the
        // submodel at 3. Both profiles share model FC, so the submodel alone tells them apart.
        EXPECT_EQ(peek(t.seg, t.off), 8);
        EXPECT_EQ(peekb(t.seg, static_cast<std::uint16_t>(t.off + 2)), 0xFC);
        EXPECT_EQ(peekb(t.seg, static_cast<std::uint16_t>(t.off + 3)), c.submodel);
    }
}

TEST(BiosData, ComPortAddressesOfPresentPorts) {
    MachineConfig cfg = virtual_config();
    // An absent port leaves a 0 in its own slot and the later ones do not move up: the fourth
    // address stays at offset 6.
    cfg.ports[2].type = UartType::none;
    Machine m(cfg);
    EXPECT_EQ(peek(0x40, 0), 0x3F8);
    EXPECT_EQ(peek(0x40, 2), 0x2F8);
    EXPECT_EQ(peek(0x40, 4), 0);
    EXPECT_EQ(peek(0x40, 6), 0x2E8);
}

// ---- keyboard --------------------------------------------------------------------------------

struct KeyboardFixture : ::testing::Test {
    Machine m{virtual_config()};
    std::uint16_t head() const { return bda_word(m, bda::KBD_HEAD); }
    std::uint16_t tail() const { return bda_word(m, bda::KBD_TAIL); }
};

TEST_F(KeyboardFixture, KeysAreStoredInOrderAtTheTail) {
    // The words at 0x80 and 0x82 bound the buffer: 0x1E up to but not including 0x3E is 32 bytes,
    // or sixteen two-byte slots.
    EXPECT_EQ(bda_word(m, 0x80), 0x1E);
    EXPECT_EQ(bda_word(m, 0x82), 0x3E);
    m.key_event(0x1E61);
    m.key_event(0x3062);
    m.key_event(0x2E03);
    m.advance(1000);
    EXPECT_EQ(head(), 0x1E);
    EXPECT_EQ(tail(), 0x24);
    EXPECT_EQ(bda_word(m, 0x1E), 0x1E61);
    EXPECT_EQ(bda_word(m, 0x20), 0x3062);
    EXPECT_EQ(bda_word(m, 0x22), 0x2E03); // Ctrl-C is stored as 2E03h
}

TEST_F(KeyboardFixture, TailWrapsFromTheLastSlotToTheFirst) {
    // Equal pointers keep the buffer empty while placing it at its last slot. The first key fills
    // 0x3C and the tail wraps to 0x1E; the second goes there and leaves the tail at 0x20.
    poke(0x40, bda::KBD_HEAD, 0x3C);
    poke(0x40, bda::KBD_TAIL, 0x3C);
    m.key_event(0x2E03);
    m.key_event(0x1F73);
    m.advance(1000);
    EXPECT_EQ(bda_word(m, 0x3C), 0x2E03);
    EXPECT_EQ(bda_word(m, 0x1E), 0x1F73);
    EXPECT_EQ(tail(), 0x20);
}

TEST_F(KeyboardFixture, FullBufferDropsTheKey) {
    for (std::uint16_t i = 0; i < 16; ++i) m.key_event(static_cast<std::uint16_t>(0x1E00 + i));
    m.advance(1000);
    // Sixteen slots hold fifteen keys: head = tail means empty.
    EXPECT_EQ(tail(), 0x3C);
    // The fifteenth key (i = 14) lies at 0x1E + 2 * 14 = 0x3A. The sixteenth, 0x1E0F, would have
    // moved the tail onto the head.
    EXPECT_EQ(bda_word(m, 0x3A), 0x1E0E);
}

TEST_F(KeyboardFixture, CtrlBreakSetsTheFlagRunsInt1BhAndStoresZero) {
    g_breaks = 0;
    setvect(0x1B, &break_hook);
    m.key_event(0x1E61);
    m.ctrl_break_event();
    m.advance(1000);
    EXPECT_EQ(g_breaks, 1);
    EXPECT_EQ(peekb(0x40, 0x71) & 0x80, 0x80);
    // Two words were stored, the ordinary key at 0x1E and the zero for Ctrl-Break at 0x20, so the
    // tail is 0x1E + 4.
    EXPECT_EQ(tail(), 0x22);
    EXPECT_EQ(bda_word(m, 0x20), 0x0000);
}

TEST_F(KeyboardFixture, KeysWaitWhileInterruptsAreOff) {
    disable();
    m.key_event(0x1E61);
    m.advance(1000);
    EXPECT_EQ(tail(), 0x1E);
    enable();
    EXPECT_EQ(tail(), 0x20);
}

} // namespace
