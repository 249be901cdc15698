// machine_fixture.h - helpers shared by the emulated-PC tests.
#pragma once

#include "machine.h"
#include "testpeer.h"
#include "uart.h"

#include <cstdint>

namespace pctest {

inline pc::MachineConfig virtual_config(pc::UartType type = pc::UartType::i16550a,
                                        pc::Pacing pacing = pc::Pacing::timed) {
    pc::MachineConfig c;
    c.clock = pc::ClockKind::virtual_clock;
    for (auto& p : c.ports) {
        p.type = type;
        p.pacing = pacing;
    }
    return c;
}

// Lets machine time run to exactly `t` (no earlier than now).
inline void run_to(pc::Machine& m, std::uint64_t t) {
    if (t > m.now_ns()) m.advance(t - m.now_ns());
}

inline constexpr std::uint16_t COM1 = 0x3F8;
inline constexpr std::uint8_t VEC_COM1 = 0x0C;

} // namespace pctest
