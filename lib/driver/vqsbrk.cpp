// vqsbrk.cpp - sending a line break and reporting a received one.

#include "vqdrv.h"

#include <cstdint>

namespace {

void wait_lsr(PORTBLK* p, std::uint8_t bit) {
    // No time limit: the flag clear keeps the kernel out, idle() still moves the UART on. The
    // reads keep the status of bytes arriving meanwhile for the kernel.
    while ((_vq_read_lsr(p) & bit) == 0) idle();
}

} // namespace

int vq_sbrk(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    const auto lcr_port = static_cast<std::uint16_t>(p->base + uart_reg::LCR);
    const std::uint8_t lcr = inportb(lcr_port);
    disable();
    // The character in progress ends intact; then break on, and a 0x00 shifted out under it
    // holds the line at space for one whole frame at the current speed. The far end sees one
    // break and nothing else: a 0x00 started before the break would go out as a character of
    // its own wherever it leaves the shift register before the break begins.
    wait_lsr(p, uart_bits::LSR_TEMT);
    outportb(lcr_port, static_cast<std::uint8_t>(lcr | uart_bits::LCR_SBC));
    outportb(static_cast<std::uint16_t>(p->base + uart_reg::THR), 0x00);
    wait_lsr(p, uart_bits::LSR_TEMT);
    outportb(lcr_port, lcr);
    enable();
    _vq_error = VQ_OK;
    return 0;
}

int vq_gotbrk(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    const int got = p->brk == 1 ? 1 : 0;
    p->brk = 0;
    _vq_error = VQ_OK;
    return got;
}
