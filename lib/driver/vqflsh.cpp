// vqflsh.cpp - discarding the transmit ring, the receive ring, or received bytes up to a
// character or a count.

#include "vqdrv.h"

#include <cstdint>

int vq_tflush(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    // A byte already in the UART is still sent; the next THR-empty interrupt finds the ring
    // empty and turns itself off.
    disable();
    p->txhead = p->txbuf;
    p->txtail = p->txbuf;
    p->txcnt = 0;
    enable();
    _vq_error = VQ_OK;
    return 0;
}

int vq_rflush(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    disable();
    p->rxhead = p->rxbuf;
    p->rxtail = p->rxbuf;
    p->sthead = p->stbuf;
    p->sttail = p->stbuf;
    p->rxcnt = 0;
    enable();
    // The ring is empty now: a remote the kernel stopped is released as a read would do,
    // rather than held until bytes that will never come are read.
    _vq_release(p);
    _vq_error = VQ_OK;
    return 0;
}

int vq_flshtrue(int port, std::uint8_t ch) {
    if (_vq_port(port) == nullptr) return -1;
    for (;;) {
        const int byte = vq_get(port);
        if (byte == ch) return byte;
        if (byte < 0) {
            if (_vq_error == VQ_ENOTOPEN) return -1;
            idle();
        }
    }
}

int vq_nflush(int port, std::int16_t count) {
    if (_vq_port(port) == nullptr) return -1;
    int taken = 0;
    while (taken < count && vq_get(port) >= 0) ++taken;
    return taken;
}
