// shared_line_sweep - ports sharing interrupt lines under load, on the virtual clock. COM1-COM2
// and COM3-COM4 are wired by null modems and every port streams to its partner while reading
// what its partner sends, each byte checked, for SECONDS of each line's rate. On the AT profile
// IRQ4 carries COM1 and COM3 and IRQ3 carries COM2 and COM4; on the PS/2 profile IRQ3 carries
// COM2, COM3 and COM4. The sweep covers every pair of speeds from 9600 to 115200, five FIFO
// settings, three open orders and both profiles (750 runs) and prints one line per run that did
// not deliver everything intact, then the totals:
//
//   ok        every byte arrived, in order, with a clean status
//   overrun   bytes were lost to receiver overruns the UART reported (more than the machine can
//             serve in a character time: FIFO-less ports at high speed on busy lines)
//   stall     a port stopped moving data for good
//
//   shared_line_sweep [seconds]     default 4

#include "machine.h"
#include "testpeer.h"
#include "vqcomm.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::array<std::int32_t, 5> SPEEDS{9600, 19200, 38400, 57600, 115200};
// Bit n set: COMn+1 has its FIFO on.
constexpr std::array<int, 5> FIFO_SETS{0x0, 0x5, 0xF, 0x6, 0x9};
constexpr std::array<std::array<int, 4>, 3> OPEN_ORDERS{{{1, 2, 3, 4}, {3, 4, 1, 2}, {4, 2, 3, 1}}};

std::uint8_t stream_byte(int com, std::uint32_t i) {
    return static_cast<std::uint8_t>(i * 7u + static_cast<std::uint32_t>(com) * 61u + (i >> 8));
}

enum class Outcome { ok, overrun, stall };

Outcome run(std::int32_t baud_a, std::int32_t baud_b, int fifo, const std::array<int, 4>& order,
            pc::Profile profile, std::uint64_t seconds, long& overruns) {
    pc::MachineConfig config;
    config.clock = pc::ClockKind::virtual_clock;
    config.profile = profile;
    pc::Machine machine(config);
    _vq_reset_for_tests();
    pc::connect_null_modem(machine, 1, 2);
    pc::connect_null_modem(machine, 3, 4);
    const std::array<int, 5> partner{0, 2, 1, 4, 3};
    const std::array<std::int32_t, 5> baud{0, baud_a, baud_a, baud_b, baud_b};
    for (int com : order) {
        if (vq_open(com, baud[static_cast<std::size_t>(com)], VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1,
                    1024, 256, 1) != com) {
            std::fprintf(stderr, "shared_line_sweep: vq_open(%d) failed, _vq_error = %d\n", com,
                         _vq_error);
            std::exit(1);
        }
        if ((fifo >> (com - 1)) & 1) vq_fifo_on(com);
        machine.advance(10'000'000);
    }
    std::array<std::uint32_t, 5> target{}, sent{}, got{};
    for (std::size_t com = 1; com <= 4; ++com)
        target[com] =
            static_cast<std::uint32_t>(baud[com] / 10) * static_cast<std::uint32_t>(seconds);
    const std::uint64_t limit = machine.now_ns() + (seconds * 2 + 2) * 1'000'000'000ULL;
    bool bad = false, stalled = false;
    overruns = 0;
    for (;;) {
        bool busy = false, done = true;
        for (int com = 1; com <= 4; ++com) {
            const auto c = static_cast<std::size_t>(com);
            while (sent[c] < target[c] && vq_put(com, stream_byte(com, sent[c])) == 0) {
                ++sent[c];
                busy = true;
            }
            std::uint8_t byte = 0, status = 0;
            while (vq_getstat(com, &byte, &status) >= 0) {
                if (status & 0x02) ++overruns;
                if (byte != stream_byte(partner[c], got[c]) || status != 0) bad = true;
                ++got[c];
                busy = true;
            }
            done = done && got[c] >= target[static_cast<std::size_t>(partner[c])];
        }
        if (done) break;
        if (machine.now_ns() > limit) {
            // Bytes lost to overruns leave a receiver short for good; a stall leaves a sender
            // with bytes it cannot send.
            for (int com = 1; com <= 4; ++com) {
                stalled =
                    stalled ||
                    sent[static_cast<std::size_t>(com)] < target[static_cast<std::size_t>(com)] ||
                    vq_ocnt(com) > 0;
            }
            break;
        }
        if (!busy) idle();
    }
    _vq_closeall();
    _vq_reset_for_tests();
    if (stalled) return Outcome::stall;
    return bad ? Outcome::overrun : Outcome::ok;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t seconds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
    int counts[3] = {};
    for (pc::Profile profile : {pc::Profile::at, pc::Profile::ps2_model_fc_sub4}) {
        for (std::int32_t a : SPEEDS) {
            for (std::int32_t b : SPEEDS) {
                for (int fifo : FIFO_SETS) {
                    for (std::size_t o = 0; o < OPEN_ORDERS.size(); ++o) {
                        long overruns = 0;
                        const Outcome outcome =
                            run(a, b, fifo, OPEN_ORDERS[o], profile, seconds, overruns);
                        ++counts[static_cast<int>(outcome)];
                        if (outcome == Outcome::ok) continue;
                        std::printf("%s: %s, COM1-COM2 %d, COM3-COM4 %d, FIFOs 0x%X, order %zu "
                                    "(%ld overruns reported)\n",
                                    outcome == Outcome::stall ? "stall" : "overrun",
                                    profile == pc::Profile::at ? "at" : "ps2", a, b, fifo, o,
                                    overruns);
                    }
                }
            }
        }
    }
    std::printf("shared_line_sweep: %d runs of %llu s: %d ok, %d overrun, %d stall\n",
                counts[0] + counts[1] + counts[2], static_cast<unsigned long long>(seconds),
                counts[0], counts[1], counts[2]);
    return counts[2] == 0 ? 0 : 1;
}
