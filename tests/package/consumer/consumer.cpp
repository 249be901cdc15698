// Built against the installed library: COM1 and COM2 are the two ends of one cable (the
// environment says so); a line sent on COM1 must arrive on COM2 with the CRC-16 the XMODEM
// family computes for it.
#include "vqcomm.h"
#include "vqproto.h"

#include <cstdio>
#include <cstring>

int main() {
    for (int port = 1; port <= 2; ++port) {
        if (vq_open(port, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 1024, 512, 1) != port) {
            std::printf("COM%d: vq_open failed, _vq_error = %d\n", port, _vq_error);
            return 1;
        }
    }
    const char text[] = "123456789";
    const auto n = static_cast<std::int16_t>(std::strlen(text));
    vq_puts(1, reinterpret_cast<const std::uint8_t*>(text), n);
    std::uint8_t got[sizeof text] = {};
    for (int i = 0; i < n; ++i) {
        const int c = vq_wait(2, 5, 0);
        if (c < 0) {
            std::printf("COM2: byte %d did not arrive, _vq_error = %d\n", i, _vq_error);
            return 1;
        }
        got[i] = static_cast<std::uint8_t>(c);
    }
    const std::uint16_t crc = docrc(got, static_cast<std::uint16_t>(n), 0);
    std::printf("COM2 received \"%s\", CRC-16 %04X\n", reinterpret_cast<char*>(got), crc);
    vq_close(1, 1);
    vq_close(2, 1);
    return std::memcmp(got, text, sizeof text) == 0 && crc == 0x31C3 ? 0 : 1;
}
