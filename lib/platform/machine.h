// machine.h - the emulated PC: clock, event scheduler, CPU interrupt flag, I/O bus, 8259 pair,
// vector table, BIOS memory, UARTs and the host descriptors that feed them.
//
// One host thread. The CPU takes interrupts only at poll points (every call of pc.h/dos.h). At a
// poll point the machine runs its due events in time order and, while the interrupt flag is set,
// after each event delivers every pending unmasked interrupt by calling the vector's handler with
// the flag cleared (an INTA cycle and an IRET). Within disable()..enable() nothing is delivered.
//
// Clocks: the real clock follows the host's monotonic clock and idle() blocks in poll(2) until
// the next event or host descriptor; the virtual clock (tests) moves only by a fixed cost per I/O
// access and by idle(), which jumps straight to the next event, so runs are exactly repeatable.
#pragma once

#include "line.h"
#include "pc.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <vector>

namespace pc {

enum class ClockKind : std::uint8_t { real, virtual_clock };
enum class Pacing : std::uint8_t { timed, fast };
enum class Profile : std::uint8_t { at, ps2_model_fc_sub4 };
enum class UartType : std::uint8_t { none, i8250, i16450, i16550, i16550a };

inline constexpr std::uint32_t TICKS_PER_DAY = 0x1800B0;
// 65536 / 1193182 s is 54925401.15 ns; this is a little more, so that letting n * NS_PER_TICK
// pass always covers n ticks (tick k comes at floor(k * 65536e9 / 1193182) ns).
inline constexpr std::uint64_t NS_PER_TICK = 54925493;

struct PortConfig {
    UartType type = UartType::i16550a;
    Pacing pacing = Pacing::timed;
    std::uint32_t baud_base = 115200; // the UART's rate at divisor 1 (its clock / 16)
    std::string line_spec;            // empty: "cable:COMn"
    // Trace file of this port's line (empty: none), and the setting it came from, for messages.
    std::string trace_path;
    std::string trace_setting;
};

struct MachineConfig {
    ClockKind clock = ClockKind::real;
    Profile profile = Profile::at;
    std::array<PortConfig, 4> ports{}; // COM1..COM4
    std::uint32_t data_area_bytes = 64000;
    // VQ_ZRESUME: ZMODEM senders offer crash recovery (off: files are offered to be written anew).
    bool zmodem_resume = true;
    // VQ_ZPAUSE: seconds of each ZMODEM pause, 0 to 60 (the programs hand it to the library).
    unsigned zmodem_pause_seconds = 1;
    // Initial BIOS tick count; empty: the local time of day (virtual clock: 0).
    std::optional<std::uint32_t> start_ticks;
    std::uint64_t io_cost_ns = 1000; // virtual clock: time one I/O access takes
};

// Reads VQ_* settings (README). Bad values are reported on stderr naming the setting.
MachineConfig config_from_environment();

class Uart;

// A source of host events: contributes descriptors to the poll set and handles their readiness.
class HostSource {
  public:
    virtual void prepare_poll(std::vector<pollfd>& fds) = 0;
    // Called after poll(2) (or with no waiting at a plain poll point) with the same entries
    // this source added, revents filled in.
    virtual void handle_poll(std::span<const pollfd> fds) = 0;

  protected:
    ~HostSource() = default;
};

using EventId = std::uint64_t;
// A device's own event action: a plain function called with the object it was scheduled for.
using EventFn = void (*)(void* object);

class Machine {
  public:
    explicit Machine(const MachineConfig& config);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the C surface talks to. Programs get one built from the environment on the
    // real clock at their first platform call; tests construct one, which becomes current.
    static Machine& current();
    static Machine* current_or_null();
    // Tests and programs that end early: destroys the lazily built program machine, if any.
    static void destroy_program_machine();

    const MachineConfig& config() const { return config_; }

    // ---- time and events ----
    std::uint64_t now_ns() const;
    EventId schedule(std::uint64_t at_ns, std::function<void()> action);
    // How soon idle() on the real clock must wake for an event. `now`: at its time (what a
    // waiting program needs: the last byte of a burst, a key, a time-out). `batched`: an
    // interrupt in the middle of a stream (a byte with more behind it, a timer tick), which
    // may wait for company while the interrupt flag is set. `quiet`: a device step that
    // software cannot see until it next reads a register (a character moving inside a UART,
    // no interrupt raised), which may wait in any case. `sending`: the end of a character in
    // the middle of a transmitted stream fed from a ring the machine cannot see, whose end
    // shows only as its characters run: batched, for its full slack while the program waits
    // for room in that ring (idle_for_output: the ring is full, the stream goes on), for at
    // most TURN_SLACK_NS otherwise (the program may wait for an answer to what it sends, which
    // the far end gives only after the last character). How long (the slack) is given with
    // the event, BATCH_SLACK_NS unless said otherwise.
    // Late events run at their own times, and so do the handlers they call: devices and
    // handlers see what they would have seen on time, the host sees fewer wake-ups. The
    // virtual clock makes no difference between them.
    enum class Wake : std::uint8_t { now, batched, quiet, sending };
    static constexpr std::uint64_t BATCH_SLACK_NS = 4'000'000;
    static constexpr std::uint64_t TURN_SLACK_NS = 1'000'000;
    // Like schedule(), with the given wake-up class.
    EventId schedule_quiet(std::uint64_t at_ns, std::function<void()> action,
                           std::uint64_t slack_ns = BATCH_SLACK_NS);
    EventId schedule_batched(std::uint64_t at_ns, std::function<void()> action,
                             std::uint64_t slack_ns = BATCH_SLACK_NS);
    EventId schedule_wake(std::uint64_t at_ns, Wake wake, std::uint64_t slack_ns,
                          std::function<void()> action);
    // Like schedule_wake() with `fn(object)` as the action: nothing is built or allocated, for
    // the events a device schedules for every character.
    EventId schedule_call(std::uint64_t at_ns, Wake wake, std::uint64_t slack_ns, EventFn fn,
                          void* object);
    // A device learned more about a pending event (a byte was queued behind the one being
    // sent): its wake-up class changes, its time and action stay.
    void set_wake(EventId id, Wake wake, std::uint64_t slack_ns = BATCH_SLACK_NS);
    // Cancels `id` and schedules its action again at `at_ns` with `wake`, as cancel() and a
    // new schedule would (the event sorts after those already due then), without building
    // the action anew. Returns the new id, 0 when `id` was not pending.
    EventId reschedule(EventId id, std::uint64_t at_ns, Wake wake,
                       std::uint64_t slack_ns = BATCH_SLACK_NS);
    // The time of the next pending event (UINT64_MAX when there is none).
    std::uint64_t next_event_ns() const;
    // When idle() (or idle_for_output()) on the real clock would wake for the events now
    // pending, as the rules above give it (machine time; never: UINT64_MAX). Tests check the
    // rules on the virtual clock.
    std::uint64_t wake_time_ns(bool for_output = false) const;
    // A stream of characters (a UART's steps that may wait, with none due that a program
    // wants at its own time) need not follow the host's clock: the characters a host line
    // holds come in as soon as they are read, those sent leave for the host early, each
    // still at its own machine time. idle() on the real clock then runs the machine ahead to
    // its wake time at once, as long as that is no more than RUN_AHEAD_NS ahead of the host;
    // beyond, it sleeps until the stream can run RUN_AHEAD_SPAN_NS ahead again, so that one
    // wake-up serves that much of the line. Whatever a program waits for at its own time (a
    // last character, a time-out, a key) waits for the host's clock as before, so a
    // turnaround is as quick as ever and the lead is gone by the end of each burst. Timer
    // ticks go along with a stream but never start one: a quiet machine keeps to the host.
    static constexpr std::uint64_t RUN_AHEAD_NS = 30'000'000;
    static constexpr std::uint64_t RUN_AHEAD_SPAN_NS = 20'000'000;
    // What idle() (idle_for_output()) on the real clock does when the host's clock reads
    // `real_ns` (machine time): runs the machine to `at` at once (`ahead`), or waits until the
    // host's clock reads `at`. Tests check the rule on the virtual clock.
    struct IdleStep {
        bool ahead;
        std::uint64_t at;
    };
    IdleStep idle_step(std::uint64_t real_ns, bool for_output = false) const;
    // Tests: what idle() does on the real clock when idle_step() says `ahead`.
    void run_ahead(std::uint64_t to_ns, bool for_output = false);
    void cancel(EventId id);
    void poll_point(); // run due events, deliver interrupts
    // One bus access (memory read or write) of time, then the poll point.
    void bus_cycle();
    void idle();
    // idle() for a program that waits for room in a transmit ring it keeps full.
    void idle_for_output();
    // Tests: let `ns` of machine time pass (virtual clock), serving events and interrupts.
    void advance(std::uint64_t ns);
    // Tests: idle until `done()` or until `limit_ns` of machine time passed; returns done().
    bool run_until(const std::function<bool()>& done, std::uint64_t limit_ns);

    void add_host_source(HostSource* source);
    void remove_host_source(HostSource* source);
    // Runs at poll points outside interrupt handlers (signal checks and the like): on the
    // virtual clock at every one; on the real clock at every idle() and, at the others, once
    // HOOK_INTERVAL_NS of host time has passed since they last ran.
    void add_poll_hook(std::function<void()> hook);
    static constexpr std::uint64_t HOOK_INTERVAL_NS = 100'000;

    // ---- CPU, bus, interrupt controllers, vectors ----
    bool interrupt_flag() const;
    void set_interrupt_flag(bool on);
    bool in_interrupt() const;
    std::uint8_t io_read(std::uint16_t port);
    void io_write(std::uint16_t port, std::uint8_t value);
    interrupt_handler vector(std::uint8_t number) const;
    void set_vector(std::uint8_t number, interrupt_handler handler);
    void software_interrupt(std::uint8_t number);
    // A device drives IRQ line `irq` (0..15) high or low; several sources on one line are
    // wired-OR and the 8259 latches a request on the rising edge of the result.
    void set_irq_level(int irq, int source, bool level);

    // ---- memory ----
    std::uint8_t mem_read(std::uint32_t linear) const;
    void mem_write(std::uint32_t linear, std::uint8_t value);

    // ---- serial ports ----
    // The UART of COMn (1..4) as configured, or nullptr when that port has no UART.
    Uart* uart(int com);
    // Wires COMn's UART to a line now (replacing any line it had).
    void attach_line(int com, std::unique_ptr<Line> line);
    // Programs: host lines are opened lazily, at the first I/O access to COMn's registers, by
    // this factory. A null result means the setting could not be honoured (the factory has
    // reported why on stderr): COMn then has no UART and its addresses read like an empty bus.
    void set_line_factory(std::function<std::unique_ptr<Line>(int com)> factory);

    // ---- keyboard controller ----
    // A key arrives: `code` is scan << 8 | character (Ctrl-C 0x2E03). Raises IRQ 1; the BIOS
    // interrupt 9 handler reads it with keyboard_latch() and stores it in the BIOS buffer.
    void key_event(std::uint16_t code);
    // Ctrl-Break arrives: the BIOS handler sets bit 7 of 0040:0071, runs INT 1Bh, stores 0x0000.
    void ctrl_break_event();
    // What the keyboard controller holds for the interrupt being served (port 0x60 of a PC).
    std::uint16_t keyboard_latch() const;
    bool keyboard_latch_is_break() const;

  private:
    struct Impl;
    MachineConfig config_;
    std::unique_ptr<Impl> impl_;
};

// Completes the lazily built program machine (host keyboard, signals, line factory); called
// right after it is constructed, before it serves its first platform call.
void boot_program_machine(Machine& machine);

} // namespace pc
