// lines_tty.cpp - host ttys through termios, new pseudo-terminals, and programs run on a pty.
#include "lines_host.h"

#include "console.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace pc::lines {

void ParmrkDecoder::decode(std::span<const std::uint8_t> bytes, std::vector<RxChar>& out) {
    for (std::uint8_t b : bytes) {
        switch (state_) {
        case 0:
            if (b == 0xFF) {
                state_ = 1;
            } else {
                out.push_back(RxChar{b, 0});
            }
            break;
        case 1:
            if (b == 0x00) {
                state_ = 2;
            } else {
                // "\377\377" is a data 0xFF; anything else cannot follow a mark.
                out.push_back(RxChar{b, 0});
                state_ = 0;
            }
            break;
        default:
            if (b == 0x00) {
                out.push_back(RxChar{0, RX_BREAK | RX_FRAMING});
            } else {
                out.push_back(RxChar{b, parity_checked_ ? RX_PARITY : RX_FRAMING});
            }
            state_ = 0;
            break;
        }
    }
}

namespace {

// ---- restoring what was found, also on exits that skip destructors -------------------------

struct SavedTty {
    int fd = -1;
    termios attributes{};
    bool have_modem_lines = false;
    int modem_bits = 0;
};

std::vector<SavedTty*>& saved_ttys() {
    static auto* list = new std::vector<SavedTty*>; // never destroyed: used by the exit handler
    return *list;
}

void restore_tty(const SavedTty& saved) {
    ::tcsetattr(saved.fd, TCSANOW, &saved.attributes);
    if (saved.have_modem_lines) {
        int bits = 0;
        if (::ioctl(saved.fd, TIOCMGET, &bits) == 0) {
            bits = (bits & ~(TIOCM_DTR | TIOCM_RTS)) | (saved.modem_bits & (TIOCM_DTR | TIOCM_RTS));
            ::ioctl(saved.fd, TIOCMSET, &bits);
        }
    }
    ::ioctl(saved.fd, TIOCCBRK);
    ::ioctl(saved.fd, TIOCNXCL);
}

void restore_all_ttys() {
    for (SavedTty* saved : saved_ttys()) restore_tty(*saved);
}

void remember_tty(SavedTty* saved) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(restore_all_ttys);
    }
    saved_ttys().push_back(saved);
}

void forget_tty(SavedTty* saved) {
    auto& list = saved_ttys();
    list.erase(std::remove(list.begin(), list.end(), saved), list.end());
}

constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> standard_speeds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

speed_t nearest_speed(std::uint32_t baud) {
    auto best = standard_speeds[0];
    for (const auto& s : standard_speeds) {
        auto distance = [&](std::uint32_t v) { return v > baud ? v - baud : baud - v; };
        if (distance(s.first) < distance(best.first)) best = s;
    }
    return best.second;
}

// Fully raw: cfmakeraw clears IEXTEN too, which would otherwise swallow 0x0F and 0x16.
void make_raw(termios& t) {
    ::cfmakeraw(&t);
    t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN | ECHO | ICANON | ISIG);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// ---- host tty -------------------------------------------------------------------------------

// How often a host tty's output queue is looked at while the line waits for it to empty.
constexpr std::uint64_t TTY_OUTQ_STEP_NS = 10'000'000;

void sleep_ns(std::uint64_t ns) {
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

class TtyLine final : public HostLine {
  public:
    TtyLine(std::string path, int fd, std::shared_ptr<TtyControl> control)
        : HostLine(path), fd_(fd), control_(std::move(control)) {
        saved_.fd = fd;
    }

    ~TtyLine() override {
        client_ = nullptr; // no notifications from a line being destroyed
        if (poll_event_ && host_) host_->cancel(*poll_event_);
        if (change_event_ && host_) host_->cancel(*change_event_);
        if (opened_) {
            finish_at_end();
            restore_tty(saved_);
            forget_tty(&saved_);
        }
        ::close(fd_);
    }

    bool open(std::string& error) {
        if (!::isatty(fd_)) {
            error = spec_ + " is not a tty";
            return false;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            error = spec_ + ": port already in use";
            return false;
        }
        if (::tcgetattr(fd_, &saved_.attributes) != 0) {
            error = spec_ + ": " + std::strerror(errno);
            return false;
        }
        saved_.have_modem_lines = control_->modem_lines(fd_, saved_.modem_bits);
        ::ioctl(fd_, TIOCEXCL);
        opened_ = true;
        remember_tty(&saved_);
        apply(params_);
        read_modem_lines();
        return true;
    }

    void bind(std::shared_ptr<LineHost> host) override {
        HostLine::bind(std::move(host));
        if (saved_.have_modem_lines) schedule_modem_poll();
    }

    // New settings take effect once the bytes sent before them have left, and the bytes sent
    // after them follow (tcsetattr alone would send the bytes still queued at the new speed or
    // framing: garbage at the far end).
    void set_params(const LineParams& params) override {
        if (params == uart_params_) return;
        uart_params_ = params;
        Pending change{Change::params};
        change.params = params;
        queue_change(std::move(change));
    }

    // A break keeps its place among the bytes, as on the UART's wire: it goes on once every
    // byte sent before it has left the device, lasts as long as the UART held it, and what is
    // sent after it waits for its end. (The host's break ioctls act at once, ahead of the
    // line's queue and the device's.)
    void set_break(bool on) override {
        assert(host_); // bound by build_line: the waits are its events
        if (on == uart_break_) return;
        uart_break_ = on;
        if (on) {
            uart_break_ns_ = host_->now_ns();
            queue_change(Pending{Change::break_on});
            return;
        }
        Pending end{Change::break_off};
        end.held_ns = host_->now_ns() - uart_break_ns_;
        end.after = std::exchange(in_break_, {});
        queue_change(std::move(end));
    }

    // Bytes sent after a change that has not been made on the device wait behind it;
    // meanwhile a fast UART runs at its programmed rate, as the device does.
    bool can_transmit() const override { return changes_made() && HostLine::can_transmit(); }
    void transmit(std::uint8_t byte) override {
        if (uart_break_) {
            in_break_.push_back(byte);
        } else if (!pending_.empty()) {
            pending_.back().after.push_back(byte);
        } else {
            HostLine::transmit(byte);
        }
    }

    void set_out2(bool on) override { uart_out2_ = on; }

    // DTR and RTS change at once, as an MCR write changes them on a UART: dropped for flow
    // control, either stops a far sender without waiting behind the bytes queued. The hang-up
    // of a close (DTR dropped with OUT2) waits for the bytes sent before it, as a break does:
    // the driver drained the UART first, and a modem or a far end that watches DSR or DCD would
    // otherwise hang up before the bytes still in the line's queue or the device's arrived.
    // A change of DTR while one waits follows it; a rise keeps the drop as long as the UART's.
    void set_outputs(bool dtr, bool rts) override {
        if (!saved_.have_modem_lines) return;
        control_->set_modem_lines(fd_, rts ? TIOCM_RTS : 0, rts ? 0 : TIOCM_RTS);
        if (uart_dtr_ == dtr) return;
        const bool hang_up = uart_dtr_.value_or(false) && !uart_out2_;
        uart_dtr_ = dtr;
        const std::uint64_t now = machine_now();
        if (!dtr) uart_dtr_off_ns_ = now;
        if (!hang_up && !dtr_change_waits()) {
            control_->set_modem_lines(fd_, dtr ? TIOCM_DTR : 0, dtr ? 0 : TIOCM_DTR);
            return;
        }
        Pending change{dtr ? Change::dtr_on : Change::dtr_off};
        if (dtr) change.held_ns = now - uart_dtr_off_ns_;
        queue_change(std::move(change));
    }

    void prepare_poll(std::vector<pollfd>& fds) override {
        short events = 0;
        if (rx_buffered() < RX_BUFFER_LIMIT) events |= POLLIN;
        if (!pending_.empty()) advance();
        if (write_before_wait(fd_)) events |= POLLOUT;
        fds.push_back(pollfd{fd_, events, 0});
    }

    void handle_poll(std::span<const pollfd> fds) override {
        for (const pollfd& p : fds) {
            if (p.fd != fd_ || p.revents == 0) continue;
            if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
                std::vector<RxChar>& got = rx_storage();
                read_available(fd_, 4 * READ_CHUNK, [&](std::span<const std::uint8_t> bytes) {
                    decoder_.decode(bytes, got);
                });
                rx_done();
            }
            if (p.revents & POLLOUT) {
                flush_tx(fd_);
                if (!pending_.empty()) advance();
            }
        }
    }

    // The modem-line poll (also called by tests).
    void read_modem_lines() {
        ModemInputs now;
        int bits = 0;
        if (!saved_.have_modem_lines) {
            now.cts = now.dsr = now.dcd = true; // a pty slave: no modem lines of its own
        } else if (control_->modem_lines(fd_, bits)) {
            now.cts = bits & TIOCM_CTS;
            now.dsr = bits & TIOCM_DSR;
            now.ri = bits & TIOCM_RI;
            now.dcd = bits & TIOCM_CD;
        }
        set_inputs(now);
    }

  protected:
    int tx_fd() const override { return fd_; }

  private:
    void apply(const LineParams& params) {
        params_ = params;
        termios t = saved_.attributes;
        raw_line_attributes(t, params_);
        control_->set_line(fd_, t, params_.baud);
        decoder_.set_parity_checked(params_.parity != Parity::none);
    }

    std::uint64_t machine_now() const { return host_ ? host_->now_ns() : 0; }

    // A change the UART made to the line that the host's ioctls would make at once, ahead of
    // the bytes still queued, and the bytes the UART sent after it until its next change.
    enum class Change : std::uint8_t { break_on, break_off, dtr_off, dtr_on, params };
    struct Pending {
        explicit Pending(Change what) : change(what) {}
        Change change;
        std::uint64_t held_ns = 0;       // break_off, dtr_on: how long the UART held what it ends
        LineParams params{};             // params: the new settings
        std::vector<std::uint8_t> after; // sent after the change
    };
    bool changes_made() const { return pending_.empty() && !uart_break_; }
    bool dtr_change_waits() const {
        return std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) {
            return p.change == Change::dtr_off || p.change == Change::dtr_on;
        });
    }

    void queue_change(Pending change) {
        pending_.push_back(std::move(change));
        if (pending_.size() == 1) advance();
    }

    // Makes the waiting changes whose time has come, in order. A change waits for the bytes sent
    // before it to leave (the line's queue written, the poll set writing what the descriptor
    // does not take at once, and the device's output queue empty, looked at again after the
    // time its bytes take); the end of a break or of a DTR drop also for the device to have
    // held it as long as the UART did. The waits are the machine's events: nothing blocks.
    void advance() {
        while (!pending_.empty() && !change_event_) {
            const std::uint64_t now = machine_now();
            if (write_before_wait(fd_)) return;
            std::uint64_t wait = output_wait(now);
            if (wait == 0) wait = hold_left(pending_.front(), now);
            if (wait > 0) {
                assert(host_);
                change_event_ = host_->schedule(now + wait, [this] {
                    change_event_.reset();
                    advance();
                });
                return;
            }
            make_first_change(now);
        }
    }

    // How long to wait before looking at the device's output queue again: 0 once it is empty,
    // or once it has stood still for TTY_SEND_LIMIT_NS (a device that flow control holds would
    // never empty it).
    std::uint64_t output_wait(std::uint64_t now) {
        const int queued = control_->output_queued(fd_);
        if (queued <= 0) {
            outq_last_ = 0;
            return 0;
        }
        if (queued != outq_last_) {
            outq_last_ = queued;
            outq_changed_ns_ = now;
        }
        if (now - outq_changed_ns_ >= TTY_SEND_LIMIT_NS) return 0;
        return std::min(static_cast<std::uint64_t>(queued) * char_time_ns(), TTY_OUTQ_STEP_NS);
    }

    // What is left of the time the device must hold the break or the DTR drop that `change`
    // ends (0 for the other changes).
    std::uint64_t hold_left(const Pending& change, std::uint64_t now) const {
        if (change.held_ns == 0) return 0;
        const std::uint64_t since =
            change.change == Change::break_off ? device_break_ns_ : device_dtr_off_ns_;
        const std::uint64_t until = since + change.held_ns;
        return until > now ? until - now : 0;
    }

    // Makes the first waiting change on the device and lets the bytes sent after it go.
    void make_first_change(std::uint64_t now) {
        Pending first = std::move(pending_.front());
        pending_.pop_front();
        switch (first.change) {
        case Change::break_on:
            control_->set_break(fd_, true);
            device_break_ns_ = now;
            break;
        case Change::break_off:
            control_->set_break(fd_, false);
            break;
        case Change::dtr_off:
            control_->set_modem_lines(fd_, 0, TIOCM_DTR);
            device_dtr_off_ns_ = now;
            break;
        case Change::dtr_on:
            control_->set_modem_lines(fd_, TIOCM_DTR, 0);
            break;
        case Change::params:
            apply(first.params);
            break;
        }
        for (std::uint8_t byte : first.after) HostLine::transmit(byte);
        if (changes_made() && client_ && HostLine::can_transmit()) client_->line_tx_ready();
    }

    // At the end the line's events do not come: the changes still waiting are made here, in
    // order, each after the bytes before it as on the way (a break the UART still holds ends
    // at once), and the last bytes are sent. However many changes wait, the end keeps the
    // bounds the bytes alone have: the line's queue is written for DRAIN_LIMIT_NS at most, and
    // everything is over TTY_SEND_LIMIT_NS after that at most, the device's output queue
    // waited for only while it moves.
    void finish_at_end() {
        if (uart_break_) {
            uart_break_ = false;
            Pending end{Change::break_off};
            end.after = std::exchange(in_break_, {});
            pending_.push_back(std::move(end));
        }
        const std::uint64_t write_by = host_clock_ns() + DRAIN_LIMIT_NS;
        const std::uint64_t end_by = write_by + TTY_SEND_LIMIT_NS;
        outq_last_ = 0; // its standstill is timed on the host's clock from here
        for (;;) {
            drain_at_end(fd_, write_by);
            wait_until_sent(end_by);
            if (pending_.empty()) return;
            if (const std::uint64_t now = host_clock_ns(); now < end_by)
                sleep_ns(std::min(hold_left(pending_.front(), machine_now()), end_by - now));
            make_first_change(machine_now());
        }
    }

    // Waits for the device's output queue to empty, until `end_by` on the host's clock.
    void wait_until_sent(std::uint64_t end_by) {
        for (;;) {
            const std::uint64_t now = host_clock_ns();
            const std::uint64_t wait = now < end_by ? output_wait(now) : 0;
            if (wait == 0) return;
            sleep_ns(std::min(wait, end_by - now));
        }
    }

    std::uint64_t char_time_ns() const {
        const std::uint64_t bits =
            1u + params_.data_bits + (params_.parity != Parity::none ? 1u : 0u) + params_.stop_bits;
        return bits * 1'000'000'000 / std::max<std::uint32_t>(params_.baud, 1);
    }

    void schedule_modem_poll() {
        poll_event_ = host_->schedule(host_->now_ns() + TTY_MODEM_POLL_NS, [this] {
            poll_event_.reset();
            read_modem_lines();
            schedule_modem_poll();
        });
    }

    int fd_;
    bool opened_ = false;
    SavedTty saved_;
    LineParams params_{}; // the device's settings
    ParmrkDecoder decoder_;
    std::optional<EventId> poll_event_;
    std::shared_ptr<TtyControl> control_;
    std::deque<Pending> pending_;         // the first is made once its time comes
    std::optional<EventId> change_event_; // the next look at the output queue, or a hold's end
    LineParams uart_params_{};            // the settings the UART asked for last
    bool uart_break_ = false;             // the UART holds a break
    std::uint64_t uart_break_ns_ = 0;     // ...set at this machine time
    std::vector<std::uint8_t> in_break_;  // bytes sent meanwhile: they follow its end
    std::optional<bool> uart_dtr_;        // DTR as the UART set it last
    std::uint64_t uart_dtr_off_ns_ = 0;   // when the UART dropped it last
    bool uart_out2_ = true;               // the UART's OUT2 (off: the port is closed)
    std::uint64_t device_break_ns_ = 0;   // when the device's last break went on
    std::uint64_t device_dtr_off_ns_ = 0; // when the device's DTR went off last
    int outq_last_ = 0;                   // the device's output queue at the last look
    std::uint64_t outq_changed_ns_ = 0;   // when that count was new
};

// ---- pty and exec: the UART side is the master ----------------------------------------------

bool open_master(int& master, std::string& slave_path, std::string& error) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = std::string("cannot create a pty: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return false;
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = std::string("cannot create a pty: ") + std::strerror(errno);
        ::close(master);
        return false;
    }
    slave_path = name;
    return true;
}

int open_raw_slave(const std::string& path) {
    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return -1;
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        make_raw(t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    return slave;
}

// What a pty-backed line holds of the far program's output that the UART has not taken yet.
// A real serial line holds almost nothing: a program that writes faster than the line runs
// blocks on its tty buffer, and so its view of the transfer stays close to what has arrived
// (a ZMODEM sender that had run a megabyte ahead would hear an error report only minutes later,
// and the receiver would meanwhile take the stale data for errors). The master is still read
// whenever there is room, also while the UART side is busy, so a peer that ends with tcdrain
// and tcflush keeps its last bytes: by then the line has caught up.
inline constexpr std::size_t PTY_RX_LIMIT = 1024;
// The kernel's own pty buffer holds another 20 KiB or so, nearly two seconds of a 115200-baud
// line. So, as a serial driver stops its program when its transmit buffer is full, the
// program's side of the pty is stopped (tcflow) once this much waits for the UART; once the
// UART has taken it down to the lower mark, the program is let go for one write at a time.
inline constexpr std::size_t PTY_HOLD_AT = 512;
inline constexpr std::size_t PTY_RELEASE_AT = 256;
inline constexpr int PTY_LET_THROUGH_MS = 1;
// A held program that had nothing to write is offered the line again after 1, 2, 4, ... ms,
// every 32 ms at the longest (and at once when the line has just sent it something).
inline constexpr long PTY_RETRY_LIMIT_MS = 32;

class PtyLine : public HostLine {
  public:
    PtyLine(std::string spec, int master) : HostLine(std::move(spec)), master_(master) {
        inputs_ = ModemInputs{true, true, false, true};
    }
    ~PtyLine() override {
        cancel_retry();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    void prepare_poll(std::vector<pollfd>& fds) override {
        if (master_ < 0) return;
        short events = 0;
        if (rx_buffered() < PTY_RX_LIMIT) events |= POLLIN;
        if (tx_queued() > 0 && !tx_blocked() && write_master() == IoResult::closed) {
            far_end_gone();
            return;
        }
        if (tx_queued() > 0) events |= POLLOUT;
        // Not polled at all while full with nothing to send: a hung-up master reports POLLHUP
        // whatever is asked, which would wake idle() at once until the UART made room.
        if (events != 0) fds.push_back(pollfd{master_, events, 0});
    }

    void handle_poll(std::span<const pollfd> fds) override {
        for (const pollfd& p : fds) {
            if (master_ < 0 || p.fd != master_ || p.revents == 0) continue;
            if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
                if (read_master() == IoResult::closed) {
                    rx_done();
                    far_end_gone();
                    return;
                }
                if (paced_ && rx_buffered() >= PTY_HOLD_AT) hold_program(true);
                rx_done();
            }
            if ((p.revents & POLLOUT) && write_master() == IoResult::closed) {
                far_end_gone();
                return;
            }
        }
    }

    // At fast pacing the UART keeps up with any program: nothing to hold.
    void set_paced(bool paced) override {
        paced_ = paced;
        if (!paced) {
            cancel_retry();
            hold_program(false);
        }
    }

    std::optional<RxChar> receive() override {
        std::optional<RxChar> c = HostLine::receive();
        // (While a retry is due the program had nothing to write a moment ago.)
        if (holding_ && rx_buffered() < PTY_RELEASE_AT && !retry_event_) refill();
        return c;
    }

    int slave_ = -1;         // the slave, when this line keeps it open itself
    std::string slave_path_; // else reopened by its path for each stop and start

  protected:
    int tx_fd() const override { return gone_ ? -1 : master_; }
    // Every holder of the slave closed it: the far program ended (or closed its stdio).
    virtual void far_end_gone() {
        cancel_retry();
        hold_program(false);
        gone_ = true;
        ::close(master_);
        master_ = -1;
        discard_tx();
        set_inputs(ModemInputs{});
        notify_closed();
    }

    // The UART is about to run dry while the program is stopped: take what the kernel still
    // holds first, and start the program again only when nothing is left (the kernel moves
    // what it holds to the readable side in steps, so a short read or a read finding nothing
    // is not the end; where the program's own count of bytes written can be read, the line
    // knows what is still on the way).
    void refill() {
        if (master_ < 0) return;
        const std::size_t before = rx_buffered();
        // Only the bytes are taken here (the UART is reading); an end of the far program is
        // left for the next poll to find.
        if (read_master() == IoResult::closed || rx_buffered() != before) return;
        if (in_flight() > 0) {
            if (wait_readable()) {
                read_master();
                return;
            }
            // Written elsewhere (its stderr, a file): not for the line.
            unaccounted_ += in_flight();
        }
        if (program_cannot_write()) {
            // Waiting for an answer, say: started now, it would write nothing while watched.
            // It is offered the line again later, as after a watch that saw nothing.
            cancel_retry();
            schedule_retry();
            return;
        }
        let_program_write();
    }

    // Starts the held program and stops it again right behind its first piece: a program that
    // was stopped in a write fills the kernel's buffer within microseconds of being started,
    // long before the next poll. The kernel makes written bytes readable only some 100 us
    // later, by when the program has written ten more pieces; the program's own count of
    // bytes written, where it can be read, shows the write as soon as it returns. A program
    // with nothing to write (waiting for an answer) is held again and offered the line later.
    void let_program_write() {
        cancel_retry();
        find_program();
        const long long written = program_written();
        const int slave = open_slave();
        hold_program(false, slave);
        const bool wrote =
            watch([&] { return readable() || (written >= 0 && program_written() != written); });
        hold_program(true, slave);
        close_slave(slave);
        if (wrote) {
            wait_readable();
            const std::size_t before = rx_buffered();
            read_master();
            if (rx_buffered() != before) {
                retry_ms_ = 0;
                return;
            }
            // It wrote elsewhere (its stderr): it may still have something for the line.
        }
        schedule_retry();
    }

    // The retries are timed on the host's clock: the machine's clock may be behind it, and
    // the spin itself takes the first retry's time.
    void schedule_retry() {
        if (!host_) { // no machine to time the retry: let the program run
            hold_program(false);
            return;
        }
        retry_ms_ = std::min(retry_ms_ == 0 ? 1 : retry_ms_ * 2, PTY_RETRY_LIMIT_MS);
        retry_due_us_ = monotonic_us() + retry_ms_ * 1000L;
        arm_retry(retry_ms_ * 1000L);
    }

    void arm_retry(long delay_us) {
        const std::uint64_t at = host_->now_ns() + static_cast<std::uint64_t>(delay_us) * 1000;
        retry_event_ = host_->schedule(at, [this] {
            retry_event_.reset();
            if (!holding_ || master_ < 0) return;
            const long early_us = retry_due_us_ - monotonic_us();
            if (early_us > 0) {
                arm_retry(early_us);
                return;
            }
            if (rx_buffered() < PTY_RELEASE_AT) refill();
            rx_done();
        });
    }

    void cancel_retry() {
        if (retry_event_ && host_) host_->cancel(*retry_event_);
        retry_event_.reset();
    }

    // Looks again for the far program's processes, where the line can know them, before
    // the program is started.
    virtual void find_program() {}
    // What the far program has written so far, -1 where the line cannot tell.
    virtual long long program_written() { return -1; }
    // The far program is in no state to write before something happens (it waits in a read, a
    // wait for its child, a sleep); false where the line cannot tell.
    virtual bool program_cannot_write() { return false; }

    // Bytes the program has written that the line has not read yet (-1: cannot tell).
    long long in_flight() {
        const long long written = program_written();
        return written < 0 ? -1 : written - read_total_ - unaccounted_;
    }

    // Writes what the UART sent (as the poll set is made, and when the master has room again).
    IoResult write_master() {
        const std::size_t queued = tx_queued();
        const IoResult result = flush_tx(master_);
        // The program was sent something it may answer: let it.
        if (result != IoResult::closed && tx_queued() != queued && holding_ &&
            rx_buffered() < PTY_RELEASE_AT) {
            retry_ms_ = 0;
            let_program_write();
            rx_done();
        }
        return result;
    }

    // Takes what the master has, up to PTY_RX_LIMIT held.
    IoResult read_master() {
        const std::size_t held = rx_buffered();
        return read_available(master_, held < PTY_RX_LIMIT ? PTY_RX_LIMIT - held : 0,
                              [&](std::span<const std::uint8_t> bytes) {
                                  push_rx_bytes(bytes);
                                  read_total_ += static_cast<long long>(bytes.size());
                              });
    }

    bool readable() const {
        int queued = 0;
        return ::ioctl(master_, FIONREAD, &queued) == 0 && queued > 0;
    }
    // For bytes already written: the kernel makes them readable some 100 us later.
    bool wait_readable() const {
        return watch([&] { return readable(); });
    }

    // Spins (without sleeping: a poll's wake-up takes longer than the program needs to fill
    // the buffer) until `done` holds, PTY_LET_THROUGH_MS at most.
    template <class Done> static bool watch(Done done) {
        const long start = monotonic_us();
        for (;;) {
            if (done()) return true;
            if (monotonic_us() - start >= PTY_LET_THROUGH_MS * 1000L) return false;
        }
    }

    static long monotonic_us() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec * 1'000'000L + now.tv_nsec / 1000;
    }

    // Stops or starts the output of the program's side of the pty, through `slave` if given.
    void hold_program(bool stop, int slave = -1) {
        if (stop == holding_ || gone_) return;
        const int fd = slave >= 0 ? slave : open_slave();
        if (fd < 0) return;
        if (::tcflow(fd, stop ? TCOOFF : TCOON) == 0) holding_ = stop;
        if (fd != slave) close_slave(fd);
    }

    // The slave, opened for a moment where the line does not keep it open.
    int open_slave() const {
        if (slave_ >= 0 || slave_path_.empty() || gone_) return slave_;
        return ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    void close_slave(int fd) const {
        if (fd >= 0 && fd != slave_) ::close(fd);
    }

    int master_;
    bool gone_ = false;
    bool paced_ = true;         // the UART times its characters
    bool holding_ = false;      // the program's output is stopped
    long long read_total_ = 0;  // bytes read from the master
    long long unaccounted_ = 0; // bytes the program wrote elsewhere
    std::optional<EventId> retry_event_;
    long retry_ms_ = 0; // the last retry's delay; 0: none running
    long retry_due_us_ = 0;
};

class NewPtyLine final : public PtyLine {
  public:
    using PtyLine::PtyLine;
    ~NewPtyLine() override {
        hold_program(false);
        if (master_ >= 0) drain_at_end(master_);
    }
};

class ExecLine final : public PtyLine {
  public:
    ExecLine(std::string spec, int master, pid_t child)
        : PtyLine(std::move(spec), master), child_(child) {}

    ~ExecLine() override {
        hold_program(false); // a program stopped in a write could not end on its own
        if (!gone_) drain_at_end(master_);
        if (child_ > 0) end_child();
        close_writers();
    }

  protected:
    void far_end_gone() override {
        reap(WNOHANG); // it may still run with its stdio closed: reaped at the end then
        PtyLine::far_end_gone();
    }

    // The command's processes: the shell and what it started.
    void find_program() override {
        if (child_ <= 0) return;
        find_writers();
        keep_off_line_cpu();
    }

    // The write counts the kernel keeps for the command's processes, added up: any write by
    // one of them changes the sum.
    long long program_written() override {
        if (child_ <= 0 || writers_.empty()) return -1;
        long long total = departed_;
        for (Writer& w : writers_) {
            char text[256];
            if (read_proc(w.io_fd, text)) { // else ended: its last count stands
                const char* field = std::strstr(text, "wchar:");
                if (field != nullptr) w.written = std::strtoll(field + 6, nullptr, 10);
            }
            total += w.written;
        }
        return total;
    }

    // Every process of the command is blocked in a call that writes nothing (see
    // blocked_elsewhere). Such a process can write only once the call returns, and then a held
    // line stops it in that write, where a later look finds it.
    bool program_cannot_write() override {
        if (child_ <= 0 || writers_.empty()) return false;
        const auto all_blocked = [&] {
            return std::all_of(writers_.begin(), writers_.end(),
                               [](const Writer& w) { return blocked_elsewhere(w); });
        };
        // One look while the program writes on; only an answer of "none can write" is checked
        // against the processes as they are now (one started since would not be known).
        if (!all_blocked()) return false;
        find_writers();
        return !writers_.empty() && all_blocked();
    }

  private:
    struct Writer {
        pid_t pid;
        int io_fd;
        int stat_fd = -1;      // its /proc stat, for the number of threads
        int syscall_fd = -1;   // the call it is blocked in
        long long written = 0; // its count when last read
        int off_cpu = -1;      // the CPU it is kept off
    };

    // The text of a /proc file kept open (-1: not opened), from its start; false when there is
    // none (the process has ended).
    template <std::size_t N> static bool read_proc(int fd, char (&text)[N]) {
        const ssize_t n = fd >= 0 ? ::pread(fd, text, N - 1, 0) : -1;
        if (n <= 0) return false;
        text[n] = '\0';
        return true;
    }

    // A process with one thread, blocked in a read, a wait for a child or a sleep: none of
    // them writes or waits to write. Anything else (running, in a write or a poll, another
    // thread that might be writing, a state that cannot be read) may be about to write.
    static bool blocked_elsewhere(const Writer& w) {
        char text[512];
        if (!read_proc(w.syscall_fd, text)) return false;
        if (text[0] < '0' || text[0] > '9') return false; // "running", or "-1": not in a call
        const long call = std::strtol(text, nullptr, 10);
        static constexpr long quiet_calls[] = {
            SYS_read,      SYS_readv, SYS_pread64, SYS_wait4, SYS_waitid, SYS_clock_nanosleep,
#ifdef SYS_nanosleep
            SYS_nanosleep,
#endif
        };
        if (std::find(std::begin(quiet_calls), std::end(quiet_calls), call) ==
            std::end(quiet_calls))
            return false;
        if (!read_proc(w.stat_fd, text)) return false;
        // After the command name in parentheses: state, then num_threads as the 18th field.
        const char* field = std::strrchr(text, ')');
        for (int i = 0; field != nullptr && i < 18; ++i) {
            field = std::strchr(field + 1, ' ');
        }
        return field != nullptr && std::strtol(field + 1, nullptr, 10) == 1;
    }

    // Started by the line, a process stopped in a write would be woken on the line's CPU and
    // could run there, filling the kernel's buffer, before the line gets to stop it again:
    // the program's processes are kept on the other CPUs (where there are others).
    void keep_off_line_cpu() {
        const int cpu = ::sched_getcpu();
        cpu_set_t others;
        if (cpu < 0 || ::sched_getaffinity(0, sizeof others, &others) != 0) return;
        CPU_CLR(cpu, &others);
        if (CPU_COUNT(&others) == 0) return;
        for (Writer& w : writers_) {
            if (w.off_cpu == cpu) continue;
            if (::sched_setaffinity(w.pid, sizeof others, &others) == 0) w.off_cpu = cpu;
        }
    }

    // The child and its descendants, from the kernel's lists of children; the I/O count files
    // of those already known stay open.
    void find_writers() {
        constexpr std::size_t MAX_WRITERS = 16;
        std::vector<pid_t> found{child_};
        for (std::size_t i = 0; i < found.size() && found.size() < MAX_WRITERS; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/task/%d/children",
                          static_cast<int>(found[i]), static_cast<int>(found[i]));
            FILE* f = std::fopen(path, "re");
            if (f == nullptr) continue;
            int pid = 0;
            while (found.size() < MAX_WRITERS && std::fscanf(f, "%d", &pid) == 1)
                found.push_back(static_cast<pid_t>(pid));
            std::fclose(f);
        }
        std::vector<Writer> kept;
        for (pid_t pid : found) {
            auto known = std::find_if(writers_.begin(), writers_.end(),
                                      [&](const Writer& w) { return w.pid == pid; });
            if (known != writers_.end()) {
                kept.push_back(*known);
                known->io_fd = known->stat_fd = known->syscall_fd = -1;
                known->written = 0;
                continue;
            }
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            Writer w{pid, fd};
            std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
            w.stat_fd = ::open(path, O_RDONLY | O_CLOEXEC);
            std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
            w.syscall_fd = ::open(path, O_RDONLY | O_CLOEXEC);
            kept.push_back(w);
        }
        for (const Writer& w : writers_) departed_ += w.written; // those that ended
        close_writers();
        writers_ = std::move(kept);
    }

    void close_writers() {
        for (const Writer& w : writers_)
            for (int fd : {w.io_fd, w.stat_fd, w.syscall_fd})
                if (fd >= 0) ::close(fd);
        writers_.clear();
    }

    bool reap(int options) {
        if (child_ <= 0) return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(child_, &status, options);
        } while (r < 0 && errno == EINTR);
        if (r == child_ || (r < 0 && errno == ECHILD)) {
            child_ = -1;
            return true;
        }
        return false;
    }

    bool wait_child(int limit_ms) {
        constexpr int STEP_MS = 10;
        for (int waited = 0; waited < limit_ms; waited += STEP_MS) {
            if (reap(WNOHANG)) return true;
            // Keep reading so a program writing its last words is not blocked on a full pty.
            if (master_ >= 0) {
                std::uint8_t sink[4096];
                while (::read(master_, sink, sizeof sink) > 0) {
                }
            }
            ::poll(nullptr, 0, STEP_MS);
        }
        return reap(WNOHANG);
    }

    void end_child() {
        // A moment for the program to take its last bytes and end on its own; then the hang-up
        // its controlling tty would give, SIGTERM to its process group, and at last SIGKILL.
        if (wait_child(300)) return;
        signal_child(SIGHUP);
        if (wait_child(300)) return;
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
        signal_child(SIGTERM);
        if (wait_child(1000)) return;
        signal_child(SIGKILL);
        reap(0);
    }

    // The program's process group (its own session), and the program itself in case it has
    // not reached setsid yet.
    void signal_child(int sig) {
        ::kill(-child_, sig);
        ::kill(child_, sig);
    }

    pid_t child_;
    std::vector<Writer> writers_;
    long long departed_ = 0; // what processes that have ended wrote
};

} // namespace

bool is_standard_speed(std::uint32_t baud) {
    return std::any_of(standard_speeds.begin(), standard_speeds.end(),
                       [&](const auto& s) { return s.first == baud; });
}

void raw_line_attributes(termios& t, const LineParams& params) {
    make_raw(t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    switch (params.data_bits) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    switch (params.parity) {
    case Parity::none:
        break;
    case Parity::odd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case Parity::even:
        t.c_cflag |= PARENB;
        break;
    case Parity::mark:
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case Parity::space:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    }
    if (params.stop_bits >= 2) t.c_cflag |= CSTOPB;
    // Breaks and bad characters arrive marked; nothing is stripped or ignored.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INPCK);
    t.c_iflag |= PARMRK;
    if (params.parity != Parity::none) t.c_iflag |= INPCK;
    speed_t speed = nearest_speed(params.baud);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
}

void TtyControl::set_break(int fd, bool on) {
    ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK);
}

int TtyControl::output_queued(int fd) const {
    int queued = 0;
    return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

bool TtyControl::modem_lines(int fd, int& bits) const {
    return ::ioctl(fd, TIOCMGET, &bits) == 0;
}

void TtyControl::set_modem_lines(int fd, int on, int off) {
    if (on) ::ioctl(fd, TIOCMBIS, &on);
    if (off) ::ioctl(fd, TIOCMBIC, &off);
}

void TtyControl::set_line(int fd, const termios& attributes, std::uint32_t baud) {
    ::tcsetattr(fd, TCSANOW, &attributes);
    // A rate with no Bnnn constant (a fast card's 307200, 14400 on a PC) is set exactly; where
    // the driver refuses that, the nearest standard speed set with the attributes stays.
    if (!is_standard_speed(baud)) set_tty_rate(fd, baud);
}

std::unique_ptr<HostLine> open_tty(const std::string& path, std::string& error,
                                   std::shared_ptr<TtyControl> control) {
    error.clear();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + (errno == EBUSY ? "port already in use" : std::strerror(errno));
        return nullptr;
    }
    if (!control) control = std::make_shared<TtyControl>();
    auto line = std::make_unique<TtyLine>(path, fd, std::move(control));
    if (!line->open(error)) return nullptr;
    return line;
}

std::unique_ptr<HostLine> open_pty(const std::string& label, std::string& error) {
    error.clear();
    int master = -1;
    std::string path;
    if (!open_master(master, path, error)) return nullptr;
    auto line = std::make_unique<NewPtyLine>("pty", master);
    // Holding the slave open keeps the master quiet (no EIO) until a program attaches, and
    // keeps what the UART sends buffered for it.
    line->slave_ = open_raw_slave(path);
    if (line->slave_ < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string message = (label.empty() ? "" : label + ": ") + "pty " + path + "\n";
    ::write(STDERR_FILENO, message.data(), message.size());
    return line;
}

namespace {
// Where an exec: program's standard error goes: -1 to leave it as ours. A full-screen console
// on that terminal would have it written over the screen, where it stays.
int exec_stderr(const std::string& label) {
    if (!console_host_covers_stderr()) return -1;
    std::string ignored;
    const std::string directory = cable_directory(ignored);
    const std::string log =
        directory + "/exec-" + (label.empty() ? std::string("line") : label) + ".log";
    int fd = directory.empty()
                 ? -1
                 : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}
} // namespace

std::unique_ptr<HostLine> open_exec(const std::string& command, std::string& error,
                                    const std::string& label) {
    error.clear();
    if (command.empty()) {
        error = "exec: no command";
        return nullptr;
    }
    int master = -1;
    std::string path;
    if (!open_master(master, path, error)) return nullptr;
    int slave = open_raw_slave(path);
    if (slave < 0) {
        error = path + ": " + std::strerror(errno);
        ::close(master);
        return nullptr;
    }
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const int errors = exec_stderr(label);
    pid_t child = ::fork();
    if (child < 0) {
        error = std::string("exec: fork: ") + std::strerror(errno);
        if (errors >= 0) ::close(errors);
        ::close(slave);
        ::close(master);
        return nullptr;
    }
    if (child == 0) {
        // Child: only async-signal-safe calls from here to exec.
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT})
            std::signal(sig, SIG_DFL);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        if (errors >= 0) ::dup2(errors, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (errors >= 0) ::close(errors);
    ::close(slave);
    auto line = std::make_unique<ExecLine>("exec:" + command, master, child);
    line->slave_path_ = path;
    return line;
}

} // namespace pc::lines
