// Keyboard capture: Ctrl-C and Ctrl-Break are taken out of the BIOS buffer and counted once,
// the newest-slot rule with its wrap, the buffer bounds and their fall-back, and the restore.

#include "vqtest.h"

#include "dos.h"
#include "pc.h"

namespace {

using namespace vqtest;

inline constexpr std::uint16_t BIOS = 0x0040;
inline constexpr std::uint16_t HEAD = 0x1A, TAIL = 0x1C, BREAK_FLAG = 0x71, START = 0x80,
                               END = 0x82;

// A stand-in for the BIOS interrupt 9 handler: stores `fake_word` at the tail of a buffer whose
// bounds are `fake_start`..`fake_end`, as the BIOS would.
std::uint16_t fake_word = 0;
std::uint16_t fake_start = 0x1E, fake_end = 0x3E;
int fake_calls = 0;
void fake_bios09() {
    ++fake_calls;
    std::uint16_t tail = peek(BIOS, TAIL);
    poke(BIOS, tail, fake_word);
    tail = static_cast<std::uint16_t>(tail + 2);
    if (tail >= fake_end) tail = fake_start;
    poke(BIOS, TAIL, tail);
}
int fake_1b_calls = 0;
void fake_bios1b() {
    ++fake_1b_calls;
}

class KbCap : public Pc {};

TEST_F(KbCap, CtrlCAndCtrlBreakAreRemovedAndRaiseTheFlagOnce) {
    init_kbcap();
    type({key('a'), K_CTRL_C, key('b')}, 1 * MS, 5 * MS);
    machine->advance(100 * MS);
    EXPECT_EQ(ctlc_hit, 1);
    ctlc_hit = 0;
    EXPECT_EQ(kb_getch(), 'a');
    EXPECT_EQ(kb_getch(), 'b');
    EXPECT_FALSE(kb_hit());
    EXPECT_EQ(ctlc_hit, 0); // counted once, not again when the buffer is read

    type({K_CTRL_BREAK}, 1 * MS);
    machine->advance(50 * MS);
    EXPECT_EQ(ctlc_hit, 1);
    EXPECT_FALSE(kb_hit());
    EXPECT_EQ(peekb(BIOS, BREAK_FLAG), 0); // the flag the BIOS set is cleared again
}

TEST_F(KbCap, OrdinaryKeysPassUntouched) {
    init_kbcap();
    type({key('x'), K_F1, K_ALT_X}, 1 * MS, 5 * MS);
    machine->advance(100 * MS);
    EXPECT_EQ(ctlc_hit, 0);
    EXPECT_EQ(kb_getch(), 'x');
    EXPECT_EQ(kb_getch(), 0);
    EXPECT_EQ(kb_getch(), 0x3B);
    EXPECT_EQ(kb_getch(), 0);
    EXPECT_EQ(kb_getch(), 0x2D);
}

struct SlotCase {
    const char* name;
    std::uint16_t bound_start, bound_end;   // words at 0040:0080 / 0082 at installation
    std::uint16_t buffer_start, buffer_end; // where the BIOS keeps its buffer
    std::uint16_t tail_before;              // head = tail = this before the key
    std::uint16_t word;
    bool removed;
    std::uint16_t tail_after;
};

class NewestSlot : public KbCap, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(NewestSlot, OnlyTheNewestKeyIsLookedAtWithTheWrapRule) {
    const SlotCase& c = GetParam();
    interrupt_handler bios09 = getvect(9);
    interrupt_handler bios1b = getvect(0x1B);
    setvect(9, fake_bios09);
    setvect(0x1B, fake_bios1b);
    std::uint16_t saved_start = peek(BIOS, START), saved_end = peek(BIOS, END);
    poke(BIOS, START, c.bound_start);
    poke(BIOS, END, c.bound_end);
    fake_start = c.buffer_start;
    fake_end = c.buffer_end;
    fake_word = c.word;
    fake_calls = 0;
    poke(BIOS, HEAD, c.tail_before);
    poke(BIOS, TAIL, c.tail_before);

    init_kbcap();
    EXPECT_EQ(kbd_buf_start, c.buffer_start);
    EXPECT_EQ(kbd_buf_end, c.buffer_end);
    geninterrupt(9);
    EXPECT_EQ(fake_calls, 1); // chained to the previous handler
    EXPECT_EQ(ctlc_hit, c.removed ? 1 : 0);
    EXPECT_EQ(peek(BIOS, TAIL), c.tail_after);
    EXPECT_EQ(peek(BIOS, HEAD), c.tail_before);

    clear_kb_int();
    EXPECT_EQ(getvect(9), fake_bios09);
    EXPECT_EQ(getvect(0x1B), fake_bios1b);
    setvect(9, bios09);
    setvect(0x1B, bios1b);
    poke(BIOS, START, saved_start);
    poke(BIOS, END, saved_end);
    poke(BIOS, HEAD, 0x1E);
    poke(BIOS, TAIL, 0x1E);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewestSlot,
    ::testing::Values(
        SlotCase{"ctrl_c_mid_buffer", 0x1E, 0x3E, 0x1E, 0x3E, 0x24, 0x2E03, true, 0x24},
        SlotCase{"ctrl_break_word", 0x1E, 0x3E, 0x1E, 0x3E, 0x24, 0x0000, true, 0x24},
        SlotCase{"ordinary_key_kept", 0x1E, 0x3E, 0x1E, 0x3E, 0x24, 0x1E61, false, 0x26},
        // Tail back at the first slot, the Ctrl-C in the last one.
        SlotCase{"wrap_to_last_slot", 0x1E, 0x3E, 0x1E, 0x3E, 0x3C, 0x2E03, true, 0x3C},
        // Both bound words 0: the standard 16-slot buffer 001E..003E is assumed.
        SlotCase{"fallback_bounds_wrap", 0, 0, 0x1E, 0x3E, 0x3C, 0x2E03, true, 0x3C},
        // A machine with its own buffer bounds: the wrap goes to its last slot.
        SlotCase{"own_bounds_wrap", 0x60, 0x70, 0x60, 0x70, 0x6E, 0x2E03, true, 0x6E},
        SlotCase{"own_bounds_mid", 0x60, 0x70, 0x60, 0x70, 0x62, 0x0000, true, 0x62}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(KbCap, CtrlBreakInterruptDoesNothingWhileInstalled) {
    interrupt_handler bios1b = getvect(0x1B);
    setvect(0x1B, fake_bios1b);
    fake_1b_calls = 0;
    init_kbcap();
    geninterrupt(0x1B);
    EXPECT_EQ(fake_1b_calls, 0);
    clear_kb_int();
    geninterrupt(0x1B);
    EXPECT_EQ(fake_1b_calls, 1);
    setvect(0x1B, bios1b);
}

TEST_F(KbCap, RemovalRestoresVectorsAndClearsTheBreakFlag) {
    interrupt_handler before9 = getvect(9), before1b = getvect(0x1B);
    pokeb(BIOS, BREAK_FLAG, 0x80);
    init_kbcap();
    EXPECT_EQ(peekb(BIOS, BREAK_FLAG), 0);
    EXPECT_EQ(getvect(9), new09);
    EXPECT_EQ(getvect(0x1B), new1b);
    pokeb(BIOS, BREAK_FLAG, 0x80);
    clear_kb_int();
    EXPECT_EQ(getvect(9), before9);
    EXPECT_EQ(getvect(0x1B), before1b);
    EXPECT_EQ(peekb(BIOS, BREAK_FLAG), 0);
    EXPECT_TRUE(interrupts_enabled());

    // After removal a typed Ctrl-C reaches the buffer again, as before installation.
    type({K_CTRL_C}, 1 * MS);
    machine->advance(50 * MS);
    EXPECT_EQ(ctlc_hit, 0);
    EXPECT_EQ(peek(BIOS, peek(BIOS, HEAD)), 0x2E03);
}

} // namespace
