// dosexit.cpp - program lifecycle: exit functions, normal and abnormal end, the unbuffered error
// output, the pause of whole seconds, start-up hooks and the termination signals.
//
// Exit functions run last-first at dos_exit and at a normal return from main (a C++ atexit
// trampoline), each taken off the list before it runs, so an exit function that itself ends the
// program never runs twice. Restore functions (terminal modes) run after them on every end,
// dos_abort included. A termination signal is never acted on inside its handler: the handler
// records it and writes a byte to a pipe that idle() watches, and a poll hook ends the program
// at the next poll point, where it is safe to close ports and restore vectors.

#include "dos.h"

#include "machine.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pc {
extern const int dos_boot_unit;
}
// Keeps the program start-up unit (boot.cpp) linked wherever the DOS services are.
[[maybe_unused]] __attribute__((used)) static const int* const boot_unit_anchor =
    &pc::dos_boot_unit;

namespace {

// The number of exit functions DOS C libraries keep.
inline constexpr std::size_t MAX_EXIT_FUNCTIONS = 32;

template <std::size_t N> struct function_stack {
    std::array<exit_function, N> entries{};
    std::size_t count = 0;

    bool push(exit_function function) {
        if (count == N) return false;
        entries[count++] = function;
        return true;
    }
    // Runs and removes the entries, last first.
    void run_all() {
        while (count > 0) {
            const exit_function function = entries[--count];
            function();
        }
    }
};

function_stack<MAX_EXIT_FUNCTIONS> exit_functions;
function_stack<MAX_EXIT_FUNCTIONS> restore_functions;
bool trampoline_registered = false;
bool exiting = false;

// ---- signals ----
volatile std::sig_atomic_t pending_signal = 0;
int wake_pipe[2] = {-1, -1};

void on_termination_signal(int signal_number) {
    const int saved_errno = errno;
    pending_signal = signal_number;
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

// The read end of the wake pipe in the machine's poll set, so that idle() returns on a signal.
class signal_wakeup final : public pc::HostSource {
  public:
    void prepare_poll(std::vector<pollfd>& fds) override {
        fds.push_back(pollfd{wake_pipe[0], POLLIN, 0});
    }
    void handle_poll(std::span<const pollfd> fds) override {
        if (fds.empty() || (fds[0].revents & POLLIN) == 0) return;
        char drain[64];
        while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
};

// A poll point can come inside a disable()..enable() section that will never be finished: the
// exit functions (closing ports, which waits for the transmitter) need interrupts served.
void end_on_pending_signal(pc::Machine& machine) {
    const int signal_number = pending_signal;
    if (signal_number == 0 || exiting) return;
    machine.set_interrupt_flag(true);
    dos_exit(128 + signal_number);
}

void run_exit_functions() {
    exiting = true;
    exit_functions.run_all();
    restore_functions.run_all();
}

// A normal return from main. Exit functions undo what the program did to the machine (ports,
// vectors); when no machine is left (a test binary whose machines are gone) there is nothing to
// undo, and running them would only build a fresh program machine on the way out.
void atexit_trampoline() {
    exiting = true;
    if (pc::Machine::current_or_null() != nullptr) exit_functions.run_all();
    exit_functions.count = 0;
    restore_functions.run_all();
}

void register_trampoline() {
    if (trampoline_registered) return;
    trampoline_registered = true;
    std::atexit(atexit_trampoline);
}

void write_all(int fd, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Somebody made the descriptor non-blocking: wait until it takes bytes again.
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
        } else {
            return;
        }
    }
}

} // namespace

int dos_atexit(exit_function function) {
    if (function == nullptr) return -1;
    register_trampoline();
    return exit_functions.push(function) ? 0 : -1;
}

int dos_atrestore(exit_function function) {
    if (function == nullptr) return -1;
    register_trampoline();
    return restore_functions.push(function) ? 0 : -1;
}

void dos_exit(int status) {
    run_exit_functions();
    std::exit(status);
}

void dos_abort() {
    static constexpr char message[] = "Abnormal program termination\r\n";
    dos_stderr_write(message, sizeof message - 1);
    exiting = true;
    restore_functions.run_all();
    std::_Exit(3);
}

void dos_stderr_write(const void* bytes, std::size_t count) {
    if (bytes != nullptr) write_all(STDERR_FILENO, bytes, count);
}

void dos_sleep(unsigned seconds) {
    pc::Machine& machine = pc::Machine::current();
    const std::uint64_t end = machine.now_ns() + std::uint64_t{seconds} * 1'000'000'000ULL;
    // An event at the end so that idle() wakes exactly then, whatever else is scheduled.
    const pc::EventId wake = machine.schedule(end, [] {});
    machine.poll_point();
    while (machine.now_ns() < end) machine.idle();
    machine.cancel(wake);
}

dos_startup_hook::dos_startup_hook(exit_function function) {
    // Start-up hooks only record where things are (no machine is needed yet), so running them
    // while the program's static objects are initialised is before main, as required.
    if (function != nullptr) function();
}

void dos_watch_signals(pc::Machine& machine) {
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    // Never destroyed: machines keep a pointer to it until they go.
    static signal_wakeup* const wakeup = new signal_wakeup;
    if (wake_pipe[0] >= 0) machine.add_host_source(wakeup);
    machine.add_poll_hook([&machine] { end_on_pending_signal(machine); });

    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
    register_trampoline();
}
