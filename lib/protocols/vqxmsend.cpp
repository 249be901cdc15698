// vqxmsend.cpp - sending one file with XMODEM or 1K XMODEM.
#include "vqproto.h"

#include "dos.h"

#include <cstdint>
#include <cstring>

namespace {
std::uint8_t readbuf[1024]; // one for all ports: one transfer at a time
} // namespace

std::int16_t _vqx_sendfile(PROTO* p, int fd, std::uint8_t* piece, bool* eot_acked) {
    *eot_acked = false;
    int size = p->protocol == VQP_XMODEM1K ? 1024 : 128;
    for (;;) {
        const int got = dos_read(fd, piece, 1024);
        if (got < 0) {
            // The receiver must not keep a file that silently ends here.
            vqp_cancel_tx(p);
            return VQR_DISKERR;
        }
        if (got == 0) {
            *eot_acked = vqxteot(p) == VQR_SUCCESS;
            return VQR_SUCCESS;
        }
        for (int pos = 0; pos < got; pos += size) {
            const int remaining = got - pos;
            if (remaining != size) {
                // The short last kilobyte goes out in 128-byte blocks.
                size = 128;
                p->protocol = VQP_XMODEM;
            }
            const int take = remaining < size ? remaining : size;
            std::memcpy(p->buff, piece + pos, static_cast<std::size_t>(take));
            std::memset(p->buff + take, CPMEOF, static_cast<std::size_t>(size - take));
            const std::int16_t result = vqpxmsnd(p);
            if (result == VQR_CAN) return VQR_CANCELLED;
            if (result == VQR_RETRIES) return VQR_RETRIES;
            if (result != VQR_SUCCESS) return VQR_FATAL;
            vqp_status(VQS_BLOCK, size, p);
        }
    }
}

void _vqx_report(PROTO* p, std::int16_t result, bool eot_acked, std::int32_t value) {
    // YMODEM's block 0 fails with rec still 0: report block 0, not 65535.
    const std::int32_t last =
        p->rec == 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint16_t>(p->rec - 1));
    switch (result) {
    case VQR_SUCCESS:
        if (eot_acked) vqp_status(VQS_EOTACK, 0, p);
        break;
    case VQR_DISKERR:
        vqp_status(VQS_DISKERR, value, p);
        break;
    case VQR_CANCELLED:
        vqp_status(VQS_CANCELLED, 0, p);
        break;
    case VQR_RETRIES:
        vqp_status(VQS_RETRIES, last, p);
        break;
    default:
        vqp_status(VQS_FATAL, last, p);
        break;
    }
}

void vqxm_send(PROTO* p, const char* fname) {
    if (fname == nullptr) {
        vqp_status(VQS_NOFILE, 0, p);
        return;
    }
    const int fd = dos_open(fname, DOS_RDONLY);
    if (fd < 0) {
        vqp_status(VQS_NOFILE, 0, p);
        return;
    }
    bool eot_acked = false;
    const std::int16_t result = _vqx_sendfile(p, fd, readbuf, &eot_acked);
    dos_close(fd);
    _vqx_report(p, result, eot_acked, 0);
}
