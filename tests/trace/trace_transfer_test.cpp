// Transfers on the virtual clock against scripted peers, with and without a trace line between
// the UART and the peer: the trace holds exactly what the peer saw both ways, with its times and
// the line events; tracing changes neither the outcome nor the timing; and scripts/vqtrace names
// every ZMODEM header and subpacket and every XMODEM/YMODEM block of these exchanges as the
// peers' own decoders found them.
#include "../common/trace_reader.h"
#include "../protocols/xpeer.h"
#include "../zmodem/zmtest.h"
#include "lines.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using tracetest::Record;
using zmt::Bytes;
using zmt::Enc;
using zmt::Frame;

namespace {

struct Status {
    std::int16_t code;
    std::int32_t value;
    bool operator==(const Status&) const = default;
};
std::vector<Status> g_statuses;
void record_status(std::int16_t code, std::int32_t value, void*) {
    g_statuses.push_back({code, value});
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// What a run leaves behind: everything a change in timing or outcome would show in.
struct Outcome {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> sent;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> taken;
    std::vector<Status> statuses;
    std::uint64_t end_ns = 0;
    Bytes result; // the file as received (by the peer or the library)
    // The peer's view of the exchange, for the annotator: header and block names per direction.
    std::vector<std::string> tx_items, rx_items;
    bool operator==(const Outcome&) const = default;
};

// One port on a fresh machine, COM1 wired to a test peer (through a trace line when traced).
class Session {
  public:
    explicit Session(const std::string& trace_path) {
        pc::MachineConfig config;
        config.clock = pc::ClockKind::virtual_clock;
        config.ports[0].pacing = pc::Pacing::timed;
        machine = std::make_unique<pc::Machine>(config);
        auto made = std::make_unique<pc::TestPeer>(*machine, "testpeer:COM1");
        peer = made.get();
        if (trace_path.empty()) {
            machine->attach_line(1, std::move(made));
        } else {
            std::string error;
            auto trace = pc::TraceFile::open("VQ_TRACE", trace_path, error);
            EXPECT_TRUE(trace) << error;
            machine->attach_line(1, pc::trace_line(*machine, 1, std::move(made), trace));
        }
        _vq_reset_for_tests();
        vqz_reset_for_tests();
        g_statuses.clear();
        peer->set_inputs({true, true, false, true});
        EXPECT_EQ(vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 24000, 2048, 1), 1);
        vq_fifo_on(1);
        p = vqp_alloc(1);
        vqz_pause_seconds = 0;
        vqp_status = record_status;
        vqp_abort = dummyabort;
    }
    ~Session() {
        vqp_status = dummystatus;
        vqp_free(p);
        vq_close(1, 0);
        _vq_reset_for_tests();
        machine.reset(); // the line, and with it the trace, ends here
    }
    Outcome outcome() const {
        Outcome o;
        for (const auto& s : peer->sent()) o.sent.emplace_back(s.time_ns, s.byte);
        for (const auto& t : peer->taken()) o.taken.emplace_back(t.time_ns, t.c.data);
        o.statuses = g_statuses;
        o.end_ns = machine->now_ns();
        return o;
    }
    // Bytes reach the UART a moment later, outside the transmit callback that asked for them.
    void inject_later(const Bytes& b) {
        machine->schedule(machine->now_ns() + 1000, [this, b] { peer->inject(b); });
    }
    void drain() {
        machine->run_until([] { return vq_ocnt(1) == 0; }, 10'000'000'000ull);
        machine->advance(20'000'000);
    }

    std::unique_ptr<pc::Machine> machine;
    pc::TestPeer* peer = nullptr;
    PROTO* p = nullptr;
};

std::string frame_name(const Frame& f) {
    static const char* const names[] = {"ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE",
                                        "ZSKIP",   "ZNAK",   "ZABORT", "ZFIN", "ZRPOS",
                                        "ZDATA",   "ZEOF",   "ZFERR",  "ZCRC"};
    if (f.kind == Frame::Kind::data) {
        static const char* const ends[] = {"ZCRCE", "ZCRCG", "ZCRCQ", "ZCRCW"};
        return std::string("subpacket ") + ends[f.end - ZCRCE] + " " +
               std::to_string(f.data.size()) + (f.crc_ok ? "" : " BAD");
    }
    if (f.kind == Frame::Kind::cancel) return "CAN";
    return std::string(f.type < 14 ? names[f.type] : "?") + (f.crc_ok ? "" : " BAD");
}

std::vector<std::string> zmodem_items(const std::vector<std::uint8_t>& bytes) {
    zmt::Decoder decoder;
    for (std::uint8_t b : bytes) decoder.feed(b);
    std::vector<std::string> names;
    for (const Frame& f : decoder.frames) names.push_back(frame_name(f));
    return names;
}

// ---- the exchanges ---------------------------------------------------------------------------

const Bytes kFile = xpeer::pattern(5000, 7);

// The library sends kFile with ZMODEM; the scripted receiver asks again once from 1024 after
// the second data subpacket.
Outcome zmodem_send(const std::filesystem::path& dir, const std::string& trace_path) {
    write_file(dir / "send.bin", kFile);
    Session s(trace_path);
    zmt::Decoder dec;
    Bytes got;
    bool accepting = false, want_info = false, rejected = false;
    std::int32_t rpos = 0;
    auto hex = [&](std::uint8_t type, const Bytes& d) { s.inject_later(Enc::hex_header(type, d)); };
    dec.on_frame = [&](const Frame& f) {
        if (f.kind == Frame::Kind::data) {
            if (want_info) {
                want_info = false;
                hex(ZRPOS, zmt::pos4(0));
            } else if (accepting) {
                if (rpos == 1024 && !rejected) {
                    rejected = true;
                    accepting = false;
                    hex(ZRPOS, zmt::pos4(rpos));
                    return;
                }
                got.insert(got.end(), f.data.begin(), f.data.end());
                rpos += static_cast<std::int32_t>(f.data.size());
                if (f.end == ZCRCQ || f.end == ZCRCW) hex(ZACK, zmt::pos4(rpos));
                if (f.end == ZCRCE || f.end == ZCRCW) accepting = false;
            }
            return;
        }
        if (f.kind != Frame::Kind::header) return;
        const Bytes init{0, 0, 0, CANFDX | CANOVIO | CANFC32};
        switch (f.type) {
        case ZRQINIT:
            hex(ZRINIT, init);
            break;
        case ZFILE:
            want_info = true;
            break;
        case ZDATA:
            accepting = zmt::pos_of(f.d.data()) == rpos;
            break;
        case ZEOF:
            hex(ZRINIT, init);
            break;
        case ZFIN:
            hex(ZFIN, zmt::pos4(0));
            break;
        default:
            break;
        }
    };
    s.peer->on_byte = [&](pc::TestPeer&, std::uint8_t c) { dec.feed(c); };
    std::string name = (dir / "send.bin").string();
    static char empty[] = "";
    std::vector<char*> list{name.data(), empty};
    vqzm_send(s.p, 115200, list.data());
    s.drain();
    Outcome o = s.outcome();
    o.result = got;
    return o;
}

// The library receives kFile with ZMODEM from a scripted sender whose first copy of the second
// subpacket arrives damaged.
Outcome zmodem_receive(const std::filesystem::path& dir, const std::string& trace_path) {
    std::filesystem::remove(dir / "got.bin");
    Session s(trace_path);
    zmt::Decoder dec;
    bool offered = false, eof_sent = false, damaged = false;
    auto data_from = [&](std::int32_t from) {
        Bytes out = Enc::bin_header(ZDATA, zmt::pos4(from), true);
        for (std::size_t at = static_cast<std::size_t>(from); at < kFile.size(); at += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, kFile.size() - at);
            Bytes chunk(kFile.begin() + static_cast<long>(at),
                        kFile.begin() + static_cast<long>(at + n));
            const bool bad = at == 1024 && !damaged;
            damaged = damaged || bad;
            Bytes sp = Enc::subpacket(chunk, at + n >= kFile.size() ? ZCRCE : ZCRCG, true, bad);
            out.insert(out.end(), sp.begin(), sp.end());
        }
        Bytes eof = Enc::bin_header(ZEOF, zmt::pos4(static_cast<std::int32_t>(kFile.size())), true);
        out.insert(out.end(), eof.begin(), eof.end());
        return out;
    };
    dec.on_frame = [&](const Frame& f) {
        if (f.kind != Frame::Kind::header) return;
        switch (f.type) {
        case ZRINIT:
            if (!offered) {
                offered = true;
                std::string info = std::string("got.bin") + '\0' + "5000 " + "14524360000 0";
                info.push_back('\0');
                s.inject_later(
                    zmt::cat({Enc::bin_header(ZFILE, {0, 0, 0, 0}, true),
                              Enc::subpacket(Bytes(info.begin(), info.end()), ZCRCW, true)}));
            } else if (eof_sent) {
                s.inject_later(Enc::hex_header(ZFIN, zmt::pos4(0)));
            }
            break;
        case ZRPOS:
            s.inject_later(data_from(zmt::pos_of(f.d.data())));
            eof_sent = true;
            break;
        case ZFIN:
            s.inject_later({'O', 'O'});
            break;
        default:
            break;
        }
    };
    s.peer->on_byte = [&](pc::TestPeer&, std::uint8_t c) { dec.feed(c); };
    const std::string into = dir.string() + "/";
    vqzm_recv(s.p, 115200, into.c_str());
    s.drain();
    Outcome o = s.outcome();
    o.result = read_file(dir / "got.bin");
    return o;
}

// The library sends kFile with XMODEM-CRC; the receiver rejects the first copy of block 2.
Outcome xmodem_send(const std::filesystem::path& dir, const std::string& trace_path) {
    write_file(dir / "send.bin", kFile);
    Session s(trace_path);
    vqp_setproto(s.p, VQP_XMODEM, 1);
    xpeer::RemoteReceiver remote(*s.machine, *s.peer, true, false);
    remote.reply = [](const xpeer::RemoteReceiver::Copy& c) -> std::uint8_t {
        return c.good && !(c.number == 2 && c.index == 1) ? ACK : NAK;
    };
    vqxm_send(s.p, (dir / "send.bin").string().c_str());
    s.drain();
    Outcome o = s.outcome();
    if (!remote.files.empty()) o.result = remote.files[0];
    if (o.result.size() > kFile.size()) o.result.resize(kFile.size()); // the block padding
    for (const auto& c : remote.copies)
        o.tx_items.push_back("block " + std::to_string(c.number) + " " + std::to_string(c.size));
    return o;
}

// The library receives a one-file YMODEM batch in 1K blocks.
Outcome ymodem_receive(const std::filesystem::path& dir, const std::string& trace_path) {
    std::filesystem::remove(dir / "y.bin");
    Session s(trace_path);
    vqp_setproto(s.p, VQP_YMODEM, 1);
    xpeer::RemoteSender remote(*s.peer, true);
    remote.block_size = 1024;
    remote.files.push_back({std::string("y.bin\0"
                                        "5000 14524360000 ",
                                        23),
                            kFile});
    std::vector<std::string> blocks;
    remote.transform = [&](int, std::vector<std::uint8_t> bytes) {
        if (bytes.size() > 3)
            blocks.push_back("block " + std::to_string(bytes[1]) + " " +
                             std::to_string(bytes[0] == STX ? 1024 : 128));
        return bytes;
    };
    remote.begin();
    const std::string into = dir.string() + "/";
    vqym_recv(s.p, into.c_str());
    s.drain();
    Outcome o = s.outcome();
    o.result = read_file(dir / "y.bin");
    o.rx_items = blocks;
    return o;
}

struct Exchange {
    const char* name;
    Outcome (*run)(const std::filesystem::path&, const std::string&);
    bool zmodem;
};

const Exchange kExchanges[] = {
    {"zmodem-send", zmodem_send, true},
    {"zmodem-receive", zmodem_receive, true},
    {"xmodem-send", xmodem_send, false},
    {"ymodem-receive", ymodem_receive, false},
};

class TracedTransfer : public ::testing::TestWithParam<Exchange> {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vqtracexfer-" + std::to_string(::getpid()) + "-" + GetParam().name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// The annotation of `trace_path` by scripts/vqtrace: per direction, the names of its ZMODEM
// headers and subpackets (with end and length) or of its blocks (with number and size).
bool annotate(const std::string& trace_path, std::vector<std::string>& tx,
              std::vector<std::string>& rx) {
#if defined(VQ_PYTHON3) && defined(VQ_VQTRACE)
    const std::string command =
        std::string(VQ_PYTHON3) + " " + VQ_VQTRACE + " '" + trace_path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::istringstream line(buffer);
        std::string time, port, direction, item, a, b, c;
        if (!(line >> time >> port >> direction >> item)) continue;
        if (direction != "tx" && direction != "rx") continue;
        std::string name = item;
        if (item == "subpacket") {
            line >> a >> b; // "ZCRCG 1024 bytes ..."
            name += " " + a + " " + b;
        } else if (item == "block") {
            line >> a >> b; // "3, 1024 bytes, ..."
            a.pop_back();
            name += " " + a + " " + b;
        } else if (item.size() < 2 || item[0] != 'Z') {
            continue; // replies and text: the peers' decoders do not list them
        }
        if (std::string(buffer).find(" BAD") != std::string::npos) name += " BAD";
        (direction == "tx" ? tx : rx).push_back(name);
    }
    return ::pclose(pipe) == 0;
#else
    (void)trace_path;
    (void)tx;
    (void)rx;
    return false;
#endif
}

TEST_P(TracedTransfer, TraceHoldsWhatThePeerSawAndChangesNothing) {
    const Exchange& x = GetParam();
    const std::string trace_path = (dir / "trace.txt").string();
    const Outcome plain = x.run(dir, "");
    const Outcome traced = x.run(dir, trace_path);

    // The transfer worked, and the same with and without the trace: every byte at the same
    // machine time both ways, the same reports, the same end.
    EXPECT_EQ(plain.result, kFile) << x.name;
    EXPECT_TRUE(plain == traced) << x.name;
    EXPECT_EQ(plain.end_ns, traced.end_ns);
    EXPECT_EQ(plain.sent.size(), traced.sent.size());

    // The trace: the bytes the peer saw sent and taken, in order, each at its time.
    const tracetest::Trace trace = tracetest::read_trace(trace_path);
    EXPECT_TRUE(trace.bad_lines.empty()) << trace.bad_lines.front();
    std::vector<std::pair<std::uint64_t, std::uint8_t>> tx, rx;
    for (const Record& r : trace.records) {
        for (std::size_t i = 0; i < r.bytes.size(); ++i) {
            if (r.kind == Record::Kind::tx) tx.emplace_back(r.times[i], r.bytes[i]);
            if (r.kind == Record::Kind::rx) rx.emplace_back(r.times[i], r.bytes[i]);
        }
    }
    EXPECT_EQ(tx, traced.sent);
    EXPECT_EQ(rx, traced.taken);
    for (std::size_t i = 1; i < trace.records.size(); ++i)
        EXPECT_LE(trace.records[i - 1].time_ns, trace.records[i].time_ns);
    // The line events of the run: opened, set to 115200 8N1, DTR and RTS raised by vq_open (and
    // left up by vq_close(1, 0)), closed with the machine.
    const std::vector<std::string> expected_events = {
        "open testpeer:COM1", "speed 2400 8N1", "cts on", "dsr on", "dcd on",
        "speed 115200 8N1",   "dtr on",         "rts on", "close"};
    EXPECT_EQ(trace.events(), expected_events);

    // The annotator names every header, subpacket and block the peers' decoders found.
    std::vector<std::string> annotated_tx, annotated_rx;
    if (!annotate(trace_path, annotated_tx, annotated_rx)) GTEST_SKIP() << "no python3";
    std::vector<std::string> want_tx = traced.tx_items, want_rx = traced.rx_items;
    if (x.zmodem) {
        std::vector<std::uint8_t> sent_bytes, taken_bytes;
        for (const auto& [t, b] : traced.sent) sent_bytes.push_back(b);
        for (const auto& [t, b] : traced.taken) taken_bytes.push_back(b);
        want_tx = zmodem_items(sent_bytes);
        want_rx = zmodem_items(taken_bytes);
    } else {
        // Blocks only: the single-character replies are not blocks.
        std::erase_if(annotated_tx, [](const std::string& s) { return s.rfind("block", 0) != 0; });
        std::erase_if(annotated_rx, [](const std::string& s) { return s.rfind("block", 0) != 0; });
    }
    EXPECT_EQ(annotated_tx, want_tx) << x.name;
    EXPECT_EQ(annotated_rx, want_rx) << x.name;
    if (x.zmodem) {
        EXPECT_GE(want_tx.size(), 5u);
        EXPECT_GE(want_rx.size(), 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Exchanges, TracedTransfer, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<Exchange>& param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
