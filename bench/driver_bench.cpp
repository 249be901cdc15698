// driver_bench - throughput and CPU cost of the port driver: COM1 sends with vq_put, COM2 reads
// with vq_get, over the in-process null modem with fast pacing on the real clock. Reports bytes
// per second and host CPU nanoseconds per byte.
//
//   driver_bench [bytes] [fifo]     default 4000000 bytes, FIFOs on (fifo=0: off)

#include "machine.h"
#include "testpeer.h"
#include "vqcomm.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 4000000L;
    const bool fifo = argc > 2 ? std::atoi(argv[2]) != 0 : true;

    pc::MachineConfig config;
    config.clock = pc::ClockKind::real;
    config.ports[0].pacing = pc::Pacing::fast;
    config.ports[1].pacing = pc::Pacing::fast;
    pc::Machine machine(config);
    pc::connect_null_modem(machine, 1, 2);
    _vq_reset_for_tests();
    if (vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 4096, 2048, 1) != 1 ||
        vq_open(2, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 4096, 2048, 1) != 2) {
        std::fprintf(stderr, "driver_bench: open failed, _vq_error = %d\n", _vq_error);
        return 1;
    }
    if (fifo) {
        vq_fifo_on(1);
        vq_fifo_on(2);
    }

    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    auto last_progress = wall0;
    constexpr long window = 2048;
    long sent = 0, received = 0;
    std::uint32_t check = 0, expect = 0;
    while (received < total) {
        bool progress = false;
        // The plain driver has no flow control: keep no more in flight than COM2's ring holds.
        while (sent < total && sent - received < window &&
               vq_put(1, static_cast<std::uint8_t>(sent * 31)) == 0) {
            expect += static_cast<std::uint8_t>(sent * 31);
            ++sent;
            progress = true;
        }
        for (int c; (c = vq_get(2)) >= 0;) {
            check += static_cast<std::uint32_t>(c);
            ++received;
            progress = true;
        }
        if (progress) {
            last_progress = std::chrono::steady_clock::now();
        } else {
            if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(2)) {
                std::fprintf(stderr, "driver_bench: stalled after %ld of %ld bytes\n", received,
                             total);
                return 2;
            }
            idle();
        }
    }
    const double cpu = cpu_seconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    vq_close(1, 1);
    vq_close(2, 1);

    std::printf("driver_bench: %ld bytes, FIFO %s, %s\n", total, fifo ? "on" : "off",
                check == expect ? "data intact" : "DATA MISMATCH");
    std::printf("  %.0f bytes/s, %.0f ns CPU per byte (wall %.3f s, CPU %.3f s)\n",
                static_cast<double>(total) / wall, cpu * 1e9 / static_cast<double>(total), wall,
                cpu);
    return check == expect ? 0 : 2;
}
