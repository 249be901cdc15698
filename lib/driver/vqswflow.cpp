// vqswflow.cpp - switching XON/XOFF flow control and reading the flow-control holds and stops.
// In the plain configuration these set and report their fields, which the kernel ignores.

#include "vqdrv.h"

#include <cstdint>

int vq_xoff(int port, int on) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    // One interrupt-disabled section for the tests and what they lead to: disable() is itself a
    // poll point, at which the kernel may send the byte waiting in the ring or an XOFF.
    disable();
    if (on == 0 && p->xonxoff == 1 && p->sentxoff == 1) {
        sendbyte(p, p->xonch); // switching off while the remote is held: let it go first
    }
    p->xonxoff = on != 0 ? 1 : 0;
    p->gotxoff = 0;
    p->sentxoff = 0;
    if (p->txcnt > 0 && (p->txstate & TX_IDLE) != 0) commtx(p);
    enable();
    _vq_error = VQ_OK;
    return 0;
}

int vq_gotxoff(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_OK;
    return p->gotxoff;
}

int vq_putxoff(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_OK;
    return p->sentxoff;
}

int vq_setxon(int port, std::uint8_t ch) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    p->xonch = ch;
    _vq_error = VQ_OK;
    return 0;
}

int vq_setxoff(int port, std::uint8_t ch) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    p->xoffch = ch;
    _vq_error = VQ_OK;
    return 0;
}

int vq_puthwstop(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_OK;
    return p->hwstopped;
}

// 1 while the transmitter is held by a watched modem-status input (DSR, CTS) that is off: the
// same test commtx makes before it starts a byte.
int vq_gothwstop(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_OK;
    return ((p->msr ^ p->hwmsrval) & p->hwmsrmask) != 0 ? 1 : 0;
}
