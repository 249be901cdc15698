// fuzz_wxrec - the Windowed XMODEM receiver (vqpwxrec), taking blocks until it ends.
#include "fuzz_rig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzzrig::INPUT_LIMIT) return 0;
    fuzzrig::Rig rig({data, size});
    PROTO* p = rig.proto();
    vqp_setproto(p, VQP_WXMODEM, 1);
    for (int n = 0; n < 128; ++n) {
        const std::int16_t result = vqpwxrec(p);
        if (result != VQR_SUCCESS && result != VQR_DUPLICATE) break;
    }
    return 0;
}
