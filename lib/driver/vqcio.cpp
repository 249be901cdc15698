// vqcio.cpp - taking one received byte and queueing one byte for sending; the reader's release
// step of flow control.

#include "vqdrv.h"

#include <cstdint>

// Works the foreground ends of the receive and transmit rings, while the interrupt kernel works
// the other ends. A read finishes with the release step, which lifts a hold once rxcnt is below
// rxlow. Neither read nor write waits: an empty or full ring gives -1.
void _vq_release(PORTBLK* p) {
#if VQ_FLOWCONTROL
    if (p->xonxoff == 1 && p->sentxoff == 1 && p->rxcnt < static_cast<std::int16_t>(p->rxlow)) {
        p->sentxoff = 0;
        disable();
        sendbyte(p, p->xonch);
        enable();
    }
    if (p->hwflow != 0 && p->hwstopped == 1 && p->rxcnt < static_cast<std::int16_t>(p->rxlow)) {
        disable();
        p->mcr = static_cast<std::uint8_t>((p->mcr & ~p->hwflow) | p->hwdrop | uart_bits::MCR_OUT2);
        outportb(static_cast<std::uint16_t>(p->base + uart_reg::MCR), p->mcr);
        p->hwstopped = 0;
        enable();
    }
#else
    (void)p;
#endif
}

int vq_get(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    if (p->rxcnt <= 0) {
        _vq_error = VQ_EEMPTY;
        return -1;
    }
    return _vq_take(p, nullptr);
}

int vq_put(int port, std::uint8_t byte) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    if (p->txcnt >= static_cast<std::int16_t>(p->txsize)) {
        _vq_error = VQ_EFULL;
        return -1;
    }
    disable();
    *p->txhead = byte;
    ++p->txcnt;
    ++p->txhead;
    if (p->txhead == p->txend) p->txhead = p->txbuf;
    // While TX_IDLE is set no THR-empty interrupt will fetch the byte, so it is started here; if
    // output is held, commtx leaves it queued.
    if (p->txstate & TX_IDLE) commtx(p);
    enable();
    _vq_error = VQ_OK;
    return 0;
}
