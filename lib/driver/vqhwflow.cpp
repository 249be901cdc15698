// vqhwflow.cpp - switching modem-control-line flow control (flow-control configuration only).

#include "vqdrv.h"

#include <cstdint>

// Sets and clears two separate holds. hwmsrval and hwmsrmask name inputs that must be on before
// commtx sends; hwflow and hwdrop name outputs the kernel may lower at rxhigh. Clearing also ends
// a hold in force.
int vq_sethwflow(int port, std::uint8_t mode) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    if (mode == 0) {
        _vq_error = VQ_EBADARG;
        return -1;
    }
    // Conditions add to those in force; the lines themselves are not changed here.
    if (mode & VQ_HWFLOW_DSR) {
        p->hwmsrval |= uart_bits::MSR_DSR;
        p->hwmsrmask |= uart_bits::MSR_DSR;
    }
    if (mode & VQ_HWFLOW_CTS) {
        p->hwmsrval |= uart_bits::MSR_CTS;
        p->hwmsrmask |= uart_bits::MSR_CTS;
    }
    if (mode & VQ_HWFLOW_DTR) {
        p->hwflow |= uart_bits::MCR_DTR;
        p->hwdrop |= uart_bits::MCR_DTR;
    }
    if (mode & VQ_HWFLOW_RTS) {
        p->hwflow |= uart_bits::MCR_RTS;
        p->hwdrop |= uart_bits::MCR_RTS;
    }
    _vq_error = VQ_OK;
    return 0;
}

int vq_clearhwflow(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    disable();
    const std::uint8_t dropped = p->hwdrop;
    p->hwmsrval = p->hwmsrmask = p->hwflow = p->hwdrop = 0;
    // With hwflow now 0, _vq_release would no longer raise the dropped lines, so they go up here.
    if (p->hwstopped == 1) {
        p->mcr = static_cast<std::uint8_t>(p->mcr | dropped | uart_bits::MCR_OUT2);
        outportb(static_cast<std::uint16_t>(p->base + uart_reg::MCR), p->mcr);
        p->hwstopped = 0;
    }
    // Lifting the input condition raises no interrupt, so output it held is restarted here; a
    // received XOFF still holds it.
    if (p->txcnt > 0 && (p->txstate & TX_IDLE) != 0) commtx(p);
    enable();
    _vq_error = VQ_OK;
    return 0;
}
