// vqsbrk.cpp - sending a line break and reporting a received one.

#include "vqdrv.h"

#include <cstdint>

namespace {

void wait_lsr(std::uint16_t lsr_port, std::uint8_t bit) {
    // No time limit: the flag clear keeps the kernel out, idle() still moves the UART on.
    while ((inportb(lsr_port) & bit) == 0) idle();
}

} // namespace

int vq_sbrk(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    const auto lcr_port = static_cast<std::uint16_t>(p->base + uart_reg::LCR);
    const auto lsr_port = static_cast<std::uint16_t>(p->base + uart_reg::LSR);
    const std::uint8_t lcr = inportb(lcr_port);
    disable();
    wait_lsr(lsr_port, uart_bit::LSR_THRE);
    // A 0x00 in the shift register, then break on: the line stays in the break state for the
    // rest of that character's frame, about one character time at the current speed.
    outportb(static_cast<std::uint16_t>(p->base + uart_reg::THR), 0x00);
    wait_lsr(lsr_port, uart_bit::LSR_THRE);
    outportb(lcr_port, static_cast<std::uint8_t>(lcr | uart_bit::LCR_SBC));
    wait_lsr(lsr_port, uart_bit::LSR_TEMT);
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
