// vqcioext.cpp - the FIFO switch and type query of a 16550A, reading a byte with its status, and
// looking at the next byte without taking it.

#include "vqdrv.h"

#include <cstdint>

int vq_fifo_on(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    if ((p->uart & VQ_UART_16550A) == 0) {
        _vq_error = VQ_ENOFIFO;
        return -1;
    }
    // FIFOs on, receive trigger at 14 bytes; the FIFOs are not reset.
    const auto fcr = static_cast<std::uint16_t>(p->base + uart_reg::FCR);
    outportb(fcr, uart_bits::FCR_ENABLE_FIFO);
    outportb(fcr, vq_uart::FCR_ON_TRIGGER_14);
    _vq_error = VQ_OK;
    return 0;
}

int vq_fifo_off(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    if ((p->uart & VQ_UART_16550A) == 0) {
        _vq_error = VQ_ENOFIFO;
        return -1;
    }
    // Switching the FIFO mode resets the FIFOs: what is queued leaves first.
    _vq_drain(p);
    const auto fcr = static_cast<std::uint16_t>(p->base + uart_reg::FCR);
    outportb(fcr, uart_bits::FCR_ENABLE_FIFO);
    outportb(fcr, 0x00);
    _vq_error = VQ_OK;
    return 0;
}

int vq_get_type(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_OK;
    return p->uart & UART_TYPE_MASK;
}

int vq_getstat(int port, std::uint8_t* byte, std::uint8_t* status) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    if (byte == nullptr || status == nullptr) {
        _vq_error = VQ_EBADARG; // nothing is taken
        return -1;
    }
    if (p->rxcnt <= 0) {
        _vq_error = VQ_EEMPTY;
        return -1;
    }
    const std::uint8_t value = _vq_take(p, status);
    *byte = value;
    return value;
}

int vq_peek(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    int result;
    disable();
    if (p->rxcnt <= 0) {
        _vq_error = VQ_EEMPTY;
        result = -1;
    } else {
        _vq_error = VQ_OK;
        result = *p->rxtail;
    }
    enable();
    return result;
}
