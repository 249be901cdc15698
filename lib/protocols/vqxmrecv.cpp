// vqxmrecv.cpp - receiving one file with XMODEM or 1K XMODEM.
#include "vqproto.h"

#include "dos.h"

#include <cstdint>

namespace {
std::int32_t last_block(const PROTO* p) {
    // A failure before block 0 of a YMODEM file was accepted: rec is still 0.
    return p->rec == 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint16_t>(p->rec - 1));
}
} // namespace

void _vqx_report_rx(PROTO* p, std::int16_t result) {
    switch (result) {
    case VQR_EOT:
        vqp_status(VQS_EOTACK, 0, p);
        break;
    case VQR_CAN:
        vqp_status(VQS_CANCELLED, 0, p);
        break;
    case VQR_TIMEOUT:
        vqp_status(VQS_TIMEOUT, 0, p);
        break;
    case VQR_RETRIES:
        vqp_status(VQS_RETRIES, last_block(p), p);
        break;
    default:
        vqp_status(VQS_FATAL, last_block(p), p);
        break;
    }
}

bool _vqx_writeblock(PROTO* p) {
    const int wrote = dos_write(p->handle, p->buff, static_cast<unsigned>(p->rbsize));
    if (wrote == p->rbsize) return true;
    // A full disk must not end as a received file: tell the user and stop the sender.
    vqp_status(VQS_DISKERR, last_block(p), p);
    vqp_cancel_rx(p);
    p->handshake[0] = CAN;
    return false;
}

void vqxm_recv(PROTO* p, const char* fname) {
    if (fname == nullptr) {
        vqp_status(VQS_NOFILE, 0, p);
        return;
    }
    p->handle = static_cast<std::int16_t>(dos_creat(fname));
    if (p->handle < 0) {
        vqp_status(VQS_NOFILE, 0, p);
        return;
    }
    for (;;) {
        const std::int16_t result = vqpxmrec(p);
        if (result == VQR_SUCCESS) {
            if (!_vqx_writeblock(p)) break;
            vqp_status(VQS_BLOCK, p->rbsize, p);
            continue;
        }
        if (result == VQR_DUPLICATE) {
            vqp_status(VQS_DUPLICATE, last_block(p), p);
            continue;
        }
        if (result == VQR_EOT && dos_close(p->handle) != 0) {
            // Data that never reached the disk.
            vqp_status(VQS_DISKERR, last_block(p), p);
            return;
        }
        _vqx_report_rx(p, result);
        if (result == VQR_EOT) return;
        break;
    }
    dos_close(p->handle);
}
