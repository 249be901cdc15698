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
        } else if ((p->hwflow & 3) != 0) {
            // Repeated for every byte above the mark: the lines stay down until released.
            if (static_cast<std::uint16_t>(p->rxcnt) >= p->rxhigh) {
                p->mcr = static_cast<std::uint8_t>(p->mcr & ~p->hwdrop);
                p->hwstopped = 1;
                outportb(reg(p, uart_reg::MCR), p->mcr);
            }
        }
#endif
        if (store) {
            if (static_cast<std::int16_t>(p->rxsize) <= p->rxcnt) {
                // Ring full: the byte is lost without a record and the FIFO drain is skipped;
                // the dispatcher's IIR loop brings the kernel back for the rest.
                return;
            }
            *p->rxhead = byte;
            ++p->rxcnt;
            *p->sthead = static_cast<std::uint8_t>(p->lsrerr & uart_bit::LSR_ERRORS);
            p->lsrerr = 0;
            ++p->rxhead;
            ++p->sthead;
            if (p->rxhead == p->rxend) {
                p->rxhead = p->rxbuf;
                p->sthead = p->stbuf;
            }
        }
        if ((iir & uart_bit::IIR_FIFO) == 0) return;
        // FIFO drain: LSR now describes the byte at the top of the FIFO. Reading it also
        // clears that byte's line-status interrupt, so a break seen here is recorded here.
        const std::uint8_t lsr = inportb(reg(p, uart_reg::LSR));
        p->lsrerr = static_cast<std::uint8_t>(p->lsrerr | lsr);
        if (lsr & uart_bit::LSR_BI) p->brk = 1;
        if ((lsr & uart_bit::LSR_DR) == 0) return;
    }
}

// Serves every pending condition of the port's UART and acknowledges the interrupt. Returns
// false, having done nothing at all, when the UART had nothing pending.
bool service(PORTBLK* p) {
    std::uint8_t iir = inportb(reg(p, uart_reg::IIR));
    if (iir & uart_bit::IIR_NO_INT) return false;
    do {
        switch (iir & uart_bit::IIR_ID) {
        case uart_bit::IIR_MSI:
            p->msr = inportb(reg(p, uart_reg::MSR));
            // A change of CTS or DSR may release a held transmission.
            if (p->txcnt > 0) commtx(p);
            break;
        case uart_bit::IIR_THRI:
            p->txstate |= TX_IDLE;
            if (p->txcnt > 0) commtx(p);
            // Ring empty, or output held (commtx sent nothing): the THR-empty interrupt goes
            // off. Left on while held, the re-arm below would raise it again at once, for as
            // long as the hold lasts; the release calls commtx, which turns it back on.
            if (p->txstate & TX_IDLE) {
                outportb(reg(p, uart_reg::IER), uart_bit::IER_NO_THRE);
                p->txstate = static_cast<std::uint8_t>(p->txstate & ~TX_RUNNING);
            }
            break;
        case uart_bit::IIR_RDI:
            receive(p, iir);
            break;
        case uart_bit::IIR_RLSI: {
            const std::uint8_t lsr = inportb(reg(p, uart_reg::LSR));
            if (lsr & uart_bit::LSR_BI) p->brk = 1;
            p->lsrerr = static_cast<std::uint8_t>(lsr & uart_bit::LSR_ERRORS);
            break;
        }
        default:
            break;
        }
        iir = inportb(reg(p, uart_reg::IIR));
    } while ((iir & uart_bit::IIR_NO_INT) == 0);

    if ((p->irqmask & 0xFF) != 0) outportb(pic_reg::PIC2_CMD, pic_reg::EOI);
    outportb(pic_reg::PIC1_CMD, pic_reg::EOI);
    if ((p->uart & 0x01) == 0) {
        // IER 0 and back gives the edge-triggered 8259 a fresh edge for anything that became
        // pending while the kernel ran.
        const std::uint8_t ier = inportb(reg(p, uart_reg::IER));
        outportb(reg(p, uart_reg::IER), 0x00);
        outportb(reg(p, uart_reg::IER), ier);
    }
    return true;
}

// The common entry. The handler runs on the host stack (see vq_open); savess:savesp are kept
// for the record only. An interrupt that finds this port's UART idle came from another device
// on the same line and goes on to the previous handler, at every port; ports 3 and 4 pass every
// interrupt on, as their line is shared with ports 1 and 2 by design.
void entry(int slot, bool always_chain) {
    PORTBLK* p = ports[slot];
    if (p == nullptr) return;
    p->savess = 0;
    p->savesp = 0;
    const bool served = service(p);
    if ((always_chain || !served) && p->oldvect != nullptr) _chn_int(p->oldvect);
}

} // namespace

void _comm_int1() {
    entry(0, false);
}
void _comm_int2() {
    entry(1, false);
}
void _comm_int3() {
    entry(2, true);
}
void _comm_int4() {
    entry(3, true);
}

void _comm_disp(PORTBLK* p) {
    (void)service(p);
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
    outportb(reg(p, uart_reg::IER), uart_bit::IER_ALL);
    p->txstate |= TX_RUNNING;
    sender(p, *p->txtail);
    --p->txcnt;
    ++p->txtail;
    if (p->txtail == p->txend) p->txtail = p->txbuf;
}

void sender(PORTBLK* p, std::uint8_t byte) {
    if (p->txstate & TX_RUNNING) p->txstate = static_cast<std::uint8_t>(p->txstate & ~TX_IDLE);
    // At most one character time on a working UART; time moves in idle() even with the
    // interrupt flag clear.
    while ((inportb(reg(p, uart_reg::LSR)) & uart_bit::LSR_THRE) == 0) idle();
    outportb(reg(p, uart_reg::THR), byte);
}

void sendbyte(PORTBLK* p, std::uint8_t byte) {
    sender(p, byte);
}
