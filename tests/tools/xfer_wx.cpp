// xfer_wx.cpp - Windowed XMODEM commands of vqxfer, driven record by record as the terminal
// program drives them:
//
//     vqxfer wsend FILE    send FILE (XON/XOFF on for the transfer)
//     vqxfer wrecv FILE    receive into FILE (created or truncated; whole 128-byte records)
//
// Prints "result <code>" on stderr with the engine's last result; exit status 0 when the
// transfer ended normally ('S' at the end of the file, 4 for the receiver).
#include "xfer_registry.h"

#include "dos.h"

#include <cstdio>
#include <cstring>

namespace {

int wsend(PROTO* p, int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = dos_open(argv[1], DOS_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "wsend: unable to open %s\n", argv[1]);
        return 1;
    }
    vqp_setproto(p, VQP_WXMODEM, 1);
    vq_xoff(p->port, 1);
    std::int16_t result;
    std::int16_t nrec;
    do {
        std::memset(p->buff, CPMEOF, 128);
        const int n = dos_read(fd, p->buff, 128);
        nrec = n > 0 ? 0 : -1;
        result = vqpwxsnd(p, &nrec);
        if (result == VQR_GOBACK)
            dos_lseek(fd, static_cast<std::int32_t>(nrec) * 128, DOS_SEEK_SET);
    } while (result == VQR_GOBACK || (result == VQR_SUCCESS && nrec != -1));
    vq_xoff(p->port, 0);
    dos_close(fd);
    std::fprintf(stderr, "result %d rec %u\n", result, p->rec);
    return result == VQR_SUCCESS ? 0 : 1;
}

int wrecv(PROTO* p, int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = dos_creat(argv[1]);
    if (fd < 0) {
        std::fprintf(stderr, "wrecv: unable to create %s\n", argv[1]);
        return 1;
    }
    vqp_setproto(p, VQP_WXMODEM, 1);
    std::int16_t result;
    for (;;) {
        result = vqpwxrec(p);
        if (result == VQR_SUCCESS) {
            if (dos_write(fd, p->buff, 128) == 128) continue;
            // As vqterm does: a disk error is reported and the sender stopped.
            vqp_status(VQS_DISKERR, p->rec - 1, p);
            vqp_cancel_rx(p);
            p->handshake[0] = CAN;
            break;
        }
        if (result != VQR_DUPLICATE) break;
    }
    dos_close(fd);
    std::fprintf(stderr, "result %d rec %u\n", result, p->rec);
    return result == VQR_EOT ? 0 : 1;
}

} // namespace

XFER_COMMAND(wsend, wsend);
XFER_COMMAND(wrecv, wrecv);
