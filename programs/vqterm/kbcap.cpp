// kbcap.cpp - the interrupt 9 and 1Bh hooks that capture Ctrl-C and Ctrl-Break.

#include "kbcap.h"

#include "dos.h"

namespace {

inline constexpr std::uint8_t INT_KEYBOARD = 0x09;
inline constexpr std::uint8_t INT_CTRL_BREAK = 0x1B;

inline constexpr std::uint16_t BIOS_SEG = 0x0040;
inline constexpr std::uint16_t KBD_HEAD = 0x001A;
inline constexpr std::uint16_t KBD_TAIL = 0x001C;
inline constexpr std::uint16_t BIOS_BREAK_FLAG = 0x0071;
inline constexpr std::uint16_t KBD_BUF_START_WORD = 0x0080;
inline constexpr std::uint16_t KBD_BUF_END_WORD = 0x0082;
// The 16-slot buffer of the PC BIOS, for machines whose 0080/0082 words read 0.
inline constexpr std::uint16_t KBD_STD_START = 0x001E;
inline constexpr std::uint16_t KBD_STD_END = 0x003E;

inline constexpr std::uint16_t KEY_CTRL_C = 0x2E03;
inline constexpr std::uint16_t KEY_CTRL_BREAK = 0x0000;

bool installed = false;
bool exit_registered = false;

} // namespace

volatile std::int16_t ctlc_hit = 0;
interrupt_handler old09 = nullptr;
interrupt_handler old1b = nullptr;
std::uint16_t kbd_buf_start = KBD_STD_START;
std::uint16_t kbd_buf_end = KBD_STD_END;

void new09() {
    // Let the BIOS read the key and store it (for Ctrl-Break it also runs interrupt 1Bh).
    chain_intr(old09);
    disable();
    std::uint16_t head = peek(BIOS_SEG, KBD_HEAD);
    std::uint16_t tail = peek(BIOS_SEG, KBD_TAIL);
    if (head != tail) {
        // Only the newest key is looked at: the one in the slot before the tail.
        std::uint16_t slot = static_cast<std::uint16_t>(tail - 2);
        if (slot < kbd_buf_start) slot = static_cast<std::uint16_t>(kbd_buf_end - 2);
        std::uint16_t last_char = peek(BIOS_SEG, slot);
        if (last_char == KEY_CTRL_C || last_char == KEY_CTRL_BREAK) {
            poke(BIOS_SEG, KBD_TAIL, slot);
            ctlc_hit = 1;
            pokeb(BIOS_SEG, BIOS_BREAK_FLAG, 0);
        }
    }
    enable();
}

// The system's own Ctrl-Break action never runs while the capture is installed.
void new1b() {}

void init_kbcap() {
    if (installed) return;
    old09 = getvect(INT_KEYBOARD);
    old1b = getvect(INT_CTRL_BREAK);
    disable();
    setvect(INT_KEYBOARD, new09);
    setvect(INT_CTRL_BREAK, new1b);
    enable();
    installed = true;
    if (!exit_registered) {
        exit_registered = true;
        dos_atexit(clear_kb_int);
    }
    pokeb(BIOS_SEG, BIOS_BREAK_FLAG, 0);
    std::uint16_t start = peek(BIOS_SEG, KBD_BUF_START_WORD);
    std::uint16_t end = peek(BIOS_SEG, KBD_BUF_END_WORD);
    if (start != 0 || end != 0) {
        kbd_buf_start = start;
        kbd_buf_end = end;
    } else {
        kbd_buf_start = KBD_STD_START;
        kbd_buf_end = KBD_STD_END;
    }
}

void clear_kb_int() {
    if (!installed) return;
    disable();
    setvect(INT_KEYBOARD, old09);
    setvect(INT_CTRL_BREAK, old1b);
    enable();
    installed = false;
    pokeb(BIOS_SEG, BIOS_BREAK_FLAG, 0);
}

void kbcap_reset_for_tests() {
    installed = false;
    exit_registered = true; // tests remove the capture themselves
    ctlc_hit = 0;
    old09 = nullptr;
    old1b = nullptr;
    kbd_buf_start = KBD_STD_START;
    kbd_buf_end = KBD_STD_END;
}
