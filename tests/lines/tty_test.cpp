// Host ttys (exercised on a pty slave), new ptys and programs on a pty.
#include "lines_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace linetest;
using pc::lines::HostLine;

namespace {

// A pty pair standing in for a serial device: the line opens the slave by its path.
struct PtyPair {
    int master = -1, slave = -1;
    std::string path;
    PtyPair() {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~PtyPair() {
        ::close(master);
        ::close(slave);
    }
    termios attributes() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }
};

// Reads what the line sent, from the master.
std::string read_master(PtyPair& pair, HostLine& line, std::size_t count) {
    std::string got;
    pump({&line}, [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pair.master, buffer, sizeof buffer)) > 0) got.append(buffer, n);
        return got.size() >= count;
    });
    return got;
}

TEST(TtyTest, LineSettingsReachTheDevice) {
    PtyPair pair;
    std::string error;
    auto line = pc::lines::open_tty(pair.path, error);
    ASSERT_TRUE(line) << error;
    line->set_params(pc::LineParams{4800, 7, pc::Parity::mark, 2});
    // Read back on the device. Linux's pty driver keeps CS8 and clears PARENB whatever is
    // asked; everything else reads back as set.
    termios t = pair.attributes();
    EXPECT_EQ(::cfgetospeed(&t), B4800);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), PARODD | CMSPAR | CSTOPB);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_TRUE(t.c_iflag & PARMRK);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    line->set_params(pc::LineParams{38400, 8, pc::Parity::none, 1});
    t = pair.attributes();
    EXPECT_EQ(::cfgetospeed(&t), B38400);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), 0u);
    EXPECT_FALSE(t.c_iflag & INPCK);
}

// Rates above 115200 (a card with a faster clock) reach the device exactly: with their own
// termios constant where there is one, as a rate in bit/s (BOTHER) where there is none.
TEST(TtyTest, TheDeviceRunsAtTheExactRate) {
    PtyPair pair;
    std::string error;
    auto line = pc::lines::open_tty(pair.path, error);
    ASSERT_TRUE(line) << error;
    struct Case {
        std::uint32_t baud;
        speed_t constant; // 0: none, set as a rate
    } cases[] = {{921600, B921600},   {307200, 0}, {230400, B230400},   {14400, 0},
                 {1000000, B1000000}, {131657, 0}, {3000000, B3000000}, {115200, B115200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        line->set_params(pc::LineParams{c.baud, 8, pc::Parity::none, 1});
        EXPECT_EQ(pc::lines::tty_rate(pair.slave), c.baud);
        const termios t = pair.attributes();
        if (c.constant != 0) {
            EXPECT_EQ(::cfgetospeed(&t), c.constant);
            EXPECT_EQ(::cfgetispeed(&t), c.constant);
        }
        EXPECT_FALSE(t.c_lflag & ICANON); // the rest of the raw settings stays
        EXPECT_TRUE(t.c_iflag & PARMRK);
    }
}

TEST(TtyTest, AttributesForEachLineSetting) {
    using pc::Parity;
    struct Case {
        pc::LineParams params;
        speed_t speed;
        tcflag_t size;
        tcflag_t parity; // PARENB|PARODD|CMSPAR bits expected
        bool two_stop;
    } cases[] = {
        {{9600, 8, Parity::none, 1}, B9600, CS8, 0, false},
        {{2400, 7, Parity::even, 1}, B2400, CS7, PARENB, false},
        {{115200, 8, Parity::odd, 2}, B115200, CS8, PARENB | PARODD, true},
        {{1200, 7, Parity::mark, 1}, B1200, CS7, PARENB | PARODD | CMSPAR, false},
        {{300, 6, Parity::space, 2}, B300, CS6, PARENB | CMSPAR, true},
        {{921600, 8, Parity::none, 1}, B921600, CS8, 0, false},
        {{4000000, 8, Parity::none, 1}, B4000000, CS8, 0, false},
        // No constant: the nearest one here, the exact rate set afterwards (set_tty_rate).
        {{5, 5, Parity::none, 1}, B50, CS5, 0, false},
        {{14400, 8, Parity::none, 1}, B9600, CS8, 0, false}, // 14400: nearer 9600 than 19200
        {{30000, 8, Parity::none, 1}, B38400, CS8, 0, false},
        {{307200, 8, Parity::none, 1}, B230400, CS8, 0, false},
    };
    for (const Case& c : cases) {
        termios t{};
        t.c_iflag = ICRNL | IXON | ISTRIP | BRKINT; // cooked, as found
        t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        t.c_oflag = OPOST;
        t.c_cflag = CS7 | PARENB | CRTSCTS;
        pc::lines::raw_line_attributes(t, c.params);
        SCOPED_TRACE(c.params.baud);
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | IGNBRK | BRKINT));
        EXPECT_TRUE(t.c_iflag & PARMRK);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.params.parity != Parity::none);
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
        EXPECT_FALSE(t.c_oflag & OPOST);
    }
}

TEST(TtyTest, SettingsFoundAreRestoredAtTheEnd) {
    PtyPair pair;
    termios before = pair.attributes();
    ASSERT_TRUE(before.c_lflag & ICANON); // a fresh pty is cooked
    std::string error;
    auto line = pc::lines::open_tty(pair.path, error);
    ASSERT_TRUE(line) << error;
    line->set_params(pc::LineParams{19200, 7, pc::Parity::even, 2});
    EXPECT_FALSE(pair.attributes().c_lflag & ICANON);
    line.reset();
    termios after = pair.attributes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
}

TEST(TtyTest, BytesBothWaysIncludingTheMarkByte) {
    PtyPair pair;
    std::string error;
    auto line = pc::lines::open_tty(pair.path, error);
    ASSERT_TRUE(line) << error;
    line->set_params(pc::LineParams{115200, 8, pc::Parity::none, 1});
    std::string payload = all_bytes() + all_bytes();
    ASSERT_EQ(::write(pair.master, payload.data(), payload.size()),
              static_cast<ssize_t>(payload.size()));
    std::vector<pc::RxChar> got;
    pump({line.get()}, [&] {
        while (auto c = line->receive()) got.push_back(*c);
        return got.size() >= payload.size();
    });
    ASSERT_EQ(got.size(), payload.size()); // 0xFF arrived doubled and was undone
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, static_cast<std::uint8_t>(payload[i]));
        EXPECT_EQ(got[i].flags, 0);
    }
    send(*line, payload);
    EXPECT_EQ(read_master(pair, *line, payload.size()), payload);
}

// Stands in for the controls a pty has not: the break, the output queue and the modem lines.
// Once `watching`, each change of a control is written into `wire` after what the far end (the
// master) has received by then: '[' ']' the break on and off, '-' '+' DTR off and on, '<' '>'
// RTS off and on, '/' a new speed. The output queue sends one of its `queued` bytes between
// looks, unless it is stuck.
struct FakeDevice : pc::lines::TtyControl {
    FakeDevice(int master_fd, const FakeHost& fake_host, std::string expected, bool never_sends)
        : master(master_fd), host(fake_host), script(std::move(expected)), stuck(never_sends) {}
    static bool is_change(char c) { return c != '\0' && std::strchr("[]-+<>/", c) != nullptr; }
    static std::size_t bytes_in(const std::string& text) {
        return static_cast<std::size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return !is_change(c); }));
    }
    void set_break(int, bool on) override {
        if (on && queued > 0) went_on_under_data = true;
        break_edges_ns.push_back(host.now);
        record(on ? '[' : ']');
    }
    int output_queued(int) const override {
        const int now = queued;
        if (!stuck && queued > 0) --queued;
        return now;
    }
    bool modem_lines(int, int& bits) const override {
        bits = lines | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
        return true;
    }
    void set_modem_lines(int, int on, int off) override {
        const int now = (lines | on) & ~off;
        if (watching && ((lines ^ now) & TIOCM_RTS)) record(now & TIOCM_RTS ? '>' : '<');
        if (watching && ((lines ^ now) & TIOCM_DTR)) record(now & TIOCM_DTR ? '+' : '-');
        lines = now;
    }
    void set_line(int fd, const termios& attributes, std::uint32_t baud) override {
        TtyControl::set_line(fd, attributes, baud);
        if (watching && baud != rate) record('/');
        rate = baud;
    }
    // Writes a change into `wire` after the script's bytes before it (the kernel hands the
    // master a write a little later; only a line that broke the order makes this wait run out).
    void record(char change) {
        std::size_t seen = 0, due = 0;
        for (char c : script) {
            if (!is_change(c)) {
                ++due;
            } else if (seen++ == changes) {
                break;
            }
        }
        collect(due);
        wire += change;
        ++changes;
    }
    // Reads the master into `wire` until `due` bytes have come (1 s at most).
    void collect(std::size_t due) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
            char buffer[256];
            ssize_t n;
            while ((n = ::read(master, buffer, sizeof buffer)) > 0) {
                wire.append(buffer, n);
                received += static_cast<std::size_t>(n);
            }
            const auto left = give_up - std::chrono::steady_clock::now();
            if (received >= due || left <= std::chrono::steady_clock::duration::zero()) return;
            // Waits for the master to have more rather than asking it again at once.
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
    }
    int master;
    const FakeHost& host;
    std::string script; // what the device should see, in order
    mutable int queued = 0;
    bool stuck;
    bool watching = false;
    int lines = 0;          // DTR and RTS as set
    std::uint32_t rate = 0; // the speed set last
    std::string wire;
    std::size_t received = 0;
    std::size_t changes = 0;                   // changes recorded
    std::vector<std::uint64_t> break_edges_ns; // machine time of each break edge
    bool went_on_under_data = false;           // a break began with bytes in the output queue
};

constexpr std::uint64_t HELD_NS = 1'000'000; // how long the UART holds each break

// A pty as a host device, with `device` standing in for its controls and expecting `wire`.
struct Rig {
    Rig(const std::string& wire, bool stuck)
        : device(std::make_shared<FakeDevice>(pair.master, *host, wire, stuck)) {}
    // Opens the pty as a host device at 115200 8N1 with DTR and RTS on, gives the device's
    // output queue `device_queued` bytes, and plays `steps` on the line as the UART would,
    // running ahead of the device: bytes; '[' and ']' a break set and, HELD_NS later, cleared;
    // '-' the hang-up of a close (OUT2, DTR and RTS off); '+' an open (OUT2, DTR and RTS on);
    // '_' and '^' DTR off and on for flow control (OUT2 on); '/' a change of speed (57600 and
    // 115200 in turn). Then the line closes at once (`close`), before any of its events, or is
    // served until the device has seen what it expects.
    void play(const std::string& steps, int device_queued, bool close);

    PtyPair pair;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeDevice> device;
    std::unique_ptr<HostLine> line; // destroyed first
};

void Rig::play(const std::string& steps, int device_queued, bool close) {
    std::string error;
    line = pc::lines::open_tty(pair.path, error, device);
    ASSERT_TRUE(line) << error;
    line->bind(host);
    pc::LineParams params{115200, 8, pc::Parity::none, 1};
    line->set_params(params);
    line->set_out2(true);
    line->set_outputs(true, true);
    device->queued = device_queued;
    device->watching = true;
    for (char step : steps) {
        if (step == '[' || step == ']') {
            if (step == ']') host->now += HELD_NS;
            line->set_break(step == '[');
        } else if (step == '-' || step == '+') {
            line->set_out2(step == '+');
            line->set_outputs(step == '+', step == '+');
        } else if (step == '_' || step == '^') {
            line->set_outputs(step == '^', true);
        } else if (step == '/') {
            params.baud = params.baud == 115200 ? 57600 : 115200;
            line->set_params(params);
        } else {
            line->transmit(static_cast<std::uint8_t>(step));
        }
    }
    if (close) {
        line.reset();
    } else {
        pump(
            {line.get()},
            [&] {
                device->collect(0);
                if (device->wire.size() == device->script.size()) return true;
                host->run_next_timer();
                return false;
            },
            10000, 0);
    }
    device->collect(FakeDevice::bytes_in(device->script));
}

// A break keeps its place among the bytes: it goes on once what was sent before it has left
// the line's queue and the device's output queue, lasts as long as the UART held it, and what
// was sent after it follows its end.
TEST(TtyTest, BreakKeepsItsPlaceAmongTheBytes) {
    struct Case {
        std::string script; // in order: bytes, '[' break on, ']' break off
        int device_queued;  // bytes in the device's output queue at first
        bool stuck;         // ...which it never sends: waited for TTY_SEND_LIMIT_NS
        bool close;         // the line closes before its events come
    } cases[] = {
        {"ab[]cd", 0, false, false},  {"ab[]cd", 3, false, false},   {"[]cd", 0, false, false},
        {"a[]b[]c", 2, false, false}, {"ab[]cd", 4096, true, false}, {"ab[]cd", 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script + " queued " + std::to_string(c.device_queued) +
                     (c.stuck ? " stuck" : "") + (c.close ? " close" : ""));
        Rig rig(c.script, c.stuck);
        rig.play(c.script, c.device_queued, c.close);
        EXPECT_EQ(rig.device->wire, c.script);
        EXPECT_EQ(rig.device->went_on_under_data, c.stuck);
        const auto& edges = rig.device->break_edges_ns;
        ASSERT_EQ(edges.size() % 2, 0u);
        for (std::size_t i = 0; !c.close && i < edges.size(); i += 2)
            EXPECT_EQ(edges[i + 1] - edges[i], HELD_NS);
        if (c.stuck) {
            EXPECT_GE(edges.at(0), pc::lines::TTY_SEND_LIMIT_NS);
            rig.device->queued = 0; // let go: the close would wait for it as well
        }
    }
}

// The DTR drop of a close's hang-up and new line settings keep their place among the bytes as a
// break does: each takes effect once what was sent before it has left the line's queue and the
// device's, and what is sent after it follows. RTS changes at once, and so does DTR for flow
// control or going on, unless a change of DTR waits before it. A device that never empties its
// queue is waited for once, and the close still ends within its bounds (DRAIN_LIMIT_NS for the
// line's queue and TTY_SEND_LIMIT_NS for the device's).
TEST(TtyTest, HangUpAndNewSettingsKeepTheirPlaceAmongTheBytes) {
    struct Case {
        std::string steps; // played by play()
        std::string wire;  // what the device sees, in order (FakeDevice)
        int device_queued; // bytes in the device's output queue at first
        bool stuck;        // ...which it never sends
        bool close;        // the line closes before its events come
    } cases[] = {
        {"ab-", "<ab-", 0, false, true},
        {"ab-", "<ab-", 3, false, false},
        {"ab/cd", "ab/cd", 3, false, false},
        {"ab/cd", "ab/cd", 2, false, true},
        {"ab-+cd", "<ab>-+cd", 2, false, false},
        {"-ab+/cd", "<->+ab/cd", 0, false, false},
        {"ab-/[]cd", "<ab-/[]cd", 4096, true, true},
        {"ab_cd^", "-+abcd", 3, false, false},
        {"ab-+_cd^", "<ab>-+-cd+", 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps + " queued " + std::to_string(c.device_queued) +
                     (c.stuck ? " stuck" : "") + (c.close ? " close" : ""));
        Rig rig(c.wire, c.stuck);
        const auto start = std::chrono::steady_clock::now();
        rig.play(c.steps, c.device_queued, c.close);
        rig.line.reset();
        EXPECT_EQ(rig.device->wire, c.wire);
        EXPECT_LT(
            std::chrono::steady_clock::now() - start,
            std::chrono::nanoseconds(pc::lines::DRAIN_LIMIT_NS + pc::lines::TTY_SEND_LIMIT_NS));
    }
}

TEST(TtyTest, APtyHasNoModemLinesSoTheyReadOn) {
    PtyPair pair;
    std::string error;
    auto line = pc::lines::open_tty(pair.path, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->inputs(), (pc::ModemInputs{true, true, false, true}));
}

TEST(TtyTest, SecondOpenOfADeviceIsRefused) {
    PtyPair pair;
    std::string error;
    auto first = pc::lines::open_tty(pair.path, error);
    ASSERT_TRUE(first) << error;
    auto second = pc::lines::open_tty(pair.path, error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("port already in use"), std::string::npos) << error;
    first.reset();
    auto third = pc::lines::open_tty(pair.path, error);
    EXPECT_TRUE(third) << error;
}

TEST(TtyTest, NotATtyOrMissing) {
    std::string error;
    EXPECT_FALSE(pc::lines::open_tty("/dev/null", error));
    EXPECT_EQ(error, "/dev/null is not a tty");
    EXPECT_FALSE(pc::lines::open_tty("/nonexistent/ttyS9", error));
    EXPECT_EQ(error, "/nonexistent/ttyS9: No such file or directory");
}

TEST(ParmrkTest, MarkedSequencesBecomeConditions) {
    using pc::RX_BREAK, pc::RX_FRAMING, pc::RX_PARITY;
    struct Case {
        std::vector<std::uint8_t> wire;
        bool parity_checked;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> chars; // data, flags
    } cases[] = {
        {{'a', 'b'}, false, {{'a', 0}, {'b', 0}}},
        {{0xFF, 0xFF}, false, {{0xFF, 0}}},
        {{0xFF, 0x00, 0x00}, false, {{0, RX_BREAK | RX_FRAMING}}},
        {{0xFF, 0x00, 'x'}, true, {{'x', RX_PARITY}}},
        {{0xFF, 0x00, 'x'}, false, {{'x', RX_FRAMING}}},
        {{'1', 0xFF, 0x00, 0x00, 0xFF, 0xFF, '2'},
         false,
         {{'1', 0}, {0, RX_BREAK | RX_FRAMING}, {0xFF, 0}, {'2', 0}}},
    };
    for (const Case& c : cases) {
        // Whole, and split after every byte: the decoder keeps its state across reads.
        for (bool split : {false, true}) {
            pc::lines::ParmrkDecoder decoder;
            decoder.set_parity_checked(c.parity_checked);
            std::vector<pc::RxChar> out;
            if (split) {
                for (std::uint8_t b : c.wire) decoder.decode({&b, 1}, out);
            } else {
                decoder.decode(c.wire, out);
            }
            ASSERT_EQ(out.size(), c.chars.size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].data, c.chars[i].first);
                EXPECT_EQ(out[i].flags, c.chars[i].second);
            }
        }
    }
}

// A new pty line and the far end of it, opened the way another program would, by the name the
// line announces on stderr ("COM2: pty /dev/pts/N").
struct NewPty {
    std::unique_ptr<pc::lines::HostLine> line;
    int far = -1;
    std::string said;
    explicit NewPty(const std::string& label) {
        std::string error;
        ::testing::internal::CaptureStderr();
        line = pc::lines::open_pty(label, error);
        said = ::testing::internal::GetCapturedStderr();
        if (!line) return;
        const std::string prefix = (label.empty() ? "" : label + ": ") + "pty ";
        if (said.rfind(prefix, 0) != 0 || said.back() != '\n') return;
        far = ::open(said.substr(prefix.size(), said.size() - prefix.size() - 1).c_str(),
                     O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~NewPty() {
        if (far >= 0) ::close(far);
    }
};

TEST(PtyTest, NewPtyIsRawAndNamedOnStderr) {
    NewPty pty("COM2");
    ASSERT_TRUE(pty.line);
    ASSERT_EQ(pty.said.rfind("COM2: pty /dev/pts/", 0), 0u) << pty.said;
    ASSERT_GE(pty.far, 0);
    auto& line = pty.line;
    const int far = pty.far;
    // Bytes a cooked line discipline would eat or change: ^C ^O ^Q ^S ^V CR DEL.
    std::string special = "\x03\x0f\x11\x13\x16\r\x7f\n";
    send(*line, special);
    std::string at_far;
    pump({line.get()}, [&] {
        char buffer[256];
        ssize_t n;
        while ((n = ::read(far, buffer, sizeof buffer)) > 0) at_far.append(buffer, n);
        return at_far.size() >= special.size();
    });
    EXPECT_EQ(at_far, special);
    ASSERT_EQ(::write(far, special.data(), special.size()), static_cast<ssize_t>(special.size()));
    std::string at_line;
    pump({line.get()}, [&] {
        take(*line, at_line);
        return at_line.size() >= special.size();
    });
    EXPECT_EQ(at_line, special);
}

// A program that writes faster than the UART takes is stopped (as a serial driver stops it on
// a full transmit buffer) once the line holds a little, and goes on once the UART has taken
// nearly all of it; nothing is lost on the way.
TEST(PtyTest, ProgramFarAheadOfTheLineIsStoppedUntilItCatchesUp) {
    NewPty pty("");
    ASSERT_TRUE(pty.line);
    ASSERT_GE(pty.far, 0) << pty.said;
    auto& line = pty.line;
    const int far = pty.far;
    std::string payload;
    for (int i = 0; i < 16; ++i) payload += all_bytes();
    // Far less than the kernel's own pty buffer: only a stop can refuse the next write.
    ASSERT_EQ(::write(far, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    ASSERT_TRUE(pump({line.get()}, [&] { return line->rx_buffered() > 0; }));
    EXPECT_EQ(::write(far, "x", 1), -1) << "the program is stopped";
    EXPECT_EQ(errno, EAGAIN);
    std::string got;
    pump({line.get()}, [&] {
        take(*line, got);
        return got.size() >= payload.size();
    });
    EXPECT_EQ(got, payload);
    EXPECT_EQ(::write(far, "y", 1), 1) << "the line caught up: the program goes on";
    std::string last;
    pump({line.get()}, [&] {
        take(*line, last);
        return !last.empty();
    });
    EXPECT_EQ(last, "y");
}

TEST(ExecTest, CatEchoesEveryByte) {
    std::string error;
    auto line = pc::lines::open_exec("cat", error);
    ASSERT_TRUE(line) << error;
    EXPECT_TRUE(line->inputs().dcd);
    std::string payload;
    for (int i = 0; i < 16; ++i) payload += all_bytes();
    send(*line, payload);
    std::string got;
    pump({line.get()}, [&] {
        take(*line, got);
        return got.size() >= payload.size();
    });
    EXPECT_EQ(got, payload);
}

// lrzsz's sz as a black-box peer: its opening ZMODEM header arrives intact over the raw pty.
TEST(ExecTest, SzAnnouncesItselfThroughTheRawPty) {
    if (::access("/usr/bin/sz", X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed";
    TempDir dir;
    std::string file = dir.path + "/hello.txt";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("hello\n", f);
    std::fclose(f);
    std::string error;
    auto line = pc::lines::open_exec("exec /usr/bin/sz -q " + file + " 2>/dev/null", error);
    ASSERT_TRUE(line) << error;
    std::string got;
    pump({line.get()}, [&] {
        take(*line, got);
        return got.find("**\x18"
                        "B00") != std::string::npos;
    });
    EXPECT_NE(got.find("**\x18"
                       "B00"),
              std::string::npos);         // ZPAD ZPAD ZDLE, hex header of type ZRQINIT
    send(*line, std::string(10, '\x18')); // cancel it
}

// A program that writes and ends at once: everything it wrote arrives, then the cable is pulled.
TEST(ExecTest, ProgramEndPullsTheCableAfterItsLastBytes) {
    std::string error;
    auto line = pc::lines::open_exec("head -c 200000 /dev/zero | tr '\\0' x", error);
    ASSERT_TRUE(line) << error;
    Recorder rec;
    line->attach(&rec);
    std::string got;
    pump({line.get()}, [&] {
        take(*line, got);
        return rec.closed > 0;
    });
    take(*line, got);
    EXPECT_EQ(got, std::string(200000, 'x'));
    EXPECT_EQ(rec.closed, 1);
    EXPECT_EQ(line->inputs(), pc::ModemInputs{});
}

// The line counts what a program has written to know what is still on its way through the
// kernel; bytes the program writes elsewhere are never coming, and must not keep it held once
// the UART has taken everything (the shell's own printf writes both kinds, between long
// stretches that fill the pty while it is held).
TEST(ExecTest, HeldProgramWritingElsewhereTooGoesOn) {
    std::string error;
    auto line = pc::lines::open_exec("i=0; while [ $i -lt 40 ]; do printf %01000d 0; "
                                     "printf %0999d 0 >/dev/null; i=$((i+1)); done; printf E",
                                     error);
    ASSERT_TRUE(line) << error;
    std::string got;
    pump({line.get()}, [&] {
        take(*line, got);
        return got.size() >= 40001;
    });
    EXPECT_EQ(got, std::string(40000, '0') + "E");
}

// An exec line whose characters the test takes as a UART does: once the line has none, only
// after it says it has more. The line's timers run whenever the test looks.
struct TakenLikeAUart {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::unique_ptr<pc::lines::HostLine> line;
    Recorder rec;
    std::string got;
    int told = -1;
    explicit TakenLikeAUart(const std::string& command) {
        std::string error;
        line = pc::lines::open_exec(command, error);
        EXPECT_TRUE(line) << error;
        if (!line) return;
        line->bind(host);
        line->attach(&rec);
    }
    bool take_until(std::size_t want) {
        return pump({line.get()}, [&] {
            host->fire_timers();
            if (rec.rx_ready != told) {
                told = rec.rx_ready;
                take(*line, got);
            }
            return got.size() >= want;
        });
    }
};

// A held program that has nothing to write yet (it waits for an answer) is let go when the
// answer has gone out, and again by the line's retries.
TEST(ExecTest, HeldProgramWaitingForAnAnswerGoesOnWhenItComes) {
    TakenLikeAUart exec("printf %04000d 0; read a; printf %04000d 1");
    ASSERT_TRUE(exec.line);
    exec.take_until(4000);
    ASSERT_EQ(exec.got, std::string(4000, '0'));
    send(*exec.line, "go\n");
    exec.take_until(8000);
    EXPECT_EQ(exec.got.substr(4000), std::string(3999, '0') + "1");
}

// While a held program waits in a call that writes nothing (here the shell waits for its child
// and the child reads a FIFO the test holds, then the shell reads it itself), the line's
// retries find it so and do not start it; once it writes again, it is stopped in that write
// until a retry lets it through.
TEST(ExecTest, HeldProgramThatWritesAgainAfterAWaitGoesOn) {
    TempDir dir;
    const std::string fifo = dir.path + "/go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TakenLikeAUart exec("exec 3<>" + fifo + "; printf %04000d 0; (read a <&3); printf %04000d 1; " +
                        "read a <&3; printf E");
    ASSERT_TRUE(exec.line);
    const int go = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(go, 0);
    exec.take_until(4000);
    ASSERT_EQ(::write(go, "1\n", 2), 2);
    exec.take_until(8000);
    ASSERT_EQ(::write(go, "2\n", 2), 2);
    exec.take_until(8001);
    ::close(go);
    EXPECT_EQ(exec.got, std::string(4000, '0') + std::string(3999, '0') + "1E");
}

// Closing its side of the pty pulls the cable even while the program runs on; the line does
// not wait for it then, and ends it at the end.
TEST(ExecTest, ProgramClosingItsStdioPullsTheCable) {
    std::string error;
    auto line = pc::lines::open_exec("exec 0<&- 1>&-; exec sleep 1000", error);
    ASSERT_TRUE(line) << error;
    Recorder rec;
    line->attach(&rec);
    pump({line.get()}, [&] { return rec.closed > 0; });
    EXPECT_EQ(rec.closed, 1);
    EXPECT_FALSE(line->inputs().dcd);
}

TEST(ExecTest, ProgramStillRunningIsEndedWithTheLine) {
    std::string error;
    TempDir dir;
    std::string pidfile = dir.path + "/pid";
    auto line = pc::lines::open_exec("echo $$ > " + pidfile + "; exec sleep 1000", error);
    ASSERT_TRUE(line) << error;
    pid_t pid = 0;
    pump({line.get()}, [&] {
        FILE* f = std::fopen(pidfile.c_str(), "r");
        if (!f) return false;
        int value = 0;
        bool ok = std::fscanf(f, "%d", &value) == 1;
        std::fclose(f);
        pid = value;
        return ok;
    });
    ASSERT_GT(pid, 0);
    line.reset();
    EXPECT_NE(::kill(pid, 0), 0); // gone and reaped
}

} // namespace
