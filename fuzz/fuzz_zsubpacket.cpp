// fuzz_zsubpacket - the ZMODEM data subpacket readers receiveda16 and receiveda32. The first
// input byte picks the reader and the two after it the buffer limit; the rest is the line.
#include "fuzz_rig.h"
#include "vqzmodem.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > fuzzrig::INPUT_LIMIT) return 0;
    const bool crc32 = (data[0] & 1) != 0;
    const auto maxlen = static_cast<std::uint16_t>((data[1] | data[2] << 8) % (ZMAXSPLEN + 1));
    fuzzrig::Rig rig({data + 3, size - 3});
    PROTO* p = rig.proto();
    vqz_reset_for_tests();
    vqzinit(p, 115200);
    // Exactly the room the contract asks for, so that ASan sees any write past it.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(maxlen) + 5);
    for (int n = 0; n < 8; ++n) {
        const int end =
            crc32 ? receiveda32(p, buf.data(), maxlen) : receiveda16(p, buf.data(), maxlen);
        if (end < 0 || end == GOTCAN) break;
        if (rxcount < 0 || rxcount > maxlen) __builtin_trap();
    }
    vqz_reset_for_tests();
    return 0;
}
