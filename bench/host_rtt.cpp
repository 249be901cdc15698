// host_rtt - what the host itself takes for the round trip that rtt_bench measures, without
// the emulated PC or the line: two processes on a socketpair pass one byte back and forth,
// each sleeping in poll() until it comes, with 5 ms of quiet before each trip. Two wake-ups
// of a sleeping process per round trip, and nothing else: the floor under rtt_bench's figure
// (which adds the two character times of the line).
//
//   host_rtt [count]
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    int sv[2];
    if (count <= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        std::fprintf(stderr, "usage: host_rtt [count]\n");
        return 1;
    }
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::close(sv[0]);
        char c = 0;
        while (wait_readable(sv[1]) && ::read(sv[1], &c, 1) == 1 && ::write(sv[1], &c, 1) == 1) {
        }
        _exit(0);
    }
    ::close(sv[1]);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        ::usleep(5000);
        const auto sent = std::chrono::steady_clock::now();
        char c = 'x';
        if (::write(sv[0], &c, 1) != 1 || !wait_readable(sv[0]) || ::read(sv[0], &c, 1) != 1) {
            std::fprintf(stderr, "host_rtt: round trip %d failed\n", i);
            return 2;
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    ::close(sv[0]);
    ::waitpid(echo, nullptr, 0);
    std::sort(us.begin(), us.end());
    std::printf("host_rtt: %d round trips of one byte between two sleeping processes: min %.0f us, "
                "median %.0f us, 90%% %.0f us\n",
                count, us.front(), us[us.size() / 2], us[us.size() * 9 / 10]);
    return 0;
}
