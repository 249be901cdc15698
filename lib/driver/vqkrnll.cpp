// vqkrnll.cpp - the interrupt kernel: receive and status rings, the interrupt-driven
// transmitter, line and modem status, and (VQ_FLOWCONTROL) flow control in both directions.
//
// Everything here runs with interrupts disabled: from the vector with the flag clear, or from
// the foreground inside disable()..enable(). Nothing here allocates or calls outside the driver.

#include "vqdrv.h"

#include <cstdint>

namespace {

inline std::uint16_t reg(const PORTBLK* p, std::uint16_t offset) {
    return static_cast<std::uint16_t>(p->base + offset);
}

// Receive step: stores the byte at RBR (and, with the FIFOs on, every further byte the FIFO
// holds) in the receive ring with its line-status bits in the status ring.
void receive(PORTBLK* p, std::uint8_t iir) {
    for (;;) {
        p->lastch = inportb(reg(p, uart_reg::RBR));
        const auto byte = static_cast<std::uint8_t>(p->lastch);
        // lsrerr holds this byte's status now; LSR reads from here on (the wait for THR empty
        // of an XOFF sent below) describe the bytes behind it.
        const std::uint8_t status = p->lsrerr;
        p->lsrerr = 0;
        bool store = true;
#if VQ_FLOWCONTROL
        if (p->xonxoff == 1) {
            const auto low7 = static_cast<std::uint8_t>(byte & 0x7F);
            if (low7 == p->xoffch) {
                p->gotxoff = 1; // output held; the character itself is consumed
                store = false;
            } else if (low7 == p->xonch) {
                p->gotxoff = 0;
                if (p->txcnt > 0) commtx(p);
                store = false;
            } else if (p->rxcnt >= static_cast<std::int16_t>(p->rxhigh) && p->sentxoff == 0) {
                p->sentxoff = 1;
                sender(p, p->xoffch);
            }
        } else if ((p->hwflow & vq_uart::MCR_MODEM_LINES) != 0) {
            // Repeated for every byte above the mark: the lines stay down until released.
            if (static_cast<std::uint16_t>(p->rxcnt) >= p->rxhigh) {
                p->mcr = static_cast<std::uint8_t>(p->mcr & ~p->hwdrop);
                p->hwstopped = 1;
                outportb(reg(p, uart_reg::MCR), p->mcr);
            }
        }
#endif
        if (!store) {
            // A flow character: its status goes on to the next byte stored.
            p->lsrerr = static_cast<std::uint8_t>(p->lsrerr | status);
        } else if (static_cast<std::int16_t>(p->rxsize) <= p->rxcnt) {
            // Ring full: the byte is lost without a record (its status goes on to the next byte
            // stored) and the FIFO drain is skipped; the dispatcher's IIR loop brings the kernel
            // back for the rest.
            p->lsrerr = static_cast<std::uint8_t>(p->lsrerr | status);
            return;
        } else {
            *p->rxhead = byte;
            ++p->rxcnt;
            *p->sthead = static_cast<std::uint8_t>(status & vq_uart::LSR_BYTE_ERRORS);
            ++p->rxhead;
            ++p->sthead;
            if (p->rxhead == p->rxend) {
                p->rxhead = p->rxbuf;
                p->sthead = p->stbuf;
            }
        }
        if ((iir & uart_bits::IIR_FIFO_MASK) == 0) return;
        // FIFO drain: LSR now describes the byte at the top of the FIFO. Reading it also
        // clears that byte's line-status interrupt, so what it shows is recorded here.
        if ((_vq_read_lsr(p) & uart_bits::LSR_DR) == 0) return;
    }
}

// Serves every pending condition of the port's UART, until its IIR shows nothing pending.
// Returns false, having done nothing at all, when the UART had nothing pending.
bool dispatch(PORTBLK* p) {
    std::uint8_t iir = inportb(reg(p, uart_reg::IIR));
    if (iir & uart_bits::IIR_NO_INT) return false;
    do {
        switch (iir & vq_uart::IIR_CAUSE) {
        case uart_bits::IIR_MSI:
            p->msr = inportb(reg(p, uart_reg::MSR));
            // A change of CTS or DSR may release a held transmission.
            if (p->txcnt > 0) commtx(p);
            break;
        case uart_bits::IIR_THRI:
            p->txstate |= TX_IDLE;
            if (p->txcnt > 0) commtx(p);
            // Ring empty, or output held (commtx sent nothing): the THR-empty interrupt goes
            // off. Left on while held, the re-arm below would raise it again at once, for as
            // long as the hold lasts; the release calls commtx, which turns it back on.
            if (p->txstate & TX_IDLE) {
                outportb(reg(p, uart_reg::IER), vq_uart::IER_NO_THRE);
                p->txstate = static_cast<std::uint8_t>(p->txstate & ~TX_RUNNING);
            }
            break;
        case uart_bits::IIR_RDI:
            receive(p, iir);
            break;
        case uart_bits::IIR_RLSI:
            // Added to what an earlier read (sender's wait, say) kept for the same byte.
            (void)_vq_read_lsr(p);
            break;
        default:
            break;
        }
        iir = inportb(reg(p, uart_reg::IIR));
    } while ((iir & uart_bits::IIR_NO_INT) == 0);
    return true;
}

// The open ports on one interrupt line, in slot order.
struct IrqLine {
    PORTBLK* port[4];
    int slot[4];
    int count;
    bool passes_on; // port 3 or 4 is on it: every interrupt goes on to the previous handler
};

void line_of(const PORTBLK* p, IrqLine& line) {
    line.count = 0;
    line.passes_on = false;
    for (int slot = 0; slot < 4; ++slot) {
        PORTBLK* q = ports[slot];
        if (q == nullptr || !_vq_same_line(q, p)) continue;
        line.port[line.count] = q;
        line.slot[line.count] = slot;
        ++line.count;
        line.passes_on = line.passes_on || slot >= 2;
    }
}

// Serves the ports of a line and acknowledges the interrupt once. The 8259 takes a request on
// a rising edge of the line, the wired-OR of the UARTs' outputs: one port left pending holds it
// high, and no later condition at any port of the line would make an edge again. So the ports
// are served in turn until one round finds none pending; then, after the acknowledgement,
// every UART's output is switched off (IER 0) before any is switched on again (IER as it was):
// the line goes low, and whatever became pending meanwhile raises it again, a fresh edge.
// Returns false, having done nothing, when no port had anything pending.
bool serve(const IrqLine& line) {
    bool served = false;
    for (;;) {
        bool any = false;
        for (int i = 0; i < line.count; ++i) any = dispatch(line.port[i]) || any;
        served = served || any;
        // A port alone on its line: its own loop ran until its IIR showed nothing pending.
        if (!any || line.count == 1) break;
    }
    if (!served) return false;
    // The slave is acknowledged too, for a port whose vector was moved to a slave line. For a
    // master line its EOI ends nothing: IRQ 3 to 7 are not delivered while IRQ 2 (the slave's
    // output) is in service.
    if ((line.port[0]->irqmask & 0xFF) != 0) outportb(pic_reg::PIC2_CMD, pic_reg::EOI);
    outportb(pic_reg::PIC1_CMD, pic_reg::EOI);
    std::uint8_t ier[4];
    for (int i = 0; i < line.count; ++i) {
        const PORTBLK* q = line.port[i];
        ier[i] = 0;
        if ((q->uart & UART_NO_REARM) != 0) continue;
        ier[i] = inportb(reg(q, uart_reg::IER));
        outportb(reg(q, uart_reg::IER), 0x00);
    }
    for (int i = 0; i < line.count; ++i) {
        const PORTBLK* q = line.port[i];
        if ((q->uart & UART_NO_REARM) == 0) outportb(reg(q, uart_reg::IER), ier[i]);
    }
    return true;
}

// The common entry: serves every open port on the line. The handler runs on the host stack
// (see new_block in vqsetup.cpp). An interrupt that finds no port of the line pending came from
// another device on it and goes on to the previous handler; a line with port 3 or 4 on it passes
// every interrupt on, as those share their line by design. The previous handler is the one the
// first of the line's ports found in the vector: the kernel's own entry points further down the
// chain have been served with the line.
void entry(int slot) {
    PORTBLK* p = ports[slot];
    if (p == nullptr) return;
    IrqLine line;
    line_of(p, line);
    if (serve(line) && !line.passes_on) return;
    interrupt_handler previous = p->oldvect;
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < line.count; ++i) {
            if (previous != _vq_entries[line.slot[i]]) continue;
            previous = line.port[i]->oldvect;
            again = true;
        }
    }
    if (previous != nullptr) _chn_int(previous);
}

} // namespace

void _comm_int1() {
    entry(0);
}
void _comm_int2() {
    entry(1);
}
void _comm_int3() {
    entry(2);
}
void _comm_int4() {
    entry(3);
}

void _chn_int(interrupt_handler previous) {
    chain_intr(previous);
}

void commtx(PORTBLK* p) {
#if VQ_FLOWCONTROL
    // A watched modem input not in its required state, or a received XOFF, holds the output.
    if (((p->msr ^ p->hwmsrval) & p->hwmsrmask) != 0) return;
    if (p->xonxoff == 1 && p->gotxoff == 1) return;
#endif
    outportb(reg(p, uart_reg::IER), vq_uart::IER_ALL);
    p->txstate |= TX_RUNNING;
    sender(p, *p->txtail);
    --p->txcnt;
    ++p->txtail;
    if (p->txtail == p->txend) p->txtail = p->txbuf;
}

void sender(PORTBLK* p, std::uint8_t byte) {
    if (p->txstate & TX_RUNNING) p->txstate = static_cast<std::uint8_t>(p->txstate & ~TX_IDLE);
    // At most one character time on a working UART; time moves in idle() even with the
    // interrupt flag clear. The reads keep the status of the byte being received.
    while ((_vq_read_lsr(p) & uart_bits::LSR_THRE) == 0) idle();
    outportb(reg(p, uart_reg::THR), byte);
}

void sendbyte(PORTBLK* p, std::uint8_t byte) {
    sender(p, byte);
}
