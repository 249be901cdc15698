// vqpxm.cpp - the block checks: the running CRC-16 or checksum of an XMODEM block, and the
// table-driven CRC-16 and CRC-32 over a buffer.
#include "vqproto.h"

#include <cstdint>

// Augmented CRC-16: the data bits enter at the bottom, so the register holds the block's CRC
// only after two zero bytes have followed the data.
void updcrc(PROTO* p, std::uint8_t c) {
    if (p->crcmode == 0) {
        p->checksum = static_cast<std::uint8_t>(p->checksum + c);
        return;
    }
    std::uint16_t crc = p->crc16;
    for (int bit = 7; bit >= 0; --bit) {
        const bool top = (crc & 0x8000) != 0;
        crc = static_cast<std::uint16_t>((crc << 1) | ((c >> bit) & 1));
        if (top) crc ^= 0x1021;
    }
    p->crc16 = crc;
}

namespace {
std::uint16_t crc16_round(std::uint16_t crc, std::uint8_t b) {
    return static_cast<std::uint16_t>(crc16_table[crc >> 8] ^ static_cast<std::uint16_t>(crc << 8) ^
                                      b);
}
} // namespace

std::uint16_t docrc(const std::uint8_t* buf, std::uint16_t len, std::uint16_t crc) {
    for (std::uint16_t i = 0; i < len; ++i) crc = crc16_round(crc, buf[i]);
    crc = crc16_round(crc, 0);
    return crc16_round(crc, 0);
}

std::uint32_t docrc32(const std::uint8_t* buf, std::uint16_t len, std::uint32_t crc) {
    for (std::uint16_t i = 0; i < len; ++i) crc = UPDC32(buf[i], crc);
    return crc;
}
