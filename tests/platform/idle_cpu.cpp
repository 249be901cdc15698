// idle_cpu - waits N seconds (default 1) of real machine time in an idle() loop, the way a
// program waits for a byte or a key, and checks that the wait gave the CPU away: user + system
// time must stay under 5% of the wall time. Prints the figures; exit status 1 when over.
#include "machine.h"
#include "pc.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A quiet host descriptor (a pipe nobody writes), as a cable or pty would be while the peer
// says nothing: idle() must block on it, not spin.
struct QuietSource final : pc::HostSource {
    int fd = -1;
    void prepare_poll(std::vector<pollfd>& fds) override { fds.push_back({fd, POLLIN, 0}); }
    void handle_poll(std::span<const pollfd>) override {}
};

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    pc::MachineConfig config;
    config.clock = pc::ClockKind::real;
    pc::Machine machine(config);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 2;
    QuietSource quiet;
    quiet.fd = pipe_fds[0];
    machine.add_host_source(&quiet);
    // A port that is open and quiet, as in a transfer waiting for the peer.
    outportb(0x3F8 + 4, 0x0B);
    outportb(0x3F8 + 1, 0x0D);
    const double cpu0 = cpu_seconds();
    const double wall0 = wall_seconds();
    const auto until = machine.now_ns() + static_cast<std::uint64_t>(seconds * 1e9);
    while (machine.now_ns() < until) {
        if (inportb(0x3F8 + 5) & 0x01) inportb(0x3F8);
        idle();
    }
    machine.remove_host_source(&quiet);
    const double cpu = cpu_seconds() - cpu0;
    const double wall = wall_seconds() - wall0;
    std::printf("idle wait: wall %.3f s, cpu %.4f s (%.2f%%)\n", wall, cpu, 100.0 * cpu / wall);
    return cpu < 0.05 * wall ? 0 : 1;
}
