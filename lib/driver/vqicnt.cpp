// vqicnt.cpp - ring counts and discarding what has been received.

#include "vqdrv.h"

int vq_icnt(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_OK;
    return p->rxcnt;
}

int vq_ocnt(int port) {
    PORTBLK* p = _vq_port(port);
    if (p == nullptr) return -1;
    _vq_error = VQ_OK;
    return p->txcnt;
}

void vq_purge(int port) {
    // Takes what is waiting; it does not wait for the line to go quiet.
    while (vq_icnt(port) > 0) {
        if (vq_wait(port, 1, 0) < 0) break;
    }
}
