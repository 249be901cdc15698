// vqdrv.h - private to the port driver: UART and 8259 register names, the slot lookup and the
// reader's release step shared by the units of lib/driver.
#pragma once

#include "vqcomm.h"

#include <cstdint>

// UART registers, as offsets from the port's base address.
namespace uart_reg {
inline constexpr std::uint16_t RBR = 0; // receive buffer (read, DLAB 0)
inline constexpr std::uint16_t THR = 0; // transmit holding (write, DLAB 0)
inline constexpr std::uint16_t DLL = 0; // divisor latch low (DLAB 1)
inline constexpr std::uint16_t IER = 1; // interrupt enable (DLAB 0)
inline constexpr std::uint16_t DLM = 1; // divisor latch high (DLAB 1)
inline constexpr std::uint16_t IIR = 2; // interrupt identification (read)
inline constexpr std::uint16_t FCR = 2; // FIFO control (write)
inline constexpr std::uint16_t LCR = 3; // line control
inline constexpr std::uint16_t MCR = 4; // modem control
inline constexpr std::uint16_t LSR = 5; // line status
inline constexpr std::uint16_t MSR = 6; // modem status
inline constexpr std::uint16_t SCR = 7; // scratch (absent on the 8250)
} // namespace uart_reg

namespace uart_bit {
// IER
inline constexpr std::uint8_t IER_ALL = 0x0F;     // received data, THR empty, line and modem status
inline constexpr std::uint8_t IER_NO_THRE = 0x0D; // all but THR empty
// IIR
inline constexpr std::uint8_t IIR_NO_INT = 0x01;
inline constexpr std::uint8_t IIR_ID = 0x06;
inline constexpr std::uint8_t IIR_MSI = 0x00;         // modem status
inline constexpr std::uint8_t IIR_THRI = 0x02;        // transmitter holding register empty
inline constexpr std::uint8_t IIR_RDI = 0x04;         // received data available
inline constexpr std::uint8_t IIR_RLSI = 0x06;        // receiver line status
inline constexpr std::uint8_t IIR_FIFO = 0xC0;        // FIFOs enabled (both bits on a 16550A)
inline constexpr std::uint8_t IIR_FIFO_BROKEN = 0x80; // 16550: bit 7 only
// FCR
inline constexpr std::uint8_t FCR_ENABLE = 0x01;
inline constexpr std::uint8_t FCR_TRIGGER_14 = 0xC0;
// LCR
inline constexpr std::uint8_t LCR_SBC = 0x40;  // set break
inline constexpr std::uint8_t LCR_DLAB = 0x80; // divisor latch access
// MCR
inline constexpr std::uint8_t MCR_DTR = 0x01;
inline constexpr std::uint8_t MCR_RTS = 0x02;
inline constexpr std::uint8_t MCR_OUT2 = 0x08; // gates the interrupt output onto the ISA bus
// LSR
inline constexpr std::uint8_t LSR_DR = 0x01;
inline constexpr std::uint8_t LSR_ERRORS = 0x0E; // overrun, parity, framing
inline constexpr std::uint8_t LSR_BI = 0x10;
inline constexpr std::uint8_t LSR_THRE = 0x20;
inline constexpr std::uint8_t LSR_TEMT = 0x40;
// MSR
inline constexpr std::uint8_t MSR_DELTAS = 0x0F;
inline constexpr std::uint8_t MSR_CTS = 0x10;
inline constexpr std::uint8_t MSR_DSR = 0x20;
} // namespace uart_bit

// The master 8259 (and the slave's command port, which the kernel also acknowledges).
namespace pic_reg {
inline constexpr std::uint16_t PIC1_CMD = 0x20;
inline constexpr std::uint16_t PIC1_IMR = 0x21;
inline constexpr std::uint16_t PIC2_CMD = 0xA0;
inline constexpr std::uint8_t EOI = 0x20; // non-specific end of interrupt
} // namespace pic_reg

// txstate bits.
inline constexpr std::uint8_t TX_IDLE = 0x01;    // the next queued byte must be started by commtx
inline constexpr std::uint8_t TX_RUNNING = 0x02; // THR-empty interrupt on, transmission running

// Size of each port's private interrupt stack.
inline constexpr std::uint16_t VQ_ISRSTACK = 514;

// The control block of an open port, or null with _vq_error 2. Port n selects slot (n-1) mod
// 16 and only the slots of ports 1 to 4 are ever filled; a number outside 1 to 4 always finds
// an empty slot (17 is not another name for COM1).
inline PORTBLK* _vq_port(int port) {
    PORTBLK* p = port >= 1 && port <= 4 ? ports[port - 1] : nullptr;
    if (p == nullptr) _vq_error = VQ_ENOTOPEN;
    return p;
}

// The kernel's entry point for the port in slot 0 to 3 (COM1 to COM4).
inline constexpr interrupt_handler _vq_entries[4] = {_comm_int1, _comm_int2, _comm_int3,
                                                     _comm_int4};

// Whether two ports' UARTs drive the same interrupt line (same vector and controller bit).
inline bool _vq_same_line(const PORTBLK* a, const PORTBLK* b) {
    return a->vector == b->vector && a->irqmask == b->irqmask;
}

// Reads the line status register. The read clears the error and break bits of the byte now at
// the head of the receiver, so what it shows is kept: the errors in lsrerr for that byte, a
// break in brk. Every LSR read of the driver goes through here; interrupts disabled.
inline std::uint8_t _vq_read_lsr(PORTBLK* p) {
    const std::uint8_t lsr = inportb(static_cast<std::uint16_t>(p->base + uart_reg::LSR));
    p->lsrerr = static_cast<std::uint8_t>(p->lsrerr | (lsr & uart_bit::LSR_ERRORS));
    if (lsr & uart_bit::LSR_BI) p->brk = 1;
    return lsr;
}

// Identifies the UART at `base`: a VQ_UART_* type code, or 0 when nothing answers like one.
std::uint8_t probe_uart(std::uint16_t base);

// Lets what the port has queued leave before the port is closed or its FIFO switched off (both
// would discard it): waits, serving interrupts, until the transmit ring, the UART's FIFO and its
// shift register are empty. Bounded: it gives up when no byte has left for VQ_DRAIN_STALL
// ticks (output held by flow control, a line that takes nothing) or after VQ_DRAIN_LIMIT ticks
// in all (a long ring on a slow line); what is left then is discarded.
void _vq_drain(PORTBLK* p);
inline constexpr std::int32_t VQ_DRAIN_STALL = 18; // about 1 s
inline constexpr std::int32_t VQ_DRAIN_LIMIT = 91; // about 5 s

// The reader's side of flow control: once fewer than rxlow bytes wait, send XON to a remote the
// kernel stopped with XOFF, and raise the lines the kernel dropped. Does nothing in the plain
// configuration.
void _vq_release(PORTBLK* p);

// Takes the byte at rxtail of a ring that is not empty (its status byte into *status when
// non-null), moves both tails on with the wrap, and runs the release step.
inline std::uint8_t _vq_take(PORTBLK* p, std::uint8_t* status) {
    const std::uint8_t byte = *p->rxtail;
    if (status != nullptr) *status = *p->sttail;
    disable();
    --p->rxcnt;
    enable();
    ++p->rxtail;
    ++p->sttail;
    if (p->rxtail == p->rxend) {
        p->rxtail = p->rxbuf;
        p->sttail = p->stbuf;
    }
    _vq_release(p);
    _vq_error = VQ_OK;
    return byte;
}
