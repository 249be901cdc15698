// fuzz_xmrec - the XMODEM block engine's receiving side (vqpxmrec) as XMODEM, 1K XMODEM and
// YMODEM, checksum or CRC, taking blocks until it ends. The first input byte picks the mode.
#include "fuzz_rig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzzrig::INPUT_LIMIT) return 0;
    static constexpr std::uint8_t protocols[] = {VQP_XMODEM, VQP_XMODEM1K, VQP_YMODEM};
    const std::uint8_t protocol = protocols[(data[0] & 3) % 3];
    const std::int16_t crc = (data[0] & 4) != 0 ? 1 : 0;
    fuzzrig::Rig rig({data + 1, size - 1});
    PROTO* p = rig.proto();
    vqp_setproto(p, protocol, crc);
    for (int n = 0; n < 128; ++n) {
        const std::int16_t result = vqpxmrec(p);
        if (result != VQR_SUCCESS && result != VQR_DUPLICATE) break;
        if (result == VQR_SUCCESS && p->rbsize != 128 && p->rbsize != 1024) __builtin_trap();
    }
    return 0;
}
