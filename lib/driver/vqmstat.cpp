// vqmstat.cpp - the modem status byte, each change reported once.

#include "vqdrv.h"

#include <cstdint>

std::uint8_t vq_mstat(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return 0xFF;
    const std::uint8_t status = p->msr;
    // One byte store: the kernel replaces msr whole at its next modem-status interrupt.
    p->msr = static_cast<std::uint8_t>(status & ~uart_bits::MSR_DELTAS);
    _vq_error = VQ_OK;
    return status;
}
