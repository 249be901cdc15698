// machine.cpp - the emulated PC: clock, scheduler, poll points, idle(), interrupt flag, I/O bus,
// vector table, software interrupts, memory, keyboard controller, timer, and the C surface of
// pc.h.
//
// Time. now is machine time in ns. The virtual clock moves it by io_cost_ns per bus access and
// by idle(), which jumps to the next event. The real clock sets it from CLOCK_MONOTONIC at every
// poll point outside interrupt handlers; inside a handler (or while catching up on events that
// fell due while the program was busy) it moves by io_cost_ns per access like the virtual clock,
// never beyond the host's time as last read. Events due in the past run one by one at their own
// time with the interrupts they raise delivered in between, so a late poll interleaves device
// events with handler calls as a real CPU would have.
//
// Reading the host clock costs more than the rest of a poll point, so a plain poll point reads
// it only every few accesses while accesses come quickly (sample_real): the stretch between two
// readings is kept near REAL_SAMPLE_TARGET_NS of host time and shrinks to every access as soon
// as accesses come slowly. Events due at the machine time already reached (fast pacing) run at
// once without a reading; idle() always reads the clock. On the real clock idle() wakes at
// once only for the events a waiting program needs (Machine::Wake); batched and quiet ones
// gather for a while and then run late, each at its own time. The virtual clock treats them
// all alike.
#include "machine.h"

#include "bios.h"
#include "pic.h"
#include "uart.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <new>
#include <sys/prctl.h>
#include <utility>

namespace pc {

namespace {

constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();
// How often a plain poll point (not idle) looks at the host descriptors (host time).
constexpr std::uint64_t HOST_POLL_INTERVAL_NS = 1'000'000;
constexpr std::uint32_t MEMORY_BYTES = 0x100000;

// The emulated memory. A fresh megabyte comes zeroed from calloc, whose pages the host maps
// only when they are first touched: a program uses a few kilobytes of BIOS data area and
// vectors, so the rest never costs resident memory. The memory of the last machine this
// thread took down is kept for the next one (cleared): test suites and fuzzers build
// thousands of machines, and a fresh megabyte each time costs more in page faults than the
// rest of a short run.
struct FreeMemory {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Memory = std::unique_ptr<std::uint8_t[], FreeMemory>;
thread_local Memory spare_memory;

Memory zeroed_memory() {
    if (spare_memory) {
        std::memset(spare_memory.get(), 0, MEMORY_BYTES);
        return std::move(spare_memory);
    }
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(MEMORY_BYTES, 1));
    if (!bytes) throw std::bad_alloc();
    return Memory(bytes);
}
constexpr int TIMER_IRQ = 0;
constexpr int KEYBOARD_IRQ = 1;
// IRQ source numbers; the UARTs use 0..3 (their COM index).
constexpr int SOURCE_TIMER = 8;
constexpr int SOURCE_KEYBOARD = 9;
// Real clock: the host time a plain poll point may go without reading the clock, and the most
// accesses it skips in a row.
constexpr std::uint64_t REAL_SAMPLE_TARGET_NS = 64000;
constexpr std::uint32_t REAL_SAMPLE_MAX_SKIP = 32;
// Real clock: a wake-up due this soon is waited for on the clock, not by sleeping.
constexpr std::uint64_t WAKE_SPIN_NS = 100'000;

// PIT channel 0 at 1193182 Hz divided by 65536: tick k comes at floor(k * 65536e9 / 1193182) ns.
constexpr std::uint64_t PIT_HZ = 1193182;
constexpr std::uint64_t TICK_NUMERATOR_NS = 65536ULL * 1'000'000'000ULL;
constexpr std::uint64_t TICK_WHOLE_NS = TICK_NUMERATOR_NS / PIT_HZ;
constexpr std::uint64_t TICK_REMAINDER = TICK_NUMERATOR_NS % PIT_HZ;

std::uint64_t tick_offset_ns(std::uint64_t k) {
    return k * TICK_WHOLE_NS + (k * TICK_REMAINDER) / PIT_HZ;
}

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// BIOS ticks since local midnight.
std::uint32_t local_time_of_day_ticks() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    const auto seconds =
        static_cast<std::uint64_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    return static_cast<std::uint32_t>((seconds * PIT_HZ / 65536) % TICKS_PER_DAY);
}

Machine* g_current = nullptr;
// The live machines, newest last; never destroyed, so that a machine ending during static
// destruction still finds it.
std::vector<Machine*>& live_machines() {
    static auto* machines = new std::vector<Machine*>;
    return *machines;
}
Machine* g_program_machine = nullptr;
bool g_building_program_machine = false;
bool g_program_exiting = false;

// At exit (after the program's own exit functions, which were registered later or run by the
// DOS exit service first) the program machine ends: lines closed, host state given back.
void destroy_program_machine_at_exit() {
    g_program_exiting = true;
    Machine::destroy_program_machine();
}

} // namespace

struct Machine::Impl {
    explicit Impl(Machine& machine) : self(machine) {}

    Machine& self;
    bool virtual_clock = true;
    std::uint64_t io_cost = 1000;
    std::uint64_t now = 0;
    std::uint64_t real_origin = 0; // monotonic time at machine time 0 (real clock)
    std::uint64_t horizon = 0;     // real clock: how far nested accesses may move time

    // ---- events ----
    EventId next_id = 1;
    std::uint64_t next_event = NEVER;

    // ---- CPU ----
    bool iflag = true;
    int handler_depth = 0;
    bool in_event = false;
    bool in_hooks = false;
    // The next poll point outside a handler runs the hooks (never without hooks; always on the
    // virtual clock).
    bool hooks_due = false;
    std::uint64_t next_hooks = 0; // real clock: when plain poll points run them again
    bool in_host_poll = false;
    std::array<interrupt_handler, 256> vectors{};
    Memory memory;

    // ---- devices ----
    PicPair pic;
    bool irq_waiting = false; // pic.pending(), kept after every change of the controllers
    std::array<std::uint32_t, 16> irq_sources{}; // bit per source driving each IRQ high
    std::array<std::unique_ptr<Uart>, 4> uarts;
    std::array<bool, 4> line_tried{};
    // The UART that answers in each block of 8 I/O addresses below BLOCKED_PORTS, once its
    // line is open; any other address (another device, an empty bus, a UART not yet wired or
    // elsewhere) takes the slow way (other_read, other_write).
    static constexpr std::uint16_t BLOCKED_PORTS = 0x400;
    std::array<Uart*, BLOCKED_PORTS / 8> uart_at{};
    std::function<std::unique_ptr<Line>(int)> line_factory;

    struct Key {
        std::uint16_t code;
        bool is_break;
    };
    std::deque<Key> keys;
    Key latch{0, false};
    bool latch_full = false;

    std::uint64_t tick_origin = 0;
    std::uint64_t ticks_generated = 0;
    EventId tick_event = 0;

    // ---- host ----
    std::vector<HostSource*> host_sources;
    std::vector<pollfd> fds;
    std::vector<std::pair<HostSource*, std::size_t>> slices; // each source's first entry in fds
    std::uint64_t next_host_poll = NEVER; // by host_clock(); NEVER without host sources
    std::vector<std::function<void()>> hooks;

    // Real clock sampling: the last reading, and how many more calls may reuse it.
    std::uint64_t last_real = 0;
    std::uint32_t sample_skip = 0;  // readings still to skip
    std::uint32_t sample_every = 0; // skips granted after each reading

    std::uint64_t real_now() {
        hooks_due = !hooks.empty();
        last_real = monotonic_ns() - real_origin;
        sample_skip = sample_every;
        return last_real;
    }

    // The host time for a plain poll point: a fresh reading, or while accesses come quickly
    // the last one. The number of calls that reuse a reading adapts so that they span about
    // REAL_SAMPLE_TARGET_NS; one slow stretch returns it to zero.
    std::uint64_t sample_real() {
        if (sample_skip > 0) {
            --sample_skip;
            return last_real;
        }
        return read_real();
    }

    [[gnu::noinline]] std::uint64_t read_real() {
        const std::uint64_t before = last_real;
        const std::uint32_t calls = sample_every + 1; // since the last reading, this one too
        const std::uint64_t real = monotonic_ns() - real_origin;
        if (real >= next_hooks) hooks_due = !hooks.empty();
        const std::uint64_t spent = real - before;
        if (spent * REAL_SAMPLE_MAX_SKIP < REAL_SAMPLE_TARGET_NS * calls) {
            sample_every = REAL_SAMPLE_MAX_SKIP;
        } else {
            const std::uint64_t fit = spent > 0 ? REAL_SAMPLE_TARGET_NS * calls / spent : 0;
            sample_every = static_cast<std::uint32_t>(fit > 1 ? fit - 1 : 0);
        }
        last_real = real;
        sample_skip = sample_every;
        return real;
    }

    // Pending events sorted latest first, so that the next one is at the back. A machine has
    // a handful at a time (timer, a few per UART and line): insertion near the back and a scan
    // for cancel cost less than a tree and a hash. An event is a plain function and its
    // object, so moving one is a copy of a few words; a std::function action (schedule()) is
    // kept in a box of its own that the event owns.
    struct Event {
        std::uint64_t at;
        EventId id;
        Wake wake;
        std::uint64_t slack; // how long a batched or quiet event may wait
        EventFn fn;
        void* object;
    };
    std::vector<Event> queue;

    using Action = std::function<void()>;
    static void run_boxed(void* box) {
        const std::unique_ptr<Action> action(static_cast<Action*>(box));
        (*action)();
    }
    static void drop(const Event& e) {
        if (e.fn == &run_boxed) delete static_cast<Action*>(e.object);
    }

    static bool later(const Event& a, std::uint64_t at, EventId id) {
        return a.at != at ? a.at > at : a.id > id;
    }

    void add_event(const Event& e) {
        if (e.at < next_event) { // the next one due (a device's step at once, often)
            queue.push_back(e);
            next_event = e.at;
            return;
        }
        auto pos = queue.end();
        while (pos != queue.begin() && !later(*(pos - 1), e.at, e.id)) --pos;
        queue.insert(pos, e);
        if (e.at < next_event) next_event = e.at;
    }

    // How long an event may wait for company (Machine::Wake). With the interrupt flag clear
    // (`batching` false) the program is spinning on a register, so only quiet events may wait.
    std::uint64_t slack_of(const Event& e, bool batching, bool for_output) const {
        if (e.wake == Wake::quiet) return e.slack;
        if (e.wake == Wake::batched && batching) return e.slack;
        if (e.wake == Wake::sending && batching)
            return for_output ? e.slack : std::min(e.slack, TURN_SLACK_NS);
        return 0;
    }

    // Real clock: when idle() must wake. The scan stops at the first event due after the
    // limit found so far.
    std::uint64_t wake_time(bool for_output) const {
        const bool batching = iflag && handler_depth == 0;
        std::uint64_t limit = NEVER;
        for (auto it = queue.rbegin(); it != queue.rend() && it->at < limit; ++it) {
            const std::uint64_t slack = slack_of(*it, batching, for_output);
            limit = std::min(limit, it->at > NEVER - slack ? NEVER : it->at + slack);
        }
        return limit;
    }

    // Whether the events due by `target` (the wake time) are a character stream the machine
    // may run ahead of the host's clock: some character's step is among them, and none of
    // them is wanted at its own time (a last character, a time-out, a key). Timer ticks go
    // along with a stream but never start one.
    bool stream_due_by(std::uint64_t target, bool for_output) const {
        if (target == NEVER) return false;
        const bool batching = iflag && handler_depth == 0;
        bool stream = false;
        for (auto it = queue.rbegin(); it != queue.rend() && it->at <= target; ++it) {
            if (it->id == tick_event) continue;
            if (slack_of(*it, batching, for_output) == 0) return false;
            stream = true;
        }
        return stream;
    }

    // Machine::idle_step(): the wake time, and whether the machine runs ahead to it at once.
    IdleStep idle_step(std::uint64_t real, bool for_output, std::uint64_t deadline) const {
        const std::uint64_t target = std::min(wake_time(for_output), deadline);
        if (deadline != NEVER || target <= real || !stream_due_by(target, for_output))
            return {false, target};
        if (target <= real + RUN_AHEAD_NS) return {true, target};
        return {false, target - RUN_AHEAD_NS + RUN_AHEAD_SPAN_NS};
    }

    bool remove_event(EventId id) {
        for (auto it = queue.end(); it != queue.begin();) {
            --it;
            if (it->id == id) {
                drop(*it);
                queue.erase(it);
                return true;
            }
        }
        return false;
    }

    // ---- time ----
    // The host descriptors are looked at by the host's time: events that run late, all at
    // once after a wait, would otherwise poll them again for every millisecond they cover.
    std::uint64_t host_clock() const { return virtual_clock ? now : last_real; }

    void update_next_event() { next_event = queue.empty() ? NEVER : queue.back().at; }

    // Runs the events due up to `limit`, each at its own time, delivering interrupts after each.
    void run_due(std::uint64_t limit) {
        if (in_event) return; // an event action's own accesses never run other events
        // Also what falls due while these run (a handler moving time on), up to quiescence.
        while (next_event <= std::max(limit, now)) {
            const Event event = queue.back();
            const std::uint64_t at = event.at;
            queue.pop_back();
            update_next_event();
            // The action sees its own time, also when it runs late inside a handler that
            // has moved time past it, so device timing never drifts.
            const std::uint64_t resume = std::max(now, at);
            now = at;
            in_event = true;
            event.fn(event.object);
            in_event = false;
            if (virtual_clock) {
                now = std::max(resume, now);
                deliver();
            } else {
                // The CPU takes the interrupt when the event happens, also when the host ran
                // this poll late: the handler runs at the event's time (moving on per access,
                // never beyond the host's time), as a real CPU would have served it.
                deliver();
                now = std::max(resume, now);
            }
        }
    }

    // Characters the host already holds, or that leave for it: their steps run now, each at
    // its own machine time, ahead of the host's clock, up to `target`. A step these lead to
    // that a program wants at its own time (the stream's last character, the time-out after
    // it) is left for the host's clock: the program sees it when idle() next waits for it.
    void run_ahead_to(std::uint64_t target, bool for_output) {
        while (next_event <= target) {
            const Event& e = queue.back();
            if (e.at > now && e.id != tick_event &&
                slack_of(e, iflag && handler_depth == 0, for_output) == 0)
                return;
            horizon = std::max(horizon, e.at);
            run_due(e.at);
        }
        horizon = std::max(horizon, target);
        now = std::max(now, target);
    }

    void advance_to(std::uint64_t target) {
        horizon = std::max(horizon, target);
        run_due(target);
        if (now < target) now = target;
    }

    // INTA + handler + IRET for every deliverable request. Every access asks; the answer is
    // usually no, so the check stays inline and the work does not.
    void deliver() {
        if (irq_waiting && iflag && handler_depth == 0 && !in_event) deliver_requests();
    }

    [[gnu::noinline]] void deliver_requests() {
        while (iflag && handler_depth == 0 && !in_event && irq_waiting) {
            std::uint8_t vec = 0;
            const int irq = pic.acknowledge(vec);
            irq_waiting = pic.pending();
            if (irq < 0) break;
            if (irq == TIMER_IRQ) set_irq(TIMER_IRQ, SOURCE_TIMER, false);
            const interrupt_handler handler = vectors[vec];
            iflag = false;
            ++handler_depth;
            if (handler) handler();
            --handler_depth;
            iflag = true;
            if (irq == KEYBOARD_IRQ) keyboard_served();
        }
    }

    // A poll point with nothing due (no event, no host poll, no interrupt to deliver, no
    // hooks to run) only lets time pass: a few compares, since every register access and
    // every memory read of the program is one. On the real clock outside handlers it also
    // samples the host clock; that, and whatever is due, is done out of line.
    void poll_point() {
        if (in_event) return;
        if (!virtual_clock && handler_depth == 0)
            plain_poll_point();
        else if (!nothing_due(now))
            poll_point_due();
    }

    // One bus access (an I/O or memory cycle): its time, then the poll point.
    void access() {
        if (virtual_clock) {
            now += io_cost;
        } else if (handler_depth > 0) {
            // No reading of the clock here: a handler is short, and one that waits for the
            // hardware waits in idle(), which reads it.
            now = std::min(now + io_cost, horizon);
        } else {
            plain_poll_point();
            return;
        }
        if (!in_event && !nothing_due(now)) poll_point_due();
    }

    bool nothing_due(std::uint64_t t) const {
        return t < next_event && host_clock() < next_host_poll &&
               (handler_depth > 0 || (!(irq_waiting && iflag) && !(hooks_due && !in_hooks)));
    }

    // The poll point of the real clock outside handlers, which moves time to the host's.
    [[gnu::noinline]] void plain_poll_point() {
        if (in_event) return;
        const std::uint64_t t = std::max(now, sample_real());
        horizon = std::max(horizon, t);
        if (nothing_due(t)) {
            now = t;
            return;
        }
        poll_point_due();
    }

    [[gnu::noinline]] void poll_point_due() {
        if (!virtual_clock && handler_depth == 0) {
            advance_to(last_real);
        } else if (next_event <= now) {
            run_due(now);
        }
        if (host_clock() >= next_host_poll && !in_host_poll) {
            poll_hosts(0);
            run_due(now);
        }
        deliver();
        // A handler may have scheduled work for now (the keyboard's next key, say).
        while (next_event <= now) {
            run_due(now);
            deliver();
        }
        if (hooks_due && handler_depth == 0 && !in_hooks) {
            hooks_due = virtual_clock;
            next_hooks = last_real + Machine::HOOK_INTERVAL_NS;
            in_hooks = true;
            for (std::size_t i = 0; i < hooks.size(); ++i) hooks[i]();
            in_hooks = false;
        }
    }

    // The next look at the host descriptors from a plain poll point, after one at `t`.
    void host_poll_after(std::uint64_t t) {
        next_host_poll = host_sources.empty() ? NEVER : t + HOST_POLL_INTERVAL_NS;
    }

    // Polls the host descriptors, waiting up to `wait_ns` (negative: no limit). Returns true
    // when something was ready or a signal interrupted the wait.
    bool poll_hosts(std::int64_t wait_ns) {
        host_poll_after(host_clock());
        if (in_host_poll) return false;
        in_host_poll = true;
        fds.clear();
        slices.clear();
        for (HostSource* source : host_sources) {
            const std::size_t start = fds.size();
            source->prepare_poll(fds);
            slices.emplace_back(source, start);
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (wait_ns >= 0) {
            ts.tv_sec = static_cast<time_t>(wait_ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(wait_ns % 1'000'000'000);
            timeout = &ts;
        }
        const int ready = ppoll(fds.empty() ? nullptr : fds.data(), fds.size(), timeout, nullptr);
        bool any = ready > 0 || (ready < 0 && errno == EINTR);
        for (std::size_t i = 0; i < slices.size(); ++i) {
            HostSource* source = slices[i].first;
            // A source may have gone away while another one was served.
            if (std::find(host_sources.begin(), host_sources.end(), source) == host_sources.end()) {
                continue;
            }
            const std::size_t start = slices[i].second;
            const std::size_t end = i + 1 < slices.size() ? slices[i + 1].second : fds.size();
            source->handle_poll(std::span<const pollfd>(fds.data() + start, end - start));
        }
        in_host_poll = false;
        return any;
    }

    void idle_until(std::uint64_t deadline, bool for_output = false) {
        if (in_event) return;
        if (virtual_clock) {
            if (!host_sources.empty() && poll_hosts(0)) {
                poll_point();
                return;
            }
            const std::uint64_t target = std::min(next_event, deadline);
            if (target != NEVER && target > now) now = target;
            poll_point();
            return;
        }
        const std::uint64_t real = real_now();
        const IdleStep step = idle_step(real, for_output, deadline);
        if (step.ahead) {
            run_ahead_to(step.at, for_output);
            poll_point();
            return;
        }
        const std::uint64_t target = step.at;
        std::int64_t wait = -1;
        if (target != NEVER) wait = target > real ? static_cast<std::int64_t>(target - real) : 0;
        if (wait > 0 && wait <= static_cast<std::int64_t>(WAKE_SPIN_NS)) {
            // The host's timers wake a sleeper this close tens of microseconds late on a busy
            // machine, most of a one-byte round trip: watch the clock instead, after one look
            // at the descriptors.
            if (host_sources.empty() || in_host_poll || !poll_hosts(0)) {
                while (monotonic_ns() - real_origin < target) {
                }
            }
        } else if (host_sources.empty() || in_host_poll) {
            if (wait > 0) {
                timespec ts{static_cast<time_t>(wait / 1'000'000'000),
                            static_cast<long>(wait % 1'000'000'000)};
                ppoll(nullptr, 0, &ts, nullptr);
            }
        } else {
            poll_hosts(wait);
        }
        const std::uint64_t woke = real_now();
        // The hosts were just looked at: the events that fell due meanwhile, run now, need
        // not look again.
        host_poll_after(woke);
        advance_to(woke);
        poll_point();
    }

    // ---- IRQ lines ----
    void set_irq(int irq, int source, bool level) {
        std::uint32_t& sources = irq_sources[static_cast<std::size_t>(irq)];
        const bool before = sources != 0;
        sources = level ? (sources | (1U << source)) : (sources & ~(1U << source));
        const bool after = sources != 0;
        if (before != after) {
            pic.set_irq(irq, after);
            // A falling line leaves the requests latched as they are.
            if (after) irq_waiting = pic.pending();
        }
    }

    // ---- PIT channel 0 ----
    void schedule_tick() {
        ++ticks_generated;
        const std::uint64_t at = tick_origin + tick_offset_ns(ticks_generated);
        // A program waiting for the tick count can take it a little late: its waits are
        // whole ticks long.
        tick_event = self.schedule_batched(at, [this] {
            // A new rising edge each period; a request still latched from the last period
            // merges with it, as on the real controller.
            set_irq(TIMER_IRQ, SOURCE_TIMER, false);
            set_irq(TIMER_IRQ, SOURCE_TIMER, true);
            schedule_tick();
        });
    }

    // ---- keyboard controller ----
    void present_key() {
        if (latch_full || keys.empty()) return;
        latch = keys.front();
        keys.pop_front();
        latch_full = true;
        set_irq(KEYBOARD_IRQ, SOURCE_KEYBOARD, true);
    }

    void keyboard_served() {
        latch_full = false;
        set_irq(KEYBOARD_IRQ, SOURCE_KEYBOARD, false);
        if (!keys.empty()) self.schedule(now, [this] { present_key(); });
    }

    // ---- serial ports ----
    void map_uarts() {
        uart_at.fill(nullptr);
        for (std::size_t i = 0; i < uarts.size(); ++i) {
            Uart* u = uarts[i].get();
            if (u && line_tried[i] && u->base() < BLOCKED_PORTS && (u->base() & 7) == 0)
                uart_at[u->base() / 8] = u;
        }
    }

    // The UART at `port` on the fast way, or nullptr.
    Uart* mapped_uart(std::uint16_t port) const {
        return port < BLOCKED_PORTS ? uart_at[port / 8] : nullptr;
    }

    // A UART that mapped_uart() does not give: its line opened at its first access.
    Uart* unmapped_uart(std::uint16_t port) {
        for (std::size_t i = 0; i < uarts.size(); ++i) {
            Uart* u = uarts[i].get();
            if (!u || static_cast<std::uint16_t>(port - u->base()) >= 8) continue;
            if (!line_tried[i]) {
                u = open_line(i);
                map_uarts();
            }
            return u;
        }
        return nullptr;
    }

    static bool is_pic_port(std::uint16_t port) {
        return port == PIC_MASTER_CMD || port == PIC_MASTER_DATA || port == PIC_SLAVE_CMD ||
               port == PIC_SLAVE_DATA;
    }

    [[gnu::noinline]] std::uint8_t other_read(std::uint16_t port) {
        if (is_pic_port(port)) return pic.read(port);
        if (port == 0x60) return static_cast<std::uint8_t>(latch.code >> 8); // the scan code
        if (Uart* u = unmapped_uart(port))
            return u->read(static_cast<std::uint8_t>(port - u->base()));
        return 0xFF;
    }

    [[gnu::noinline]] void other_write(std::uint16_t port, std::uint8_t value) {
        if (Uart* u = unmapped_uart(port))
            u->write(static_cast<std::uint8_t>(port - u->base()), value);
    }

    Uart* open_line(std::size_t index) {
        line_tried[index] = true;
        if (!line_factory) return uarts[index].get();
        std::unique_ptr<Line> line = line_factory(static_cast<int>(index + 1));
        if (!line) {
            uarts[index].reset(); // the setting could not be honoured: no UART at COMn
            return nullptr;
        }
        uarts[index]->attach_line(std::move(line));
        return uarts[index].get();
    }
};

// ---- Machine -------------------------------------------------------------------------------

Machine::Machine(const MachineConfig& config)
    : config_(config), impl_(std::make_unique<Impl>(*this)) {
    live_machines().push_back(this);
    g_current = this;
    Impl& m = *impl_;
    m.virtual_clock = config_.clock == ClockKind::virtual_clock;
    m.io_cost = config_.io_cost_ns;
    m.real_origin = monotonic_ns();
    // A wake-up for a byte must come when it is due: the host's default slack of 50 us on
    // timed waits would be most of a round trip's budget.
    if (!m.virtual_clock) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    m.memory = zeroed_memory();
    const std::uint32_t start_ticks = config_.start_ticks
                                          ? *config_.start_ticks
                                          : (m.virtual_clock ? 0 : local_time_of_day_ticks());
    bios_install(*this, start_ticks);
    for (int com = 1; com <= 4; ++com) {
        const PortConfig& port = config_.ports[static_cast<std::size_t>(com - 1)];
        if (port.type == UartType::none) continue;
        const ComResources res = com_resources(config_.profile, com);
        m.uarts[static_cast<std::size_t>(com - 1)] = std::make_unique<Uart>(
            *this, port.type, res.base, res.irq, com - 1, port.pacing, port.baud_base);
    }
    m.map_uarts();
    m.tick_origin = 0;
    m.schedule_tick();
}

Machine::~Machine() {
    // Lines first: they may remove host sources and cancel events of this machine.
    for (auto& u : impl_->uarts) u.reset();
    for (const Impl::Event& e : impl_->queue) Impl::drop(e);
    impl_->queue.clear();
    spare_memory = std::move(impl_->memory);
    std::erase(live_machines(), this);
    g_current = live_machines().empty() ? nullptr : live_machines().back();
}

Machine& Machine::current() {
    if (g_current) return *g_current;
    if (!g_program_machine && !g_building_program_machine) {
        g_building_program_machine = true;
        MachineConfig config = config_from_environment();
        config.clock = ClockKind::real;
        g_program_machine = new Machine(config);
        if (g_program_exiting) {
            // A platform call after the program machine ended at exit gets a bare machine:
            // no host lines or keyboard are opened again on the way out.
        } else {
            static const bool registered = std::atexit(&destroy_program_machine_at_exit) == 0;
            (void)registered;
            boot_program_machine(*g_program_machine);
        }
        g_building_program_machine = false;
    }
    return *g_current;
}

Machine* Machine::current_or_null() {
    return g_current;
}

void Machine::destroy_program_machine() {
    Machine* machine = g_program_machine;
    g_program_machine = nullptr;
    delete machine;
}

std::uint64_t Machine::now_ns() const {
    return impl_->now;
}

EventId Machine::schedule(std::uint64_t at_ns, std::function<void()> action) {
    return schedule_wake(at_ns, Wake::now, 0, std::move(action));
}

EventId Machine::schedule_quiet(std::uint64_t at_ns, std::function<void()> action,
                                std::uint64_t slack_ns) {
    return schedule_wake(at_ns, Wake::quiet, slack_ns, std::move(action));
}

EventId Machine::schedule_batched(std::uint64_t at_ns, std::function<void()> action,
                                  std::uint64_t slack_ns) {
    return schedule_wake(at_ns, Wake::batched, slack_ns, std::move(action));
}

EventId Machine::schedule_wake(std::uint64_t at_ns, Wake wake, std::uint64_t slack_ns,
                               std::function<void()> action) {
    auto box = std::make_unique<Impl::Action>(std::move(action));
    const EventId id = schedule_call(at_ns, wake, slack_ns, &Impl::run_boxed, box.get());
    box.release(); // the event owns it now
    return id;
}

EventId Machine::schedule_call(std::uint64_t at_ns, Wake wake, std::uint64_t slack_ns, EventFn fn,
                               void* object) {
    Impl& m = *impl_;
    const EventId id = m.next_id++;
    m.add_event(Impl::Event{at_ns, id, wake, slack_ns, fn, object});
    return id;
}

void Machine::set_wake(EventId id, Wake wake, std::uint64_t slack_ns) {
    auto& queue = impl_->queue;
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->id == id) {
            it->wake = wake;
            it->slack = slack_ns;
            return;
        }
    }
    assert(false && "set_wake: no such event pending"); // the caller kept one that has run
}

EventId Machine::reschedule(EventId id, std::uint64_t at_ns, Wake wake, std::uint64_t slack_ns) {
    Impl& m = *impl_;
    auto& queue = m.queue;
    std::size_t i = queue.size();
    while (i > 0 && queue[i - 1].id != id) --i;
    if (i == 0) return 0;
    --i;
    Impl::Event moved{at_ns, m.next_id++, wake, slack_ns, queue[i].fn, queue[i].object};
    // Moved within the queue, latest first: towards the front past what is due before it,
    // towards the back past what is due after it.
    while (i > 0 && !Impl::later(queue[i - 1], moved.at, moved.id)) {
        queue[i] = queue[i - 1];
        --i;
    }
    while (i + 1 < queue.size() && Impl::later(queue[i + 1], moved.at, moved.id)) {
        queue[i] = queue[i + 1];
        ++i;
    }
    queue[i] = moved;
    m.update_next_event();
    return moved.id;
}

std::uint64_t Machine::next_event_ns() const {
    return impl_->next_event;
}

std::uint64_t Machine::wake_time_ns(bool for_output) const {
    return impl_->wake_time(for_output);
}

Machine::IdleStep Machine::idle_step(std::uint64_t real_ns, bool for_output) const {
    return impl_->idle_step(real_ns, for_output, NEVER);
}

void Machine::run_ahead(std::uint64_t to_ns, bool for_output) {
    impl_->run_ahead_to(to_ns, for_output);
}

void Machine::cancel(EventId id) {
    Impl& m = *impl_;
    if (id == 0 || !m.remove_event(id)) return;
    m.update_next_event();
}

void Machine::poll_point() {
    impl_->poll_point();
}

void Machine::bus_cycle() {
    impl_->access();
}

void Machine::idle() {
    impl_->idle_until(NEVER);
}

void Machine::idle_for_output() {
    impl_->idle_until(NEVER, true);
}

void Machine::advance(std::uint64_t ns) {
    Impl& m = *impl_;
    const std::uint64_t deadline = m.now + ns;
    m.poll_point();
    while (m.now < deadline) m.idle_until(deadline);
}

bool Machine::run_until(const std::function<bool()>& done, std::uint64_t limit_ns) {
    Impl& m = *impl_;
    const std::uint64_t deadline = m.now + limit_ns;
    for (;;) {
        m.poll_point();
        if (done()) return true;
        if (m.now >= deadline) return false;
        m.idle_until(deadline);
    }
}

void Machine::add_host_source(HostSource* source) {
    impl_->host_sources.push_back(source);
    impl_->next_host_poll = 0;
}

void Machine::remove_host_source(HostSource* source) {
    auto& v = impl_->host_sources;
    v.erase(std::remove(v.begin(), v.end(), source), v.end());
    if (v.empty()) impl_->next_host_poll = NEVER;
}

void Machine::add_poll_hook(std::function<void()> hook) {
    impl_->hooks.push_back(std::move(hook));
    impl_->hooks_due = true;
}

bool Machine::interrupt_flag() const {
    return impl_->iflag;
}

void Machine::set_interrupt_flag(bool on) {
    impl_->iflag = on;
    if (on) impl_->deliver();
}

bool Machine::in_interrupt() const {
    return impl_->handler_depth > 0;
}

std::uint8_t Machine::io_read(std::uint16_t port) {
    Impl& m = *impl_;
    m.access();
    Uart* u = m.mapped_uart(port);
    const std::uint8_t value = u ? u->read(port & 7) : m.other_read(port);
    m.deliver();
    return value;
}

void Machine::io_write(std::uint16_t port, std::uint8_t value) {
    Impl& m = *impl_;
    m.access();
    if (Uart* u = m.mapped_uart(port)) {
        u->write(port & 7, value);
    } else if (Impl::is_pic_port(port)) { // the end-of-interrupt of every interrupt
        m.pic.write(port, value);
        m.irq_waiting = m.pic.pending();
    } else {
        m.other_write(port, value);
    }
    m.deliver();
}

interrupt_handler Machine::vector(std::uint8_t number) const {
    return impl_->vectors[number];
}

void Machine::set_vector(std::uint8_t number, interrupt_handler handler) {
    impl_->vectors[number] = handler;
}

void Machine::software_interrupt(std::uint8_t number) {
    Impl& m = *impl_;
    const bool saved = m.iflag;
    m.iflag = false;
    if (interrupt_handler h = m.vectors[number]) h();
    m.iflag = saved;
    if (saved) m.deliver();
}

void Machine::set_irq_level(int irq, int source, bool level) {
    // A device wired to no line, or a source number beyond the 32 a line tells apart, is a
    // fault of the caller; a release build ignores the line as it always did.
    assert(irq >= 0 && irq <= 15);
    assert(source >= 0 && source < 32);
    if (irq < 0 || irq > 15) return;
    impl_->set_irq(irq, source, level);
}

std::uint8_t Machine::mem_read(std::uint32_t linear) const {
    return impl_->memory[linear & (MEMORY_BYTES - 1)];
}

void Machine::mem_write(std::uint32_t linear, std::uint8_t value) {
    impl_->memory[linear & (MEMORY_BYTES - 1)] = value;
}

Uart* Machine::uart(int com) {
    if (com < 1 || com > 4) return nullptr;
    return impl_->uarts[static_cast<std::size_t>(com - 1)].get();
}

void Machine::attach_line(int com, std::unique_ptr<Line> line) {
    if (com < 1 || com > 4) return;
    const auto i = static_cast<std::size_t>(com - 1);
    impl_->line_tried[i] = true;
    impl_->map_uarts();
    if (Uart* u = impl_->uarts[i].get()) u->attach_line(std::move(line));
}

void Machine::set_line_factory(std::function<std::unique_ptr<Line>(int com)> factory) {
    impl_->line_factory = std::move(factory);
}

void Machine::key_event(std::uint16_t code) {
    impl_->keys.push_back({code, false});
    impl_->present_key();
}

void Machine::ctrl_break_event() {
    impl_->keys.push_back({0, true});
    impl_->present_key();
}

std::uint16_t Machine::keyboard_latch() const {
    return impl_->latch.code;
}

bool Machine::keyboard_latch_is_break() const {
    return impl_->latch.is_break;
}

// Until the program start-up unit provides it, a program machine has no host devices.
__attribute__((weak)) void boot_program_machine(Machine&) {}

} // namespace pc

// ---- the C surface ---------------------------------------------------------------------------

namespace {

// Machine::current() with its common case inline: every call below is a poll point.
inline pc::Machine& machine() {
    pc::Machine* m = pc::Machine::current_or_null();
    return m ? *m : pc::Machine::current();
}

std::uint32_t linear_address(std::uint16_t seg, std::uint16_t off) {
    return (std::uint32_t{seg} << 4) + off;
}

// A memory access: one bus cycle of time, then the poll point.
pc::Machine& memory_cycle() {
    pc::Machine& m = machine();
    m.bus_cycle();
    return m;
}

} // namespace

// The two accesses of every register: the machine's own call is their whole body.
std::uint8_t inportb(std::uint16_t port) {
    return machine().io_read(port);
}

void outportb(std::uint16_t port, std::uint8_t value) {
    machine().io_write(port, value);
}

void disable() {
    pc::Machine& m = machine();
    m.poll_point();
    m.set_interrupt_flag(false);
}

void enable() {
    pc::Machine& m = machine();
    m.set_interrupt_flag(true);
    m.poll_point();
}

bool interrupts_enabled() {
    return machine().interrupt_flag();
}

interrupt_handler getvect(std::uint8_t vector) {
    return machine().vector(vector);
}

void setvect(std::uint8_t vector, interrupt_handler handler) {
    machine().set_vector(vector, handler);
}

void chain_intr(interrupt_handler handler) {
    if (handler) handler();
}

void geninterrupt(std::uint8_t vector) {
    machine().software_interrupt(vector);
}

std::uint8_t peekb(std::uint16_t seg, std::uint16_t off) {
    return memory_cycle().mem_read(linear_address(seg, off));
}

std::uint16_t peek(std::uint16_t seg, std::uint16_t off) {
    pc::Machine& m = memory_cycle();
    const std::uint32_t a = linear_address(seg, off);
    return static_cast<std::uint16_t>(m.mem_read(a) | (m.mem_read(a + 1) << 8));
}

std::uint32_t peekl(farptr p) {
    pc::Machine& m = memory_cycle();
    const std::uint32_t a = linear_address(p.seg, p.off);
    return static_cast<std::uint32_t>(m.mem_read(a)) |
           (static_cast<std::uint32_t>(m.mem_read(a + 1)) << 8) |
           (static_cast<std::uint32_t>(m.mem_read(a + 2)) << 16) |
           (static_cast<std::uint32_t>(m.mem_read(a + 3)) << 24);
}

void pokeb(std::uint16_t seg, std::uint16_t off, std::uint8_t value) {
    memory_cycle().mem_write(linear_address(seg, off), value);
}

void poke(std::uint16_t seg, std::uint16_t off, std::uint16_t value) {
    pc::Machine& m = memory_cycle();
    const std::uint32_t a = linear_address(seg, off);
    m.mem_write(a, static_cast<std::uint8_t>(value));
    m.mem_write(a + 1, static_cast<std::uint8_t>(value >> 8));
}

void idle() {
    machine().idle();
}

void idle_for_output() {
    machine().idle_for_output();
}

std::uint32_t uart_baud_base(std::uint16_t base) {
    pc::Machine& m = machine();
    m.bus_cycle();
    for (int com = 1; com <= 4; ++com) {
        if (const pc::Uart* u = m.uart(com); u && u->base() == base) return u->baud_base();
    }
    return pc::UART_CLOCK_BAUD;
}
