// fuzz_interpretblock - the YMODEM/ZMODEM file-information block parser. The name that comes
// out must be terminated, at most 32 characters, and free of control characters.
#include "vqproto.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser reads at most 1024 bytes of its block; give it exactly that much.
    std::vector<std::uint8_t> block(1024, 0);
    std::memcpy(block.data(), data, size < block.size() ? size : block.size());
    FILEINFO fi{};
    std::memset(&fi, 0x55, sizeof fi);
    interpretblock(block.data(), &fi);
    const void* nul = std::memchr(fi.name, 0, sizeof fi.name);
    if (nul == nullptr) __builtin_trap();
    for (const char* c = fi.name; *c != 0; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7F) __builtin_trap();
    }
    return 0;
}
