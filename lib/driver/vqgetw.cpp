// vqgetw.cpp - waiting for a received byte: for ever, or with a time-out and watched modem
// inputs.

#include "vqdrv.h"

#include <cstdint>

int vq_getw(int port) {
    for (;;) {
        const int waiting = vq_icnt(port);
        if (waiting < 0) return -1;
        if (waiting != 0) return vq_get(port);
        idle();
    }
}

int vq_wait(int port, std::int16_t seconds, std::uint8_t mask) {
    TIMER timer;
    newtimer_s(&timer, seconds);
    for (;;) {
        if (check_timer(timer)) {
            _vq_error = VQ_ETIMEOUT;
            return -1;
        }
        // vq_mstat also clears the change bits it reports.
        if (mask != 0 && (vq_mstat(port) & mask) == 0) {
            _vq_error = VQ_ESIGNAL;
            return -1;
        }
        const int byte = vq_get(port);
        if (byte >= 0) {
            _vq_error = VQ_OK;
            return byte;
        }
        idle();
    }
}
