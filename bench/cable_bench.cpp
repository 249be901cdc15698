// cable_bench - raw-byte throughput between two programs over a host line: one end sends N bytes
// with vq_puts as fast as the driver takes them, the other reads them with vq_gets. Run both
// ends with the same line setting, e.g.
//
//   VQ_PACE=fast VQ_COM1=cable:bench1 cable_bench recv 4000000 &
//   VQ_PACE=fast VQ_COM1=cable:bench1 cable_bench send 4000000
//
// The receiver prints bytes per second from its first byte to its last and the CPU it used;
// the sender prints its own CPU. bench/cable_bench.sh runs the pair. The plain driver has no
// flow control and a fast line can fill the receive ring within one interrupt, so the receiver
// returns one byte per ACK_EVERY bytes taken (and one for a shorter last piece), and the sender
// keeps at most WINDOW unacknowledged and ends once everything is acknowledged.

#include "pc.h"
#include "vqcomm.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace pc {
extern const int dos_boot_unit; // links the program start-up (host lines from VQ_COMn)
}

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint8_t pattern(long i) {
    return static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
}

using Clock = std::chrono::steady_clock;

constexpr long ACK_EVERY = 1024;
constexpr long WINDOW = 12 * 1024; // below the receive ring's 16384

int run_send(long total) {
    // Bytes sent before the far program is plugged in are lost, as on a real cable: wait for
    // its DTR (our DSR).
    const auto plug_wait = Clock::now();
    while ((vq_mstat(1) & 0x20) == 0) {
        if (Clock::now() - plug_wait > std::chrono::seconds(10)) {
            std::fprintf(stderr, "cable_bench: no far end\n");
            return 2;
        }
        idle();
    }
    std::vector<std::uint8_t> block(4096);
    const double cpu0 = cpu_seconds();
    const auto wall0 = Clock::now();
    long sent = 0;
    long acked = 0;
    while (sent < total) {
        while (vq_get(1) >= 0) acked += ACK_EVERY;
        const long n =
            std::min({static_cast<long>(block.size()), total - sent, acked + WINDOW - sent});
        if (n <= 0) {
            idle();
            continue;
        }
        for (long i = 0; i < n; ++i) block[static_cast<std::size_t>(i)] = pattern(sent + i);
        const int q = vq_puts(1, block.data(), static_cast<std::int16_t>(n));
        if (q < 0) {
            std::fprintf(stderr, "cable_bench: vq_puts failed, _vq_error = %d\n", _vq_error);
            return 1;
        }
        sent += q;
        if (q < n) idle();
    }
    // Until the receiver has acknowledged everything (its last acknowledgement also covers a
    // final piece shorter than ACK_EVERY): every byte has been delivered before the close.
    const auto end_wait = Clock::now();
    while (acked < total) {
        if (vq_get(1) >= 0) {
            acked += ACK_EVERY;
        } else if (Clock::now() - end_wait > std::chrono::seconds(10)) {
            std::fprintf(stderr, "cable_bench: no final acknowledgement\n");
            return 2;
        } else {
            idle();
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::printf("cable_bench send: %ld bytes in %.3f s, CPU %.3f s (%.0f ns per byte)\n", total,
                wall, cpu, cpu * 1e9 / static_cast<double>(total));
    return 0;
}

int run_recv(long total) {
    std::vector<std::uint8_t> block(8192);
    long received = 0;
    long bad = 0;
    double cpu0 = cpu_seconds();
    auto wall0 = Clock::now();
    auto last = Clock::now();
    while (received < total) {
        const int n = vq_gets(1, block.data(), static_cast<std::int16_t>(block.size()));
        if (n > 0) {
            if (received == 0) {
                wall0 = Clock::now();
                cpu0 = cpu_seconds();
            }
            for (int i = 0; i < n; ++i) {
                if (block[static_cast<std::size_t>(i)] != pattern(received + i)) ++bad;
            }
            const long before = received / ACK_EVERY;
            received += n;
            for (long a = before; a < received / ACK_EVERY; ++a) vq_put(1, 0x06);
            if (received == total && total % ACK_EVERY != 0) vq_put(1, 0x06); // the last piece
            last = Clock::now();
            continue;
        }
        if (received > 0 && Clock::now() - last > std::chrono::seconds(5)) {
            std::fprintf(stderr, "cable_bench: stalled after %ld of %ld bytes\n", received, total);
            return 2;
        }
        idle();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::printf("cable_bench recv: %ld bytes in %.3f s, %.2f MB/s, CPU %.3f s (%.0f ns per "
                "byte), %s\n",
                total, wall, static_cast<double>(total) / wall / 1e6, cpu,
                cpu * 1e9 / static_cast<double>(total), bad == 0 ? "data intact" : "DATA MISMATCH");
    return bad == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "recv") != 0)) {
        std::fprintf(stderr, "usage: cable_bench send|recv [bytes]\n");
        return 1;
    }
    (void)pc::dos_boot_unit;
    const long total = argc > 2 ? std::atol(argv[2]) : 4000000L;
    if (vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 16384, 8192, 1) != 1) {
        std::fprintf(stderr, "cable_bench: vq_open failed, _vq_error = %d\n", _vq_error);
        return 1;
    }
    if (vq_get_type(1) == 0x80) vq_fifo_on(1);
    const int rc = std::strcmp(argv[1], "send") == 0 ? run_send(total) : run_recv(total);
    vq_close(1, 0);
    return rc;
}
