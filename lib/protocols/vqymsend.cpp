// vqymsend.cpp - sending a batch of files with YMODEM: per file a block 0 with the
// file-information block, then the data as 1K XMODEM; an empty block 0 ends the batch.
#include "vqproto.h"

#include "dos.h"

#include <cstdint>
#include <cstring>

namespace {
std::uint8_t readbuf[1024]; // this module's read buffer, one transfer at a time
} // namespace

void vqym_send(PROTO* p, char** files) {
    for (std::int32_t index = 0;
         files != nullptr && files[index] != nullptr && files[index][0] != '\0'; ++index) {
        p->init = 1;
        p->protocol = VQP_YMODEM;
        const int fd = dos_open(files[index], DOS_RDONLY);
        if (fd < 0) {
            vqp_status(VQS_NOFILE, index, p);
            continue;
        }
        // Block 0 holds 128 bytes: a name too long for it is not sent under a shorter one.
        std::uint8_t header[VQ_INFOBLOCK_MAX];
        const std::int16_t length = vq_build_yzheader(fd, files[index], header);
        if (length < 0 || length > static_cast<std::int16_t>(VQ_YMODEM_BLOCK0)) {
            dos_close(fd);
            vqp_status(VQS_NOFILE, index, p);
            continue;
        }
        std::memcpy(p->buff, header, 128);
        std::int16_t result = vqpxmsnd(p);
        if (result != VQR_SUCCESS) {
            dos_close(fd);
            _vqx_report(p,
                        result == VQR_CAN       ? VQR_CANCELLED
                        : result == VQR_RETRIES ? VQR_RETRIES
                                                : VQR_FATAL,
                        false, index);
            return;
        }
        // The receiver asks again with 'C' for the data, numbered from 1.
        p->init = 1;
        p->protocol = VQP_XMODEM1K;
        bool eot_acked = false;
        result = _vqx_sendfile(p, fd, readbuf, &eot_acked);
        dos_close(fd);
        _vqx_report(p, result, eot_acked, index);
        // A read error has cancelled the transfer, so the receiver has ended the batch too.
        if (result != VQR_SUCCESS) return;
    }
    std::memset(p->buff, 0, 128);
    p->protocol = VQP_YMODEM;
    _vqx_sendend(p);
}
