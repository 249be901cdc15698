// vqsetup.cpp - the port table, UART detection, opening, line set-up and closing.

#include "dos.h"
#include "vqdrv.h"

#include <array>
#include <cstdint>

std::int16_t _vq_error = 0;

PORTBLK* ports[16] = {};

namespace {

// The 8259 mask bit and vector of the serial interrupt lines.
constexpr std::uint8_t IRQ3_MASK = 0x08, IRQ3_VECTOR = 0x0B;
constexpr std::uint8_t IRQ4_MASK = 0x10, IRQ4_VECTOR = 0x0C;

constexpr std::array<PORTINT, 8> portint_initial{{
    {0x3F8, IRQ4_MASK, IRQ4_VECTOR},
    {0x2F8, IRQ3_MASK, IRQ3_VECTOR},
    {0x3E8, IRQ4_MASK, IRQ4_VECTOR},
    {0x2E8, IRQ3_MASK, IRQ3_VECTOR},
    {0x4220, IRQ3_MASK, IRQ3_VECTOR},
    {0x4228, IRQ3_MASK, IRQ3_VECTOR},
    {0x5220, IRQ3_MASK, IRQ3_VECTOR},
    {0x5228, IRQ3_MASK, IRQ3_VECTOR},
}};

// The BIOS model byte in ROM; the model and submodel bytes of the system-configuration table.
constexpr std::uint16_t BIOS_ROM_SEG = 0xF000, BIOS_MODEL_OFF = 0xFFFE;
constexpr std::uint16_t SYSCONF_MODEL_OFF = 2, SYSCONF_SUBMODEL_OFF = 3;
constexpr std::uint8_t MODEL_FC = 0xFC;
constexpr std::uint8_t SUBMODEL_MOVED_COM34 = 3; // and above

// The control block as DOS-era code sized it (four-byte pointers): the memory check of vq_open
// counts it so, whatever this build's PORTBLK takes.
constexpr std::uint32_t PORTBLK_DOS_BYTES = 101;

// The flow characters a port starts with: DC3 and DC1.
constexpr std::uint8_t XOFF_INITIAL = 0x13, XON_INITIAL = 0x11;

bool machine_checked = false;
bool closeall_registered = false;

// The BIOS model byte 0xFC with submodel 3 or above is the machine family whose third and
// fourth serial ports sit at 0x3220/0x3228 on IRQ 3.
void check_machine() {
    machine_checked = true;
    if (peekb(BIOS_ROM_SEG, BIOS_MODEL_OFF) != MODEL_FC) return;
    // The carry flag of the service is not consulted: the table itself decides.
    const farptr table = bios_sysconf(nullptr);
    if (peekb(table.seg, static_cast<std::uint16_t>(table.off + SYSCONF_MODEL_OFF)) != MODEL_FC)
        return;
    if (peekb(table.seg, static_cast<std::uint16_t>(table.off + SYSCONF_SUBMODEL_OFF)) <
        SUBMODEL_MOVED_COM34)
        return;
    portint[2] = {0x3220, IRQ3_MASK, IRQ3_VECTOR};
    portint[3] = {0x3228, IRQ3_MASK, IRQ3_VECTOR};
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

std::array<PORTINT, 8> portint = portint_initial;

// Identifies the UART at `base`: 0x10 8250A/16450, 0x20 8250 (no scratch register), 0x40 16550
// (FIFO unusable), 0x80 16550A, 0 nothing recognisable.
std::uint8_t probe_uart(std::uint16_t base) {
    using namespace uart_reg;
    using namespace uart_bits;
    constexpr std::uint8_t SCR_PATTERN = 0xAA; // read back only where a scratch register is
    // Reserved bits set in IER, IIR or MCR: no UART (an empty bus reads 0xFF).
    if (inportb(static_cast<std::uint16_t>(base + IER)) & IER_RESERVED) return 0;
    if (inportb(static_cast<std::uint16_t>(base + IIR)) & IIR_RESERVED) return 0;
    if (inportb(static_cast<std::uint16_t>(base + MCR)) & MCR_RESERVED) return 0;
    const std::uint8_t ier = inportb(static_cast<std::uint16_t>(base + IER));
    outportb(static_cast<std::uint16_t>(base + IER), 0x00);
    const std::uint8_t readback = inportb(static_cast<std::uint16_t>(base + IER));
    outportb(static_cast<std::uint16_t>(base + IER), ier);
    if (readback != 0x00) return 0;
    outportb(static_cast<std::uint16_t>(base + SCR), SCR_PATTERN);
    if (inportb(static_cast<std::uint16_t>(base + SCR)) != SCR_PATTERN) return VQ_UART_8250;
    const std::uint8_t old_iir = inportb(static_cast<std::uint16_t>(base + IIR));
    outportb(static_cast<std::uint16_t>(base + FCR), vq_uart::FCR_ON_TRIGGER_14);
    const std::uint8_t new_iir = inportb(static_cast<std::uint16_t>(base + IIR));
    if ((old_iir & IIR_FIFO_MASK) != IIR_FIFO_16550A) {
        // The FIFO was off before the probe: leave it off.
        outportb(static_cast<std::uint16_t>(base + FCR), FCR_ENABLE_FIFO);
        outportb(static_cast<std::uint16_t>(base + FCR), 0x00);
    }
    switch (new_iir & IIR_FIFO_MASK) {
    case 0x00:
        return VQ_UART_16450;
    case IIR_FIFO_16550:
        return VQ_UART_16550;
    case IIR_FIFO_16550A:
        return VQ_UART_16550A;
    default:
        return 0;
    }
}

namespace {

// The checks of vq_open's arguments; a refusal leaves _vq_error at 100.
bool open_arguments_ok(int port, std::uint16_t rxsize, std::uint16_t txsize) {
    if (port < 1 || port > 4 || rxsize < 128 || txsize < 64) return false;
    // The kernel and vq_put compare sizes and counts as signed 16-bit values: a larger ring
    // would count as full from the start and never take a byte.
    if (rxsize > 32767 || txsize > 32767) return false;
    // A second open of an open port is refused: opening again would save the kernel's own
    // entry point as the previous handler, and the port keeps working as it is.
    return ports[port - 1] == nullptr;
}

// The control block of the port in `slot`, with its rings and interrupt stack and its UART
// identified; null with _vq_error 1 (memory) or 100 (no UART) and nothing left allocated.
PORTBLK* new_block(int slot, std::uint16_t rxsize, std::uint16_t txsize) {
    const std::uint32_t needed = 2u * rxsize + txsize + PORTBLK_DOS_BYTES + VQ_ISRSTACK;
    if (dos_coreleft() < needed) {
        _vq_error = VQ_ENOMEM;
        return nullptr;
    }
    auto* p = static_cast<PORTBLK*>(dos_malloc(sizeof(PORTBLK)));
    if (p == nullptr) {
        _vq_error = VQ_ENOMEM;
        return nullptr;
    }
    *p = PORTBLK{};
    p->base = portint[slot].base;
    p->vector = portint[slot].vector;
    p->irqmask = portint[slot].mask;
    p->uart = 0;
    const std::uint8_t type = probe_uart(p->base);
    if (type == 0) {
        dos_free(p);
        return nullptr; // _vq_error is still 100
    }
    p->uart = type == VQ_UART_8250 ? static_cast<std::uint8_t>(VQ_UART_8250 | UART_NO_REARM) : type;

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
        return nullptr;
    }
    // A C++ handler cannot switch stacks: the kernel runs on the host stack. The private stack
    // is still allocated with the port, and isrss:isrsp name its top as an offset into it.
    p->isrss = 0;
    p->isrsp = VQ_ISRSTACK;
    return p;
}

// A port as it opens: OUT2 (and DTR and RTS with `modemctl`), no flow control, every ring empty.
void init_block(PORTBLK* p, int modemctl) {
    using namespace uart_bits;
    p->mcr =
        modemctl != 0 ? static_cast<std::uint8_t>(MCR_OUT2 | vq_uart::MCR_MODEM_LINES) : MCR_OUT2;
    p->xonxoff = p->gotxoff = p->sentxoff = 0;
    p->hwflow = p->hwdrop = p->hwmsrval = p->hwmsrmask = p->hwstopped = 0;
    p->xoffch = XOFF_INITIAL;
    p->xonch = XON_INITIAL;

    p->rxhead = p->rxtail = p->rxbuf;
    p->rxend = p->rxbuf + p->rxsize;
    p->sthead = p->sttail = p->stbuf;
    p->stend = p->stbuf + p->rxsize;
    p->txhead = p->txtail = p->txbuf;
    p->txend = p->txbuf + p->txsize;
    p->rxcnt = 0;
    p->txcnt = 0;
}

// The set-up done, the port starts clean: what the UART held from before the open is read away,
// whatever arrived during the set-up is discarded, and the transmitter waits for its first byte.
void start_port(PORTBLK* p) {
    const std::uint16_t base = p->base;
    (void)inportb(static_cast<std::uint16_t>(base + uart_reg::LSR));
    p->msr = inportb(static_cast<std::uint16_t>(base + uart_reg::MSR));
    (void)inportb(static_cast<std::uint16_t>(base + uart_reg::RBR));
    (void)inportb(static_cast<std::uint16_t>(base + uart_reg::IIR));

    disable();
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
    outportb(static_cast<std::uint16_t>(base + uart_reg::IER), vq_uart::IER_ALL);
    enable();
}

} // namespace

int vq_open(int port, std::int32_t baud, std::uint8_t parity, std::uint8_t databits,
            std::uint8_t stopbits, std::uint16_t rxsize, std::uint16_t txsize, int modemctl) {
    _vq_error = VQ_EBADARG;
    if (!machine_checked) check_machine();
    if (!open_arguments_ok(port, rxsize, txsize)) return -1;
    const int slot = port - 1;
    PORTBLK* p = new_block(slot, rxsize, txsize);
    if (p == nullptr) return -1;
    init_block(p, modemctl);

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
    start_port(p);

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
    if (databits > VQ_DATA8) {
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
    // Each IER value is written twice, a work-around for 8250 parts on which a single write did
    // not always take; on the others the second write changes nothing.
    outportb(static_cast<std::uint16_t>(base + IER), 0x00);
    outportb(static_cast<std::uint16_t>(base + IER), 0x00);
    outportb(static_cast<std::uint16_t>(base + LCR), uart_bits::LCR_DLAB);
    outportb(static_cast<std::uint16_t>(base + DLL), static_cast<std::uint8_t>(divisor & 0xFF));
    outportb(static_cast<std::uint16_t>(base + DLM), static_cast<std::uint8_t>(divisor >> 8));
    outportb(static_cast<std::uint16_t>(base + LCR), line);
    outportb(static_cast<std::uint16_t>(base + MCR), p->mcr);
    outportb(static_cast<std::uint16_t>(base + IER), vq_uart::IER_ALL);
    outportb(static_cast<std::uint16_t>(base + IER), vq_uart::IER_ALL);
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
        const std::uint8_t lsr = _vq_read_lsr(p);
        enable();
        if (count == 0 && (lsr & uart_bits::LSR_TEMT) != 0) return;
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
             hangup != 0 ? std::uint8_t{0x00}
                         : static_cast<std::uint8_t>(p->mcr & vq_uart::MCR_MODEM_LINES));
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
    portint = portint_initial;
    machine_checked = false;
    closeall_registered = false;
    _vq_error = VQ_OK;
}
