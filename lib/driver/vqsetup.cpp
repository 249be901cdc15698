// vqsetup.cpp - the port table, UART detection, opening, line set-up and closing.

#include "dos.h"
#include "vqdrv.h"

#include <cstdint>

std::int16_t _vq_error = 0;

PORTBLK* ports[16] = {};

namespace {

constexpr PORTINT portint_initial[8] = {
    {0x3F8, 0x10, 0x0C},  {0x2F8, 0x08, 0x0B},  {0x3E8, 0x10, 0x0C},  {0x2E8, 0x08, 0x0B},
    {0x4220, 0x08, 0x0B}, {0x4228, 0x08, 0x0B}, {0x5220, 0x08, 0x0B}, {0x5228, 0x08, 0x0B},
};

bool machine_checked = false;
bool closeall_registered = false;

// The BIOS model byte 0xFC with submodel 3 or above is the machine family whose third and
// fourth serial ports sit at 0x3220/0x3228 on IRQ 3.
void check_machine() {
    machine_checked = true;
    if (peekb(0xF000, 0xFFFE) != 0xFC) return;
    // The carry flag of the service is not consulted: the table itself decides.
    const farptr table = bios_sysconf(nullptr);
    if (peekb(table.seg, static_cast<std::uint16_t>(table.off + 2)) != 0xFC) return;
    if (peekb(table.seg, static_cast<std::uint16_t>(table.off + 3)) < 3) return;
    portint[2] = {0x3220, 0x08, 0x0B};
    portint[3] = {0x3228, 0x08, 0x0B};
}

void free_block(PORTBLK* p) {
    dos_free(p->isrstack);
    dos_free(p->rxbuf);
    dos_free(p->stbuf);
    dos_free(p->txbuf);
    dos_free(p);
}

// Another open port on the same interrupt line (same vector and controller bit), or null.
PORTBLK* sharing_port(const PORTBLK* p) {
    for (int slot = 0; slot < 4; ++slot) {
        PORTBLK* q = ports[slot];
        if (q != nullptr && q != p && _vq_same_line(q, p)) return q;
    }
    return nullptr;
}

// Takes port `slot`'s entry point out of its vector's chain. When a port opened later on the
// same line chained to it, that port inherits its previous handler instead, so closing ports
// in any order (_vq_closeall goes 1 to 4) restores the vector and never leaves an entry point
// with an empty slot reachable.
void unhook_vector(int slot, PORTBLK* p) {
    const interrupt_handler mine = _vq_entries[slot];
    if (getvect(p->vector) != mine) {
        for (int other = 0; other < 4; ++other) {
            PORTBLK* q = ports[other];
            if (q != nullptr && q != p && q->vector == p->vector && q->oldvect == mine) {
                q->oldvect = p->oldvect;
                return;
            }
        }
    }
    setvect(p->vector, p->oldvect);
}

// The divisor latch value that runs the port's UART at `baud`: its clock (the rate at divisor
// 1, 115200 on a PC, more on cards with faster crystals) over the rate, as a whole number. 0 for
// a rate the clock cannot reach (above it, which would be divisor 0, or below clock / 65535,
// which the 16-bit latch cannot hold: 1 bit/s would run at 115200 / 49664), and for a rate of
// 0 or below, which is no rate at all.
std::uint16_t divisor_for(const PORTBLK* p, std::int32_t baud) {
    if (baud <= 0) return 0;
    const std::uint32_t baud_base = uart_baud_base(p->base);
    if (static_cast<std::uint32_t>(baud) > baud_base) return 0;
    const std::uint32_t divisor = baud_base / static_cast<std::uint32_t>(baud);
    return divisor > 0xFFFF ? 0 : static_cast<std::uint16_t>(divisor);
}

} // namespace

PORTINT portint[8] = {
    {0x3F8, 0x10, 0x0C},  {0x2F8, 0x08, 0x0B},  {0x3E8, 0x10, 0x0C},  {0x2E8, 0x08, 0x0B},
    {0x4220, 0x08, 0x0B}, {0x4228, 0x08, 0x0B}, {0x5220, 0x08, 0x0B}, {0x5228, 0x08, 0x0B},
};

// Identifies the UART at `base`: 0x10 8250A/16450, 0x20 8250 (no scratch register), 0x40 16550
// (FIFO unusable), 0x80 16550A, 0 nothing recognisable.
std::uint8_t probe_uart(std::uint16_t base) {
    using namespace uart_reg;
    // Reserved bits set in IER, IIR or MCR: no UART (an empty bus reads 0xFF).
    if (inportb(static_cast<std::uint16_t>(base + IER)) & 0xF0) return 0;
    if (inportb(static_cast<std::uint16_t>(base + IIR)) & 0x30) return 0;
    if (inportb(static_cast<std::uint16_t>(base + MCR)) & 0xE0) return 0;
    const std::uint8_t ier = inportb(static_cast<std::uint16_t>(base + IER));
    outportb(static_cast<std::uint16_t>(base + IER), 0x00);
    const std::uint8_t readback = inportb(static_cast<std::uint16_t>(base + IER));
    outportb(static_cast<std::uint16_t>(base + IER), ier);
    if (readback != 0x00) return 0;
    outportb(static_cast<std::uint16_t>(base + SCR), 0xAA);
    if (inportb(static_cast<std::uint16_t>(base + SCR)) != 0xAA) return VQ_UART_8250;
    const std::uint8_t old_iir = inportb(static_cast<std::uint16_t>(base + IIR));
    outportb(static_cast<std::uint16_t>(base + FCR), 0xC1);
    const std::uint8_t new_iir = inportb(static_cast<std::uint16_t>(base + IIR));
    if ((old_iir & uart_bit::IIR_FIFO) != uart_bit::IIR_FIFO) {
        // The FIFO was off before the probe: leave it off.
        outportb(static_cast<std::uint16_t>(base + FCR), 0x01);
        outportb(static_cast<std::uint16_t>(base + FCR), 0x00);
    }
    switch (new_iir & uart_bit::IIR_FIFO) {
    case 0x00:
        return VQ_UART_16450;
    case 0x80:
        return VQ_UART_16550;
    case 0xC0:
        return VQ_UART_16550A;
    default:
        return 0;
    }
}

int vq_open(int port, std::int32_t baud, std::uint8_t parity, std::uint8_t databits,
            std::uint8_t stopbits, std::uint16_t rxsize, std::uint16_t txsize, int modemctl) {
    _vq_error = VQ_EBADARG;
    if (!machine_checked) check_machine();
    if (port < 1 || port > 4 || rxsize < 128 || txsize < 64) return -1;
    // The kernel and vq_put compare sizes and counts as signed 16-bit values: a larger ring
    // would count as full from the start and never take a byte.
    if (rxsize > 32767 || txsize > 32767) return -1;
    const int slot = port - 1;
    // A second open of an open port is refused: opening again would save the kernel's own
    // entry point as the previous handler, and the port keeps working as it is.
    if (ports[slot] != nullptr) return -1;

    const std::uint32_t needed = 2u * rxsize + txsize + 615u;
    if (dos_coreleft() < needed) {
        _vq_error = VQ_ENOMEM;
        return -1;
    }
    auto* p = static_cast<PORTBLK*>(dos_malloc(sizeof(PORTBLK)));
    if (p == nullptr) {
        _vq_error = VQ_ENOMEM;
        return -1;
    }
    *p = PORTBLK{};
    p->base = portint[slot].base;
    p->vector = portint[slot].vector;
    p->irqmask = portint[slot].mask;
    p->uart = 0;
    const std::uint8_t type = probe_uart(p->base);
    if (type == 0) {
        dos_free(p);
        return -1; // _vq_error is still 100
    }
    // The 8250 is not re-armed at the end of an interrupt (bit 0).
    p->uart = type == VQ_UART_8250 ? static_cast<std::uint8_t>(VQ_UART_8250 | 0x01) : type;

    p->rxsize = rxsize;
    p->rxhigh = static_cast<std::uint16_t>(static_cast<std::uint32_t>(rxsize) * 2u / 3u);
    p->rxlow = static_cast<std::uint16_t>(rxsize / 2u);
    p->rxbuf = static_cast<std::uint8_t*>(dos_malloc(rxsize));
    p->stbuf = static_cast<std::uint8_t*>(dos_malloc(rxsize));
    p->txsize = txsize;
    p->txbuf = static_cast<std::uint8_t*>(dos_malloc(txsize));
    p->isrstack = static_cast<std::uint8_t*>(dos_malloc(VQ_ISRSTACK));
    if (p->rxbuf == nullptr || p->stbuf == nullptr || p->txbuf == nullptr ||
        p->isrstack == nullptr) {
        free_block(p);
        _vq_error = VQ_ENOMEM;
        return -1;
    }
    // A C++ handler cannot switch stacks: the kernel runs on the host stack. The private stack
    // is still allocated with the port, and isrss:isrsp name its top as an offset into it.
    p->isrss = 0;
    p->isrsp = VQ_ISRSTACK;

    p->mcr =
        modemctl != 0
            ? static_cast<std::uint8_t>(uart_bit::MCR_OUT2 | uart_bit::MCR_RTS | uart_bit::MCR_DTR)
            : uart_bit::MCR_OUT2;
    p->xonxoff = p->gotxoff = p->sentxoff = 0;
    p->hwflow = p->hwdrop = p->hwmsrval = p->hwmsrmask = p->hwstopped = 0;
    p->xoffch = 0x13;
    p->xonch = 0x11;

    p->rxhead = p->rxtail = p->rxbuf;
    p->rxend = p->rxbuf + rxsize;
    p->sthead = p->sttail = p->stbuf;
    p->stend = p->stbuf + rxsize;
    p->txhead = p->txtail = p->txbuf;
    p->txend = p->txbuf + txsize;
    p->rxcnt = 0;
    p->txcnt = 0;
    // The slot is filled before the vector points to the kernel: an interrupt from another
    // device on a shared line always finds the block.
    ports[slot] = p;

    p->oldvect = getvect(p->vector);
    setvect(p->vector, _vq_entries[slot]);

    if (vq_setup(port, baud, parity, databits, stopbits) != 0) {
        const std::int16_t error = _vq_error;
        setvect(p->vector, p->oldvect);
        ports[slot] = nullptr;
        free_block(p);
        _vq_error = error;
        return -1;
    }

    // Clear whatever the UART held from before the open.
    const std::uint16_t base = p->base;
    (void)inportb(static_cast<std::uint16_t>(base + uart_reg::LSR));
    p->msr = inportb(static_cast<std::uint16_t>(base + uart_reg::MSR));
    (void)inportb(static_cast<std::uint16_t>(base + uart_reg::RBR));
    (void)inportb(static_cast<std::uint16_t>(base + uart_reg::IIR));

    disable();
    // Anything received during the set-up is discarded.
    p->rxcnt = 0;
    p->rxhead = p->rxbuf;
    p->rxtail = p->rxbuf;
    p->txcnt = 0;
    p->txhead = p->txbuf;
    p->txtail = p->txbuf;
    p->sthead = p->stbuf;
    p->sttail = p->stbuf;
    p->lsrerr = 0;
    p->brk = 0;
    // Just opened: THR-empty interrupt on, nothing queued. The interrupt that vq_setup's
    // IER write raised has already been served (and turned itself off), so IER is written
    // again: the state promises a THR-empty interrupt, and sender relies on it to set the
    // idle bit again after an XON or XOFF sent out of turn.
    p->txstate = TX_IDLE | TX_RUNNING;
    outportb(static_cast<std::uint16_t>(base + uart_reg::IER), uart_bit::IER_ALL);
    enable();

    if (!closeall_registered) {
        dos_atexit(_vq_closeall);
        closeall_registered = true;
    }
    _vq_error = VQ_OK;
    return port;
}

int vq_setup(int port, std::int32_t baud, std::uint8_t parity, std::uint8_t databits,
             std::uint8_t stopbits) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_EBADARG;
    const std::uint16_t divisor = divisor_for(p, baud);
    if (divisor == 0) return -1;
    if (parity != VQ_PARITY_NONE && parity != VQ_PARITY_ODD && parity != VQ_PARITY_EVEN &&
        parity != VQ_PARITY_MARK && parity != VQ_PARITY_SPACE) {
        _vq_error = VQ_EPARITY;
        return -1;
    }
    if (databits > 3) {
        _vq_error = VQ_EDATABITS;
        return -1;
    }
    if (stopbits != VQ_STOP1 && stopbits != VQ_STOP2) {
        _vq_error = VQ_ESTOPBITS;
        return -1;
    }
    const auto line = static_cast<std::uint8_t>(parity | databits | stopbits);
    const auto mask = static_cast<std::uint8_t>(p->irqmask & 0xFF);
    const std::uint16_t base = p->base;
    using namespace uart_reg;

    disable();
    outportb(pic_reg::PIC1_IMR, static_cast<std::uint8_t>(inportb(pic_reg::PIC1_IMR) | mask));
    outportb(static_cast<std::uint16_t>(base + IER), 0x00);
    outportb(static_cast<std::uint16_t>(base + IER), 0x00);
    outportb(static_cast<std::uint16_t>(base + LCR), uart_bit::LCR_DLAB);
    outportb(static_cast<std::uint16_t>(base + DLL), static_cast<std::uint8_t>(divisor & 0xFF));
    outportb(static_cast<std::uint16_t>(base + DLM), static_cast<std::uint8_t>(divisor >> 8));
    outportb(static_cast<std::uint16_t>(base + LCR), line);
    outportb(static_cast<std::uint16_t>(base + MCR), p->mcr);
    outportb(static_cast<std::uint16_t>(base + IER), uart_bit::IER_ALL);
    outportb(static_cast<std::uint16_t>(base + IER), uart_bit::IER_ALL);
    const std::uint8_t imr = inportb(pic_reg::PIC1_IMR);
    p->picsaved = imr;
    outportb(pic_reg::PIC1_IMR, static_cast<std::uint8_t>(imr & ~mask));
    enable();
    _vq_error = VQ_OK;
    return 0;
}

std::int32_t vq_baudrate(int port, std::int32_t baud) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    const std::uint16_t divisor = divisor_for(p, baud);
    if (divisor == 0) {
        _vq_error = VQ_EBADARG;
        return -1;
    }
    _vq_error = VQ_OK;
    return static_cast<std::int32_t>(uart_baud_base(p->base) / divisor);
}

void _vq_drain(PORTBLK* p) {
    TIMER limit, stall;
    newtimer(&limit, VQ_DRAIN_LIMIT);
    newtimer(&stall, VQ_DRAIN_STALL);
    std::int16_t left = p->txcnt;
    for (;;) {
        disable();
        const std::int16_t count = p->txcnt;
        // Reading LSR clears its error bits: they are kept for the next byte the kernel
        // stores, as its own FIFO drain does.
        const std::uint8_t lsr = inportb(static_cast<std::uint16_t>(p->base + uart_reg::LSR));
        p->lsrerr = static_cast<std::uint8_t>(p->lsrerr | (lsr & uart_bit::LSR_ERRORS));
        if (lsr & uart_bit::LSR_BI) p->brk = 1;
        enable();
        if (count == 0 && (lsr & uart_bit::LSR_TEMT) != 0) return;
        if (count != left) {
            left = count;
            newtimer(&stall, VQ_DRAIN_STALL);
        }
        if (check_timer(stall) || check_timer(limit)) return;
        idle();
    }
}

int vq_close(int port, int hangup) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    const int slot = port - 1;
    // The last bytes a program sent (a ZMODEM "OO", a final ACK) still reach the line; only
    // what the line does not take within the drain's bound is discarded.
    _vq_drain(p);
    disable();
    outportb(static_cast<std::uint16_t>(p->base + uart_reg::MCR),
             hangup != 0
                 ? std::uint8_t{0x00}
                 : static_cast<std::uint8_t>(p->mcr & (uart_bit::MCR_DTR | uart_bit::MCR_RTS)));
    // The line is masked again unless another open port still uses it.
    p->picsaved = static_cast<std::uint16_t>(p->picsaved & p->irqmask);
    if (sharing_port(p) == nullptr) {
        outportb(pic_reg::PIC1_IMR,
                 static_cast<std::uint8_t>(inportb(pic_reg::PIC1_IMR) | (p->picsaved & 0xFF)));
    }
    unhook_vector(slot, p);
    enable();
    ports[slot] = nullptr;
    free_block(p);
    _vq_error = VQ_OK;
    return 0;
}

void _vq_closeall() {
    _vq_error = VQ_OK;
    for (int port = 1; port <= 4; ++port) {
        if (ports[port - 1] != nullptr) vq_close(port, 1);
    }
}

int vq_portchg(int port, std::uint16_t base, std::uint8_t mask, std::uint16_t vector) {
    _vq_error = VQ_OK;
    if (!machine_checked) check_machine();
    if (port < 1 || port > 8) {
        _vq_error = VQ_EBADARG;
        return -1;
    }
    PORTINT& entry = portint[port - 1];
    if (base != 0) entry.base = base;
    if (mask != 0) entry.mask = mask;
    if (vector != 0) entry.vector = static_cast<std::uint8_t>(vector & 0xFF);
    return 0;
}

void _vq_reset_for_tests() {
    for (auto& slot : ports) slot = nullptr;
    for (int i = 0; i < 8; ++i) portint[i] = portint_initial[i];
    machine_checked = false;
    closeall_registered = false;
    _vq_error = VQ_OK;
}
