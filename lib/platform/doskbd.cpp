// doskbd.cpp - the keyboard services: test for a key, read a key, two-code keys.
//
// Keys are taken from the BIOS keyboard buffer in the data area, as a DOS program reading through
// the BIOS would: head at 0040:001A, tail at 0040:001C, slots between the bounds at 0040:0080 and
// 0040:0082 (the standard 16-slot buffer when those read 0). The interrupt 9 handler fills it.

#include "dos.h"

#include "bios.h"
#include "pc.h"

namespace pc {
extern const int dos_boot_unit;
}
// Keeps the program start-up unit (boot.cpp) linked wherever the DOS services are.
[[maybe_unused]] __attribute__((used)) static const int* const boot_unit_anchor =
    &pc::dos_boot_unit;

namespace {

inline constexpr std::uint16_t KEY_CTRL_C = 0x2E03;
inline constexpr std::uint16_t KEY_CTRL_BREAK = 0x0000;

int owed_scan_code = -1; // the second code of a two-code key, for the next kb_getch

struct buffer_bounds {
    std::uint16_t start;
    std::uint16_t end;
};

buffer_bounds bounds() {
    const std::uint16_t start = peek(pc::bda::SEG, pc::bda::KBD_START_PTR);
    const std::uint16_t end = peek(pc::bda::SEG, pc::bda::KBD_END_PTR);
    if (start == 0 || end <= start) return {pc::bda::KBD_BUFFER, pc::bda::KBD_BUFFER_END};
    return {start, end};
}

// Head and tail are adjacent words: one read takes both, as the interrupt handler left them.
bool key_waiting() {
    static_assert(pc::bda::KBD_TAIL == pc::bda::KBD_HEAD + 2);
    const std::uint32_t head_tail = peekl(MK_FP(pc::bda::SEG, pc::bda::KBD_HEAD));
    return (head_tail & 0xFFFF) != (head_tail >> 16);
}

// Takes the oldest key out of the buffer; the interrupt handler only ever moves the tail.
std::uint16_t take_key() {
    disable();
    const std::uint16_t head = peek(pc::bda::SEG, pc::bda::KBD_HEAD);
    const std::uint16_t key = peek(pc::bda::SEG, head);
    const buffer_bounds b = bounds();
    std::uint16_t next = static_cast<std::uint16_t>(head + 2);
    if (next >= b.end) next = b.start;
    poke(pc::bda::SEG, pc::bda::KBD_HEAD, next);
    enable();
    return key;
}

bool is_break_key(std::uint16_t key) {
    return key == KEY_CTRL_C || key == KEY_CTRL_BREAK;
}

// The DOS Ctrl-C check: no capture took the key away, so it ends the program.
void check_break(std::uint16_t key) {
    if (is_break_key(key)) {
        pokeb(pc::bda::SEG, pc::bda::BREAK_FLAG, 0);
        dos_exit(DOS_CTRL_C_STATUS);
    }
}

} // namespace

int kb_hit() {
    if (owed_scan_code >= 0) return 1;
    if (!key_waiting()) return 0;
    // DOS looks at the waiting key when asked for the input status, and acts on a Ctrl-C then.
    const std::uint16_t head = peek(pc::bda::SEG, pc::bda::KBD_HEAD);
    if (is_break_key(peek(pc::bda::SEG, head))) check_break(take_key());
    return 1;
}

std::uint16_t kb_read() {
    while (!key_waiting()) idle();
    const std::uint16_t key = take_key();
    check_break(key);
    return key;
}

int kb_getch() {
    if (owed_scan_code >= 0) {
        const int scan = owed_scan_code;
        owed_scan_code = -1;
        return scan;
    }
    const std::uint16_t key = kb_read();
    const int character = key & 0xFF;
    if (character == 0) owed_scan_code = key >> 8;
    return character;
}

void kb_reset() {
    owed_scan_code = -1;
}
