// vqstrs.cpp - block reads of what is already waiting, and queueing a block for sending.

#include "vqdrv.h"

#include <cstdint>
#include <cstring>

int vq_gets(int port, std::uint8_t* buffer, std::int16_t count) {
    const int waiting = vq_icnt(port);
    if (waiting < 0) return -1;
    if (buffer == nullptr) {
        _vq_error = VQ_EBADARG;
        return -1;
    }
    PORTBLK* p = _vq_port(port);
    int wanted = count <= 0 ? 0 : count;
    if (wanted > waiting) wanted = waiting;
    if (wanted == 0) {
        _vq_error = VQ_EEMPTY;
        return 0;
    }
    const auto n = static_cast<std::size_t>(wanted);
    disable();
    const auto run = static_cast<std::size_t>(p->rxend - p->rxtail);
    if (n > run) {
        // Across the end of the ring: the run up to the end, then the rest from the start.
        const std::size_t rest = n - run;
        std::memcpy(buffer, p->rxtail, run);
        std::memcpy(buffer + run, p->rxbuf, rest);
        p->rxtail = p->rxbuf + rest;
        p->sttail = p->stbuf + rest;
    } else {
        std::memcpy(buffer, p->rxtail, n);
        p->rxtail += n;
        p->sttail += n;
        if (n == run) {
            p->rxtail = p->rxbuf;
            p->sttail = p->stbuf;
        }
    }
    p->rxcnt = static_cast<std::int16_t>(p->rxcnt - wanted);
    enable();
    // A block read drains the ring like vq_get does, so it releases a stopped remote too;
    // otherwise a reader using only vq_gets would leave the remote held for ever.
    _vq_release(p);
    _vq_error = VQ_OK;
    return wanted;
}

int vq_puts(int port, const std::uint8_t* buffer, std::int16_t count) {
    if (buffer == nullptr) {
        _vq_error = VQ_EBADARG;
        return -1;
    }
    _vq_error = VQ_OK;
    int queued = 0;
    for (; queued < count; ++queued) {
        if (vq_put(port, buffer[queued]) != 0) break;
    }
    return queued;
}
