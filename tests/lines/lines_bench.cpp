// lines_bench - one-way throughput of two cable ends in one process.
//
//   lines_bench [megabytes]     prints "cable: N MB in S s = R MB/s"
//   lines_bench idle SPEC       COM1 on SPEC, idle for 2 s on the real clock: the CPU it took
//
// The sender keeps its output queue full, the receiver takes every byte with receive(), as a
// fast-paced UART would; both are served from one poll(2) loop.
#include "lines.h"
#include "lines_host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int idle(const std::string& spec) {
    pc::MachineConfig config;
    config.clock = pc::ClockKind::real;
    pc::Machine machine(config);
    std::string error;
    auto line = pc::make_line(machine, 1, spec, error);
    if (!line) {
        std::fprintf(stderr, "lines_bench: %s: %s\n", spec.c_str(), error.c_str());
        return 1;
    }
    machine.attach_line(1, std::move(line));
    double before = cpu_seconds();
    machine.run_until([] { return false; }, 2'000'000'000);
    std::printf("idle %s: %.3f s CPU in 2 s\n", spec.c_str(), cpu_seconds() - before);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "idle") return idle(argv[2]);
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t total = megabytes * 1000 * 1000;
    char directory[] = "/tmp/vqlines-bench-XXXXXX";
    if (!::mkdtemp(directory)) return 1;
    std::string error;
    auto a = pc::lines::open_cable("bench", directory, error);
    auto b = pc::lines::open_cable("bench", directory, error);
    if (!a || !b) {
        std::fprintf(stderr, "lines_bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<pollfd> fds;
    auto serve = [&](int timeout_ms) {
        fds.clear();
        a->prepare_poll(fds);
        std::size_t split = fds.size();
        b->prepare_poll(fds);
        ::poll(fds.data(), fds.size(), timeout_ms);
        a->handle_poll(std::span<const pollfd>(fds.data(), split));
        b->handle_poll(std::span<const pollfd>(fds.data() + split, fds.size() - split));
    };
    while (!a->far_connected() || !b->far_connected()) serve(10);

    auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0, received = 0;
    std::uint8_t value = 0;
    while (received < total) {
        while (sent < total && a->can_transmit()) {
            a->transmit(value++);
            ++sent;
        }
        serve(100);
        while (b->receive()) ++received;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("cable: %zu MB in %.2f s = %.1f MB/s\n", megabytes, seconds,
                static_cast<double>(total) / 1e6 / seconds);
    a.reset();
    b.reset();
    std::string command = std::string("rm -rf ") + directory;
    return std::system(command.c_str()) == 0 ? 0 : 1;
}
