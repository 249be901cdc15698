// The line trace: the record format and how bytes gather into runs, a trace line between a UART
// and a test peer on the virtual clock (every byte both ways with its time, every line event),
// files shared between ports, and paths or files that cannot be written.
#include "../common/trace_reader.h"
#include "lines.h"
#include "machine.h"
#include "pc.h"
#include "testpeer.h"
#include "trace.h"
#include "uart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

using namespace pc;
using namespace uart_bits;
using tracetest::Record;

namespace {

// Drives a serial line tracer from two sides and reads back the text it leaves. Some tests feed
// bytes and events straight into a TraceFile; others program UART registers on a virtual clock and
// let a wrapper around the attached line do the recording. The strictest check compares the parsed
// trace with the test peer's own log, down to the nanosecond. Where records are read back, the
// objects holding the file are released first, so that a run still gathering bytes is written out
// too.
constexpr std::uint16_t COM1 = 0x3F8, COM2 = 0x2F8;

// The process id and the running test's name keep parallel runs and different tests out of each
// other's files. It must be called from inside a test, since GoogleTest has no current test info
// at other times.
std::string temp_path(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return (std::filesystem::temp_directory_path() /
            ("vqtrace-" + std::to_string(::getpid()) + "-" + info->name() + "-" + name))
        .string();
}

// Skips the lines starting with '#', which hold the heading, and keeps the rest as they stand. An
// empty line is kept, so a stray one fails a comparison. A file that can't be opened gives an
// empty list.
std::vector<std::string> record_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.empty() || line[0] != '#') lines.push_back(line);
    return lines;
}

// ---- format ------------------------------------------------------------------------------------

TEST(TraceFormat, RecordsAsDocumented) {
    const std::string path = temp_path("t");
    std::string error;
    {
        auto file = TraceFile::open("VQ_TRACE", path, error);
        ASSERT_TRUE(file) << error;
        file->event(1'500'000'000, 1, "speed 9600 8N1");
        // Times are in nanoseconds, and 1041666 is ten bits at 9600 baud. That is below the gap
        // limit of 2100000, so the three bytes share one record, stamped with the time of the
        // first.
        for (int i = 0; i < 3; ++i)
            file->byte(2'000'000'000 + i * 1'041'666ULL, 1, TraceDirection::tx,
                       static_cast<std::uint8_t>("A\x18 "[i]), 2'100'000, true);
        file->byte(123'456'789'012ULL, 2, TraceDirection::rx, 0x7F, 0, true);
    }
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("# vqtrace 1", 0), 0u) << first;
    // The hex column is padded to the width of 16 bytes at three places each: 3 bytes leave 13 * 3
    // = 39 spaces and 1 byte leaves 15 * 3 = 45. The control byte 0x18 shows as a dot, and a
    // record of one byte has no step to print.
    EXPECT_EQ(record_lines(path),
              (std::vector<std::string>{
                  "    1.500000000 COM1 speed 9600 8N1",
                  "    2.000000000 COM1 tx  3 41 18 20" + std::string(39, ' ') + "  |A. | +1041666",
                  "  123.456789012 COM2 rx  1 7f" + std::string(45, ' ') + "  |.|",
              }));
    std::filesystem::remove(path);
}

TEST(TraceFormat, BytesJoinARunWhileTheyKeepPortDirectionAndSpacing) {
    struct Byte {
        std::uint64_t t;
        int com;
        TraceDirection dir;
    };
    // A step printed with + is the even gap between neighbours, while ~ gives the span from first
    // to last byte. With times 0, 100 and 250, timed pacing splits before the third byte because
    // its gap is 150 and not 100; fast pacing keeps all three and prints ~250.
    constexpr auto tx = TraceDirection::tx, rx = TraceDirection::rx;
    struct Case {
        const char* what;
        bool even; // timed pacing: only evenly spaced bytes share a line
        std::vector<Byte> bytes;
        std::vector<std::string> tails; // per line: count and the step or span
    } cases[] = {
        {"even spacing", true, {{0, 1, tx}, {100, 1, tx}, {200, 1, tx}}, {" 3 +100"}},
        {"same time", true, {{0, 1, tx}, {0, 1, tx}}, {" 2 +0"}},
        {"spacing changes (timed)",
         true,
         {{0, 1, tx}, {100, 1, tx}, {250, 1, tx}},
         {" 2 +100", " 1"}},
        {"spacing changes (fast)", false, {{0, 1, tx}, {100, 1, tx}, {250, 1, tx}}, {" 3 ~250"}},
        {"gap above the limit", false, {{0, 1, tx}, {1001, 1, tx}}, {" 1", " 1"}},
        {"gap at the limit", true, {{0, 1, tx}, {1000, 1, tx}}, {" 2 +1000"}},
        {"direction", true, {{0, 1, tx}, {100, 1, rx}, {200, 1, tx}}, {" 1", " 1", " 1"}},
        {"port", true, {{0, 1, tx}, {100, 2, tx}}, {" 1", " 1"}},
        {"sixteen a line", true, std::vector<Byte>(17, Byte{0, 1, tx}), {"16 +0", " 1"}},
    };
    for (const Case& c : cases) {
        const std::string path = temp_path("runs");
        std::string error;
        {
            auto file = TraceFile::open("VQ_TRACE", path, error);
            ASSERT_TRUE(file) << error;
            // The gap limit is 1000 for all cases and is inclusive: a gap of 1000 still joins,
            // 1001 starts a new line.
            for (const Byte& b : c.bytes) file->byte(b.t, b.com, b.dir, 'x', 1000, c.even);
        }
        std::vector<std::string> tails;
        for (const std::string& line : record_lines(path)) {
            // The count follows the direction; the step or span follows the last bar.
            const std::size_t dir =
                line.find(line.find(" tx ") != std::string::npos ? " tx " : " rx ");
            // Skips the four characters of " tx " or " rx ", takes the two-place count, then what
            // follows the closing bar. Three bytes 100 apart give " 3" and " +100", joined as " 3
            // +100". The bytes are all 'x', so none of them can be mistaken for the bar.
            tails.push_back(line.substr(dir + 4, 2) + line.substr(line.rfind('|') + 1));
        }
        EXPECT_EQ(tails, c.tails) << c.what;
        std::filesystem::remove(path);
    }
}

TEST(TraceFormat, AnEventEndsTheRunBeforeIt) {
    const std::string path = temp_path("t");
    std::string error;
    {
        auto file = TraceFile::open("VQ_TRACE", path, error);
        ASSERT_TRUE(file) << error;
        file->byte(0, 1, TraceDirection::rx, 'a', 1000, true);
        file->event(50, 1, "dcd off");
        // Only 100 ns after 'a' and well within the limit of 1000, this byte would join the run if
        // the event did not stand between them. Joining would put it ahead of the event in the
        // file.
        file->byte(100, 1, TraceDirection::rx, 'b', 1000, true);
    }
    const tracetest::Trace t = tracetest::read_trace(path);
    ASSERT_EQ(t.records.size(), 3u);
    EXPECT_EQ(t.records[0].bytes, std::vector<std::uint8_t>{'a'});
    EXPECT_EQ(t.records[1].text, "dcd off");
    EXPECT_EQ(t.records[2].bytes, std::vector<std::uint8_t>{'b'});
    std::filesystem::remove(path);
}

// ---- files -------------------------------------------------------------------------------------

TEST(TraceFile, PortsNamingTheSameFileShareIt) {
    const std::string path = temp_path("shared");
    std::string error;
    auto a = TraceFile::open("VQ_TRACE1", path, error);
    ASSERT_TRUE(a) << error;
    a->event(1, 1, "dtr on");
    a->flush(); // what is written stays: the second port must not truncate it
    // Another spelling of the same file.
    const std::filesystem::path p(path);
    // The added "." makes the two strings differ, so the open file must be found by what the path
    // refers to. Both ports then hold the same object, and the heading is not written again.
    auto b = TraceFile::open("VQ_TRACE2", (p.parent_path() / "." / p.filename()).string(), error);
    EXPECT_EQ(a, b);
    b->event(2, 2, "dtr on");
    a.reset();
    b.reset();
    const tracetest::Trace t = tracetest::read_trace(path);
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_EQ(t.records[0].port, "COM1");
    EXPECT_EQ(t.records[1].port, "COM2");
    EXPECT_EQ(t.comments, 2u); // one heading
    std::filesystem::remove(path);
}

TEST(TraceFile, APathThatCannotBeOpenedIsAnError) {
    struct Case {
        std::string path, reason;
    } cases[] = {
        {"/nonexistent-vq-dir/trace.txt", "No such file or directory"},
        {std::filesystem::temp_directory_path().string(), "Is a directory"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(TraceFile::open("VQ_TRACE", c.path, error)) << c.path;
        // The error is the bare system reason, without the variable name or the path.
        EXPECT_EQ(error, c.reason);
    }
}

TEST(TraceFile, AFileAnotherProgramTracesIntoIsLeftAlone) {
    const std::string path = temp_path("held");
    { std::ofstream(path) << "another program's trace\n"; }
    // Another program's trace holds the lock (flock locks are per open file, so a descriptor of
    // our own stands in for it).
    const int other = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::string error;
    EXPECT_FALSE(TraceFile::open("VQ_TRACE", path, error));
    EXPECT_EQ(error, "already the trace file of another program");
    // The old text must survive the refused attempt, so the file may not be truncated before the
    // lock is held.
    EXPECT_EQ(record_lines(path), std::vector<std::string>{"another program's trace"});
    ::close(other); // that program ended: the file is ours, and emptied
    {
        auto file = TraceFile::open("VQ_TRACE", path, error);
        ASSERT_TRUE(file) << error;
    }
    // Heading lines are skipped here, so an empty list means that the other program's text is
    // gone.
    EXPECT_TRUE(record_lines(path).empty());
    std::filesystem::remove(path);
}

TEST(TraceFile, AFileThatCannotBeWrittenIsGivenUpOnceSaid) {
    // On Linux this device opens normally but fails each write with "no space left", which lets
    // the error appear after a successful open.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string error;
    auto file = TraceFile::open("VQ_TRACE3", "/dev/full", error);
    ASSERT_TRUE(file) << error;
    testing::internal::CaptureStderr();
    // Enough text that a buffer of ordinary size fills many times over, so the failure can come up
    // in the middle of the loop and not just at the flush. The later event, and the release of the
    // file, must not report it a second time.
    for (int i = 0; i < 20000; ++i) file->event(static_cast<std::uint64_t>(i), 3, "dtr on");
    file->flush();
    file->event(1, 3, "dtr off");
    file.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VQ_TRACE3=/dev/full: No space left on device; tracing stopped\n");
}

// ---- a trace line between a UART and a test peer -----------------------------------------------

void program(std::uint16_t base, std::uint16_t divisor, std::uint8_t lcr) {
    // With DLAB set, the first two register addresses reach the divisor latch in place of the data
    // and interrupt enable registers. The last write must clear it again, or bytes meant for THR
    // would change the speed. The divisor divides 115200: 12 gives 9600, 48 gives 2400.
    outportb(base + uart_reg::LCR, LCR_DLAB);
    outportb(base + uart_reg::DLL, static_cast<std::uint8_t>(divisor));
    outportb(base + uart_reg::DLM, static_cast<std::uint8_t>(divisor >> 8));
    outportb(base + uart_reg::LCR, lcr);
}

// Waits for THRE before each byte so that none is written over one still waiting. The final wait
// is for TEMT, which also needs the shift register empty, so whatever the caller does next can't
// fall in the middle of the last character.
void send(Machine& m, std::uint16_t base, std::string_view text) {
    for (char c : text) {
        m.run_until([&] { return (inportb(base + uart_reg::LSR) & LSR_THRE) != 0; }, 1'000'000'000);
        outportb(base + uart_reg::THR, static_cast<std::uint8_t>(c));
    }
    m.run_until([&] { return (inportb(base + uart_reg::LSR) & LSR_TEMT) != 0; }, 1'000'000'000);
}

// Lets 50 ms of virtual time pass first, so injected characters can arrive: at 9600 8N1 that is
// room for about 48. Reading RBR takes one character out, and DR goes off when none is left, which
// ends the loop.
std::string drain(Machine& m, std::uint16_t base) {
    std::string got;
    m.advance(50'000'000);
    while (inportb(base + uart_reg::LSR) & LSR_DR)
        got.push_back(static_cast<char>(inportb(base + uart_reg::RBR)));
    return got;
}

struct Traced {
    explicit Traced(const std::string& path) {
        MachineConfig config;
        config.clock = ClockKind::virtual_clock;
        machine = std::make_unique<Machine>(config);
        machine->set_interrupt_flag(false); // no tick handler: exact times only
        std::string error;
        trace = TraceFile::open("VQ_TRACE", path, error);
        EXPECT_TRUE(trace) << error;
        auto made = std::make_unique<TestPeer>(*machine, "testpeer:COM1");
        peer = made.get();
        // Set before the line is attached, so the trace opens with these states as its first
        // events. The third value is the ring input, which is why the trace starts with cts, dsr
        // and dcd on but no ri.
        peer->set_inputs({true, true, false, true});
        machine->attach_line(1, trace_line(*machine, 1, std::move(made), trace));
    }
    // Members are destroyed in reverse order, so the machine goes last, after the trace pointer
    // below. The line it owns has to keep the file open by itself to record its own "close".
    std::unique_ptr<Machine> machine;
    std::shared_ptr<TraceFile> trace;
    TestPeer* peer = nullptr;
};

TEST(TraceLine, RecordsEveryByteBothWaysAndEveryLineEventAsThePeerSawThem) {
    const std::string path = temp_path("line");
    // Copies of the peer's log. The peer goes away with the machine at the end of the block, and
    // only then is the trace complete enough to compare.
    std::vector<TestPeer::Sent> sent;
    std::vector<TestPeer::Taken> taken;
    std::vector<TestPeer::BreakChange> breaks;
    int overruns = 0;
    {
        Traced t(path);
        Machine& m = *t.machine;
        TestPeer& peer = *t.peer;
        program(COM1, 12, 0x03); // 9600 8N1
        outportb(COM1 + uart_reg::FCR, FCR_ENABLE_FIFO);
        outportb(COM1 + uart_reg::MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
        send(m, COM1, "ATZ\r");
        peer.inject("OK\r\n");
        EXPECT_EQ(drain(m, COM1), "OK\r\n");
        peer.inject('p', RX_PARITY);
        peer.inject('f', RX_FRAMING);
        peer.inject_break();
        drain(m, COM1);
        outportb(COM1 + uart_reg::LCR, 0x03 | LCR_SBC); // a break, 20 ms long
        m.advance(20'000'000);
        outportb(COM1 + uart_reg::LCR, 0x03);
        peer.set_dcd(false);
        peer.set_ri(true);
        m.advance(1'000'000);
        // 0x1A is 7 data bits (0x02) with parity on (0x08) and even (0x10).
        program(COM1, 48, 0x1A); // 2400 7E1
        send(m, COM1, "hi");
        // The receive FIFO turned on above holds 16, so two of the 18 are lost. At 2400 baud and
        // ten bits each they take about 75 ms to arrive, well inside the 200 ms allowed below.
        for (int i = 0; i < 18; ++i) peer.inject(static_cast<std::uint8_t>('a' + i));
        m.advance(200'000'000); // nobody reads: two characters lost
        drain(m, COM1);
        outportb(COM1 + uart_reg::MCR, MCR_OUT2); // DTR and RTS off
        peer.close();
        m.advance(1'000'000);
        sent = peer.sent();
        taken = peer.taken();
        breaks = peer.breaks();
        overruns = peer.overruns();
    }
    const tracetest::Trace trace = tracetest::read_trace(path);
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(trace.bad_lines.empty()) << trace.bad_lines.front();

    // Bytes sent: the same bytes at the same times.
    std::vector<std::uint8_t> sent_bytes;
    std::vector<std::uint64_t> sent_times;
    for (const TestPeer::Sent& s : sent) {
        sent_bytes.push_back(s.byte);
        sent_times.push_back(s.time_ns);
    }
    EXPECT_EQ(trace.bytes(Record::Kind::tx), sent_bytes);
    EXPECT_EQ(trace.times(Record::Kind::tx), sent_times); // timed pacing: every time exact

    // Bytes received, in order with the errors and the break among them.
    std::vector<std::string> heard, expected;
    // Turns plain bytes into "time value" and receive events into "time text", in file order.
    // Overruns are left out because the peer reports them as a separate count, compared further
    // down.
    for (const Record& r : trace.records) {
        for (std::size_t i = 0; i < r.bytes.size(); ++i) {
            if (r.kind == Record::Kind::rx)
                heard.push_back(std::to_string(r.times[i]) + " " + std::to_string(r.bytes[i]));
        }
        if (r.kind == Record::Kind::event && r.text.rfind("rx ", 0) == 0 && r.text != "rx overrun")
            heard.push_back(std::to_string(r.time_ns) + " " + r.text);
    }
    // Each character taken makes exactly one entry, so one with a flag must appear in the trace as
    // an event and not as a byte as well. 70 and 66 are the hex codes of 'p' and 'f', the only
    // characters injected with those errors.
    for (const TestPeer::Taken& k : taken) {
        std::string what = std::to_string(k.c.data);
        if (k.c.flags & RX_BREAK)
            what = "rx break";
        else if (k.c.flags & RX_PARITY)
            what = "rx error parity 70";
        else if (k.c.flags & RX_FRAMING)
            what = "rx error framing 66";
        expected.push_back(std::to_string(k.time_ns) + " " + what);
    }
    EXPECT_EQ(heard, expected);

    // The events, in order.
    std::vector<std::string> events = trace.events();
    EXPECT_EQ(events.front(), "open testpeer:COM1");
    EXPECT_EQ(events.back(), "close");
    // After "end" only cts, dsr and ri go off, as dcd was already dropped by hand earlier. An
    // input that doesn't change makes no event.
    const std::vector<std::string> expected_order = {"open testpeer:COM1",
                                                     "cts on",
                                                     "dsr on",
                                                     "dcd on",
                                                     "speed 9600 8N1",
                                                     "dtr on",
                                                     "rts on",
                                                     "rx error parity 70",
                                                     "rx error framing 66",
                                                     "rx break",
                                                     "tx break on",
                                                     "tx break off",
                                                     "dcd off",
                                                     "ri on",
                                                     "speed 2400 7E1",
                                                     "rx overrun",
                                                     "dtr off",
                                                     "rts off",
                                                     "end",
                                                     "cts off",
                                                     "dsr off",
                                                     "ri off",
                                                     "close"};
    std::vector<std::string> wanted;
    for (const std::string& e : events)
        if (e.rfind("speed 2400 8N1", 0) != 0) wanted.push_back(e); // the BIOS setting at attach
    std::vector<std::string> deduplicated;
    // Folds neighbouring overruns into one, so the order list needs a single entry for the two
    // lost characters. Other events are not folded, and one repeated by mistake still fails; the
    // number of overruns is checked on its own.
    for (const std::string& e : wanted)
        if (e != "rx overrun" || deduplicated.empty() || deduplicated.back() != e)
            deduplicated.push_back(e);
    EXPECT_EQ(deduplicated, expected_order);
    EXPECT_EQ(trace.count("rx overrun"), overruns);
    EXPECT_EQ(overruns, 2);
    // Stops the test here if the count is wrong, since the loop below indexes both entries.
    ASSERT_EQ(breaks.size(), 2u);
    for (const Record& r : trace.records) {
        if (r.text == "tx break on") {
            EXPECT_EQ(r.time_ns, breaks[0].time_ns);
        } else if (r.text == "tx break off") {
            EXPECT_EQ(r.time_ns, breaks[1].time_ns);
        }
    }

    // One machine, one clock: the file is in time order.
    for (std::size_t i = 1; i < trace.records.size(); ++i)
        EXPECT_LE(trace.records[i - 1].time_ns, trace.records[i].time_ns) << trace.records[i].text;
    std::filesystem::remove(path);
}

// A line whose every answer can be set, and that counts what it is told.
class ScriptedLine final : public Line {
  public:
    // The test sets these before asking, so a wrapper that makes up its own answer can be told
    // from one that passes the question on.
    bool transmit_ok = false, more = false, whole = false;
    ModemInputs in{};
    int transmits = 0, params = 0, breaks = 0, outputs = 0, paced = 0, overruns = 0;
    void attach(LineClient*) override {}
    bool can_transmit() const override { return transmit_ok; }
    void transmit(std::uint8_t) override { ++transmits; }
    void set_params(const LineParams&) override { ++params; }
    void set_break(bool) override { ++breaks; }
    void set_outputs(bool, bool) override { ++outputs; }
    void set_paced(bool) override { ++paced; }
    void rx_overrun() override { ++overruns; }
    // Never runs dry, so a single call is enough to show that the character comes from here.
    std::optional<RxChar> receive() override { return RxChar{'x', 0}; }
    bool rx_more() const override { return more; }
    bool arrives_whole() const override { return whole; }
    ModemInputs inputs() const override { return in; }
    std::string describe() const override { return "scripted"; }
};

// The trace only watches: every question the UART asks gets the wrapped line's answer, and
// everything the UART says reaches the wrapped line.
TEST(TraceLine, PassesEveryCallThrough) {
    const std::string path = temp_path("through");
    MachineConfig config;
    config.clock = ClockKind::virtual_clock;
    Machine m(config);
    std::string error;
    auto trace = TraceFile::open("VQ_TRACE", path, error);
    ASSERT_TRUE(trace) << error;
    auto made = std::make_unique<ScriptedLine>();
    // Moving the unique_ptr leaves the object where it is, so this reference stays good for as
    // long as the wrapper owns it.
    ScriptedLine& inner = *made;
    auto line = trace_line(m, 1, std::move(made), trace);
    // Two rounds with opposite answers, so a fixed reply fails in one of them. The inputs
    // alternate as well, off-on-off-on and then the reverse, which also shows up two neighbours
    // that are swapped.
    for (int answer = 0; answer < 2; ++answer) {
        inner.transmit_ok = inner.more = inner.whole = answer == 1;
        inner.in = {answer == 1, answer == 0, answer == 1, answer == 0};
        EXPECT_EQ(line->can_transmit(), inner.transmit_ok);
        EXPECT_EQ(line->rx_more(), inner.more);
        EXPECT_EQ(line->arrives_whole(), inner.whole);
        EXPECT_EQ(line->inputs(), inner.in);
    }
    EXPECT_EQ(line->describe(), "scripted");
    EXPECT_EQ(line->receive()->data, 'x');
    line->transmit('a');
    line->set_params(LineParams{});
    line->set_break(true);
    line->set_outputs(true, false);
    line->set_paced(false);
    line->rx_overrun();
    // Six calls were made, each with its own counter, so a single one lost or passed on twice
    // makes the sum differ from 6.
    EXPECT_EQ(inner.transmits + inner.params + inner.breaks + inner.outputs + inner.paced +
                  inner.overruns,
              6);
    line.reset();
    std::filesystem::remove(path);
}

TEST(TraceLine, TwoPortsInOneFileKeepTheirOrder) {
    const std::string path = temp_path("two");
    {
        MachineConfig config;
        config.clock = ClockKind::virtual_clock;
        Machine m(config);
        m.set_interrupt_flag(false);
        std::string error;
        auto trace = TraceFile::open("VQ_TRACE", path, error);
        ASSERT_TRUE(trace) << error;
        auto a = std::make_unique<TestPeer>(m, "a");
        auto b = std::make_unique<TestPeer>(m, "b");
        m.attach_line(1, trace_line(m, 1, std::move(a), trace));
        m.attach_line(2, trace_line(m, 2, std::move(b), trace));
        program(COM1, 1, 0x03);
        program(COM2, 1, 0x03);
        // Each send waits until its port is idle, so the three texts go out strictly one after
        // another in virtual time.
        send(m, COM1, "one");
        send(m, COM2, "two");
        send(m, COM1, "three");
    }
    const tracetest::Trace t = tracetest::read_trace(path);
    EXPECT_EQ(t.bytes(Record::Kind::tx, "COM1"),
              (std::vector<std::uint8_t>{'o', 'n', 'e', 't', 'h', 'r', 'e', 'e'}));
    EXPECT_EQ(t.bytes(Record::Kind::tx, "COM2"), (std::vector<std::uint8_t>{'t', 'w', 'o'}));
    // Adds one digit per transmit record: "COM1" gives "1". The result "121" means that each text
    // stayed in one run, and that the bytes of COM2 kept "one" and "three" apart although both
    // belong to COM1.
    std::string order;
    for (const Record& r : t.records)
        if (r.kind == Record::Kind::tx) order += r.port.substr(3);
    EXPECT_EQ(order, "121");
    std::filesystem::remove(path);
}

} // namespace
