// pc.h - the PC hardware and BIOS surface that the library and programs see.
//
// Everything here is a poll point: before it returns, the emulated machine brings its devices up
// to "now" and, while the interrupt flag is set, delivers pending unmasked interrupts by calling
// the handler in the vector table with the flag cleared (see machine.h). Code that waits for the
// interrupt side (a byte, a drained ring, a tick, a key) calls idle() on every pass that found
// nothing to do; idle() gives the host CPU away until the next hardware event of any kind.
//
// The calls are C-style on purpose: library code reads like PC code of its era.
#pragma once

#include <cstdint>

// ---- I/O bus ---------------------------------------------------------------------------------
std::uint8_t inportb(std::uint16_t port);
void outportb(std::uint16_t port, std::uint8_t value);

// ---- CPU interrupt flag ----------------------------------------------------------------------
void disable(); // CLI
void enable();  // STI
bool interrupts_enabled();

// ---- Interrupt vectors -----------------------------------------------------------------------
// A handler is a plain function. It runs with the interrupt flag clear; returning from it is the
// IRET. A handler that chains calls the previous handler through chain_intr().
using interrupt_handler = void (*)();

interrupt_handler getvect(std::uint8_t vector);
void setvect(std::uint8_t vector, interrupt_handler handler);
// Runs `handler` exactly as if the current interrupt had gone to it (flag state as it is now).
void chain_intr(interrupt_handler handler);
// Software interrupt (INT n): runs the handler in vector n with the flag cleared, then restores it.
void geninterrupt(std::uint8_t vector);

// ---- Memory: BIOS data area, ROM ------------------------------------------------------------
struct farptr {
    std::uint16_t seg;
    std::uint16_t off;
};
inline constexpr farptr MK_FP(std::uint16_t seg, std::uint16_t off) {
    return farptr{seg, off};
}

std::uint8_t peekb(std::uint16_t seg, std::uint16_t off);
std::uint16_t peek(std::uint16_t seg, std::uint16_t off); // little-endian word
std::uint32_t peekl(farptr p);                            // little-endian doubleword
void pokeb(std::uint16_t seg, std::uint16_t off, std::uint8_t value);
void poke(std::uint16_t seg, std::uint16_t off, std::uint16_t value);

// INT 15h AH=C0h, "get system configuration": returns ES:BX of the configuration table (byte 2
// model, byte 3 submodel). The carry flag the BIOS returns is stored in *carry when non-null.
farptr bios_sysconf(int* carry);

// ---- Serial cards ----------------------------------------------------------------------------
// The rate at divisor 1 of the UART at I/O address `base` (its clock / 16; Linux calls it the
// port's baud_base): 115200 for the PC's 1.8432 MHz crystal, more on cards with faster crystals.
// Nothing in the chip tells it; it is part of the machine's configuration (VQ_BAUDBASE). 115200
// where there is no UART.
std::uint32_t uart_baud_base(std::uint16_t base);

// ---- Waiting -------------------------------------------------------------------------------
// Gives the CPU away until the next hardware event (byte, tick, key, modem line, signal), then
// runs the poll point. Also legal with interrupts disabled: time still moves, nothing is delivered.
void idle();
// idle() for a loop that waits while its transmit ring still holds IDLE_OUTPUT_CHARS or more
// (room in a ring it keeps full, a long block draining): the transmitter has that much still to
// send, so the characters going out need not wake it one by one.
inline constexpr int IDLE_OUTPUT_CHARS = 64;
void idle_for_output();
