// fuzz_zheader - the ZMODEM header hunt and header readers (zgetheader with its hex, binary
// CRC-16 and binary CRC-32 readers), and after a header that carries a subpacket the reader
// zgetheader selected, all fed from the line.
#include "fuzz_rig.h"
#include "vqzmodem.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzzrig::INPUT_LIMIT) return 0;
    fuzzrig::Rig rig({data, size});
    PROTO* p = rig.proto();
    vqz_reset_for_tests();
    vqzinit(p, 115200);
    static std::uint8_t buf[ZMAXSPLEN + 5];
    for (int n = 0; n < 16; ++n) {
        const int type = zgetheader(p);
        if (type == ZHTIMEOUT || type == ZHABORT || type == ZHCARRIER) break;
        if (type == ZDATA || type == ZFILE || type == ZSINIT || type == ZCOMMAND) {
            const int end = receivedata(p, buf, ZMAXSPLEN);
            if (end == ZRTIMEOUT || end == ZRABORT) break;
        }
    }
    vqz_reset_for_tests();
    return 0;
}
