// vqdrv.h - private to the port driver: the UART values it writes (composed from the register
// and bit names of serial_reg.h), the 8259 ports, the slot lookup and the reader's release step
// shared by the units of lib/driver.
#pragma once

#include "serial_reg.h"
#include "vqcomm.h"

#include <cstdint>

// The driver's own UART values, composed from the datasheet bits (serial_reg.h).
namespace vq_uart {
namespace ub = uart_bits;
// IER: received data, THR empty, line and modem status; the same without THR empty.
inline constexpr std::uint8_t IER_ALL = ub::IER_RDI | ub::IER_THRI | ub::IER_RLSI | ub::IER_MSI;
inline constexpr std::uint8_t IER_NO_THRE = IER_ALL & ~ub::IER_THRI;
// IIR bits 2..1, the four causes an 8250 tells apart. Bit 3 (a 16550's character time-out) is
// not looked at, so a time-out is served as received data.
inline constexpr std::uint8_t IIR_CAUSE = 0x06;
// FIFOs on, receive trigger at 14 bytes.
inline constexpr std::uint8_t FCR_ON_TRIGGER_14 = ub::FCR_ENABLE_FIFO | ub::FCR_TRIGGER_14;
// The errors a byte's status-ring entry keeps: overrun, parity, framing. A break goes to brk.
inline constexpr std::uint8_t LSR_BYTE_ERRORS = ub::LSR_OE | ub::LSR_PE | ub::LSR_FE;
// The modem-control outputs that hold a remote (hwflow, hwdrop) and that a close without
// hang-up leaves as they are.
inline constexpr std::uint8_t MCR_MODEM_LINES = ub::MCR_DTR | ub::MCR_RTS;
} // namespace vq_uart

static_assert(VQ_MS_CHANGES == uart_bits::MSR_DELTAS && VQ_MS_CTS == uart_bits::MSR_CTS &&
                  VQ_MS_DSR == uart_bits::MSR_DSR && VQ_MS_RI == uart_bits::MSR_RI &&
                  VQ_MS_DCD == uart_bits::MSR_DCD,
              "vq_mstat reports the modem status register as it is");

// The master 8259 (and the slave's command port, which the kernel also acknowledges).
namespace pic_reg {
inline constexpr std::uint16_t PIC1_CMD = 0x20;
inline constexpr std::uint16_t PIC1_IMR = 0x21;
inline constexpr std::uint16_t PIC2_CMD = 0xA0;
inline constexpr std::uint8_t EOI = 0x20; // non-specific end of interrupt
} // namespace pic_reg

// The `uart` field: the type code (a VQ_UART_* bit) and, in bit 0, that the kernel does not
// re-arm the UART's interrupt output at the end of an interrupt (the 8250).
inline constexpr std::uint8_t UART_TYPE_MASK = 0xF0;
inline constexpr std::uint8_t UART_NO_REARM = 0x01;

// txstate bits.
inline constexpr std::uint8_t TX_IDLE = 0x01;    // the next queued byte must be started by commtx
inline constexpr std::uint8_t TX_RUNNING = 0x02; // THR-empty interrupt on, transmission running

// Size of each port's private interrupt stack.
inline constexpr std::uint16_t VQ_ISRSTACK = 514;

// The control block of an open port, or null with _vq_error 2. Port n is slot n - 1; only ports
// 1 to 4 have slots that are ever filled, and any other number finds none (17 is not another
// name for COM1).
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
    p->lsrerr = static_cast<std::uint8_t>(p->lsrerr | (lsr & vq_uart::LSR_BYTE_ERRORS));
    if (lsr & uart_bits::LSR_BI) p->brk = 1;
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
