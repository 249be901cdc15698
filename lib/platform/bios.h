// bios.h - the BIOS of the emulated PC: data area, ROM bytes, and the default handlers.
//
// Data area (segment 0040h): COM port addresses at 0000h, keyboard buffer head/tail at 001Ah and
// 001Ch with the 16-slot buffer at 001Eh..003Eh (bounds also at 0080h/0082h), the tick count at
// 006Ch, the midnight flag at 0070h and the Ctrl-Break flag (bit 7) at 0071h. ROM: the model byte
// at F000:FFFE and the INT 15h AH=C0h configuration table. Vectors: 08h the tick handler (count,
// daily wrap, INT 1Ch, EOI), 09h the keyboard handler (reads Machine::keyboard_latch(), stores the
// key or handles Ctrl-Break), 1Bh and 1Ch return, other hardware IRQ vectors send EOI.
#pragma once

#include "machine.h"

#include <cstdint>

namespace pc {

namespace bda {
inline constexpr std::uint16_t SEG = 0x0040;
inline constexpr std::uint16_t COM_PORTS = 0x0000; // four words
inline constexpr std::uint16_t KBD_HEAD = 0x001A;
inline constexpr std::uint16_t KBD_TAIL = 0x001C;
inline constexpr std::uint16_t KBD_BUFFER = 0x001E;
inline constexpr std::uint16_t KBD_BUFFER_END = 0x003E;
inline constexpr std::uint16_t TICK_COUNT = 0x006C;
inline constexpr std::uint16_t MIDNIGHT_FLAG = 0x0070;
inline constexpr std::uint16_t BREAK_FLAG = 0x0071;
inline constexpr std::uint8_t BREAK_FLAG_BIT = 0x80;
inline constexpr std::uint16_t KBD_START_PTR = 0x0080;
inline constexpr std::uint16_t KBD_END_PTR = 0x0082;
} // namespace bda

inline constexpr std::uint16_t ROM_SEG = 0xF000;
inline constexpr std::uint16_t ROM_MODEL_BYTE = 0xFFFE;
inline constexpr std::uint16_t ROM_SYSCONF_TABLE = 0xE6F5;
inline constexpr std::uint8_t MODEL_AT = 0xFC;

inline constexpr std::uint8_t VEC_TIMER = 0x08;
inline constexpr std::uint8_t VEC_KEYBOARD = 0x09;
inline constexpr std::uint8_t VEC_SYSTEM = 0x15;
inline constexpr std::uint8_t VEC_CTRL_BREAK = 0x1B;
inline constexpr std::uint8_t VEC_USER_TICK = 0x1C;

// Fills the data area and ROM for `machine`'s profile and installs the default vectors.
void bios_install(Machine& machine, std::uint32_t start_ticks);

// Base addresses of COM1..COM4 and their IRQs for a profile.
struct ComResources {
    std::uint16_t base;
    int irq;
};
ComResources com_resources(Profile profile, int com);

// The default handlers (also useful to tests that chain to them).
void bios_timer_handler();
void bios_keyboard_handler();
void bios_iret_handler();

} // namespace pc
