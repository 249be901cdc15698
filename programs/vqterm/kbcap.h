// kbcap.h - keyboard capture: keeps Ctrl-C and Ctrl-Break away from DOS.
//
// init_kbcap hooks interrupt 9 (keyboard) and 1Bh (Ctrl-Break). After the BIOS has stored a key,
// new09 looks at the newest key in the BIOS buffer; a Ctrl-C (0x2E03) or Ctrl-Break (0x0000) is
// taken back out and only sets ctlc_hit. clear_kb_int puts both vectors back; init_kbcap
// registers it to run at exit.
#pragma once

#include "pc.h"

#include <cstdint>

extern volatile std::int16_t ctlc_hit;
extern interrupt_handler old09;
extern interrupt_handler old1b;
extern std::uint16_t kbd_buf_start; // offsets in segment 0x0040
extern std::uint16_t kbd_buf_end;

void init_kbcap();
void clear_kb_int();
void new09();
void new1b();

// Test support: forget the installation (does not touch the vectors).
void kbcap_reset_for_tests();
