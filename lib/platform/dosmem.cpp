// dosmem.cpp - the budgeted DOS data area.
//
// Blocks come from the host heap, but every allocation is counted against a budget the size of
// the program's data area (MachineConfig::data_area_bytes), so that a program can run out of
// memory as it would under DOS and its "not enough memory" paths can be tested. Each block
// carries a small header with its size so that freeing it gives exactly those bytes back; the
// header itself is not charged, which keeps dos_coreleft() exact for callers that compare it
// with what they are about to allocate.

#include "dos.h"

#include "machine.h"

#include <cstdlib>
#include <new>

namespace {

struct block_header {
    std::size_t size;
    std::uint32_t generation; // blocks from before a dos_memory_reset() give nothing back
};
// Keeps the caller's bytes aligned like any host allocation.
inline constexpr std::size_t HEADER_BYTES = (sizeof(block_header) + alignof(std::max_align_t) - 1) /
                                            alignof(std::max_align_t) * alignof(std::max_align_t);

std::uint64_t used_bytes = 0;
std::uint32_t generation = 0;

std::uint64_t budget() {
    if (const auto* machine = pc::Machine::current_or_null())
        return machine->config().data_area_bytes;
    // Before the program machine exists: the size it will be built with (read once).
    static const std::uint32_t configured = pc::config_from_environment().data_area_bytes;
    return configured;
}

std::uint64_t left() {
    const std::uint64_t total = budget();
    return used_bytes >= total ? 0 : total - used_bytes;
}

} // namespace

void* dos_malloc(std::size_t size) {
    if (size > left()) return nullptr;
    void* raw = std::malloc(HEADER_BYTES + size);
    if (raw == nullptr) return nullptr;
    auto* header = ::new (raw) block_header{size, generation};
    used_bytes += header->size;
    return static_cast<char*>(raw) + HEADER_BYTES;
}

void dos_free(void* block) {
    if (block == nullptr) return;
    void* raw = static_cast<char*>(block) - HEADER_BYTES;
    const auto* header = static_cast<const block_header*>(raw);
    if (header->generation == generation) used_bytes -= header->size;
    std::free(raw);
}

std::uint32_t dos_coreleft() {
    const std::uint64_t bytes = left();
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bytes);
}

void dos_memory_reset() {
    used_bytes = 0;
    ++generation;
}
