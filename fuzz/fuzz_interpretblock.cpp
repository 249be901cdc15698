// fuzz_interpretblock - the YMODEM/ZMODEM file-information block parser. The name that comes
// out must be terminated, hold no directory separator, and be the received last component
// whole or (namelong set) its first VQ_NAME_MAX bytes; vq_safe_name must never pass a name
// that could leave the directory.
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
    const std::size_t n = std::strlen(fi.name);
    if (std::strpbrk(fi.name, "/\\") != nullptr) __builtin_trap();
    if (fi.namelong != 0 && n != VQ_NAME_MAX) __builtin_trap();
    char safe[VQ_NAME_MAX + 1];
    const int kept = vq_safe_name(fi.name, safe, sizeof safe);
    if (kept >= 0) {
        if (static_cast<std::size_t>(kept) != n || std::strcmp(safe, fi.name) != 0)
            __builtin_trap();
        if (n == 0 || std::strcmp(safe, ".") == 0 || std::strcmp(safe, "..") == 0) __builtin_trap();
    }
    return 0;
}
