// rtt_bench - the round trip of one byte between two programs over a host line, on the real
// clock: `rtt_bench echo` sends back every byte it gets, `rtt_bench ping N` sends one byte, waits
// for it to come back, and does that N times. Both run the driver as the programs do (receive
// interrupts, vq_put, a wait loop calling idle()). Run both ends with the same line setting:
//
//   VQ_COM1=cable:rtt rtt_bench echo [fifo] &
//   VQ_COM1=cable:rtt rtt_bench ping 200 [fifo]
//
// fifo: 1 (default) switches the 16550A FIFOs on, as the programs do; a received byte then
// waits in the FIFO for the character time-out (four character times) before it interrupts,
// as on the real chip. The pinger prints the minimum, median and 90th percentile round trip
// in microseconds and the line's character time; the echo ends after a byte 0xFF.
// bench/rtt_bench.sh runs the pair.

#include "pc.h"
#include "vqcomm.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pc {
extern const int dos_boot_unit; // links the program start-up (host lines from VQ_COMn)
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t END = 0xFF;

// The next received byte, or -1 after `limit` without one.
int wait_byte(Clock::duration limit) {
    const auto start = Clock::now();
    for (;;) {
        const int c = vq_get(1);
        if (c >= 0) return c;
        if (Clock::now() - start > limit) return -1;
        idle();
    }
}

int run_echo() {
    for (;;) {
        const int c = wait_byte(std::chrono::seconds(30));
        if (c < 0) {
            std::fprintf(stderr, "rtt_bench: no byte for 30 s\n");
            return 2;
        }
        vq_put(1, static_cast<std::uint8_t>(c));
        if (c == END) break;
    }
    // The last byte leaves before the port closes.
    while (vq_ocnt(1) > 0) idle();
    const auto settle = Clock::now();
    while (Clock::now() - settle < std::chrono::milliseconds(20)) idle();
    return 0;
}

int run_ping(int count) {
    // The far program is there once its DTR (our DSR) is on.
    const auto plug_wait = Clock::now();
    while ((vq_mstat(1) & 0x20) == 0) {
        if (Clock::now() - plug_wait > std::chrono::seconds(10)) {
            std::fprintf(stderr, "rtt_bench: no far end\n");
            return 2;
        }
        idle();
    }
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        // A pause between pings, so that each one starts from quiet lines.
        const auto pause = Clock::now();
        while (Clock::now() - pause < std::chrono::milliseconds(5)) idle();
        const auto sent = Clock::now();
        vq_put(1, static_cast<std::uint8_t>(i % 0x80));
        if (wait_byte(std::chrono::seconds(5)) < 0) {
            std::fprintf(stderr, "rtt_bench: ping %d got no answer\n", i);
            return 2;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    vq_put(1, END);
    wait_byte(std::chrono::seconds(1));
    std::sort(us.begin(), us.end());
    const double char_us = 10.0 * 1e6 / 115200.0;
    std::printf("rtt_bench: %d round trips of one byte at 115200 8N1 (character time %.1f us): "
                "min %.0f us, median %.0f us, 90%% %.0f us (2 character times: %.0f us)\n",
                count, char_us, us.front(), us[us.size() / 2], us[us.size() * 9 / 10], 2 * char_us);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool echo = argc >= 2 && std::strcmp(argv[1], "echo") == 0;
    const bool ping = argc >= 3 && std::strcmp(argv[1], "ping") == 0;
    if (!echo && !ping) {
        std::fprintf(stderr, "usage: rtt_bench echo [fifo] | rtt_bench ping COUNT [fifo]\n");
        return 1;
    }
    (void)pc::dos_boot_unit;
    const int fifo_arg = echo ? 2 : 3;
    const bool fifo = argc > fifo_arg ? std::atoi(argv[fifo_arg]) != 0 : true;
    if (vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 4096, 128, 1) != 1) {
        std::fprintf(stderr, "rtt_bench: vq_open failed, _vq_error = %d\n", _vq_error);
        return 1;
    }
    if (fifo && vq_get_type(1) == 0x80) vq_fifo_on(1);
    const int rc = echo ? run_echo() : run_ping(std::atoi(argv[2]));
    if (fifo && vq_get_type(1) == 0x80) vq_fifo_off(1);
    vq_close(1, 0);
    return rc;
}
