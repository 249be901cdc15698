// The Windowed XMODEM flows of the dialogs against a scripted far end: records read and padded,
// the restart repositioning, the records written whole, and the pop-ups that end them.

#include "vqtest.h"

#include "dos.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace vqtest;

inline constexpr std::uint8_t W = 'W';

std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bool needs_escape(std::uint8_t c) {
    return c == DLE || c == XON || c == XOFF || c == SYN;
}

// One block as a Windowed XMODEM sender puts it on the line.
std::string wx_block(std::uint8_t number, const std::uint8_t* data) {
    std::vector<std::uint8_t> raw = {SOH, number, static_cast<std::uint8_t>(~number)};
    raw.insert(raw.end(), data, data + 128);
    std::uint16_t crc = crc16_xmodem(data, 128);
    raw.push_back(static_cast<std::uint8_t>(crc >> 8));
    raw.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    std::string out(1, static_cast<char>(SYN));
    for (std::uint8_t c : raw) {
        if (needs_escape(c)) {
            out += static_cast<char>(DLE);
            out += static_cast<char>(c ^ 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The receiving far end: answers each block in order with ACK and its sequence byte, drops
// blocks out of order without a reply, NAKs the first copy of block `nak_block`, and answers
// EOT with ACK.
struct WxReceiver {
    std::map<int, std::vector<std::uint8_t>> blocks; // by full block number
    std::vector<int> order;                          // block numbers as accepted
    int expected = 1;
    int nak_block = -1;
    bool naked = false;
    int eots = 0;
    bool in_block = false, escaped = false;
    std::vector<std::uint8_t> raw;
    int bad_crc = 0;

    void on_byte(pc::TestPeer& peer, std::uint8_t c) {
        if (!in_block) {
            if (c == SYN) {
                in_block = true;
                escaped = false;
                raw.clear();
            } else if (c == EOT) {
                ++eots;
                peer.inject(ACK);
            }
            return;
        }
        if (c == SYN) { // a new block starts
            raw.clear();
            escaped = false;
            return;
        }
        if (c == DLE && !escaped) {
            escaped = true;
            return;
        }
        raw.push_back(escaped ? static_cast<std::uint8_t>(c ^ 0x40) : c);
        escaped = false;
        if (raw.size() < 133) return;
        in_block = false;
        std::uint16_t crc = static_cast<std::uint16_t>(raw[131] << 8 | raw[132]);
        if (raw[0] != SOH || raw[2] != static_cast<std::uint8_t>(~raw[1]) ||
            crc != crc16_xmodem(&raw[3], 128)) {
            ++bad_crc;
            return;
        }
        if (raw[1] != static_cast<std::uint8_t>(expected)) return; // in flight before the NAK
        if (expected == nak_block && !naked) {
            naked = true;
            peer.inject(std::string{static_cast<char>(NAK), static_cast<char>(expected & 3)});
            return;
        }
        blocks[expected] = std::vector<std::uint8_t>(raw.begin() + 3, raw.begin() + 131);
        order.push_back(expected);
        peer.inject(std::string{static_cast<char>(ACK), static_cast<char>(expected & 3)});
        ++expected;
    }
};

class WxFlow : public FlowPc {
  protected:
    void SetUp() override {
        FlowPc::SetUp();
        protocol = VQP_WXMODEM;
    }

    // Snapshots the pop-up's message line at `at` from now, then types a key to close it.
    void close_popup_at(std::uint64_t at) {
        machine->schedule(machine->now_ns() + at, [this] { popup = rtrim(row_text(10, 17, 60)); });
        type({key(' ')}, at + 10 * MS);
    }

    // Types the name of the file to send, has the far end `rx` start with 'W' after it and
    // runs the send dialog; the pop-up that ends it is closed `popup_at` from now.
    void send_to(WxReceiver& rx, const char* typed, std::uint64_t popup_at) {
        peer->on_byte = [&rx](pc::TestPeer& tp, std::uint8_t c) { rx.on_byte(tp, c); };
        type(keys(std::string(typed) + "\r"));
        machine->schedule(last_key_at + 50 * MS, [this] { peer->inject(std::string(1, W)); });
        close_popup_at(popup_at);
        send();
    }

    std::string popup;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((i * 31 + i / 128) & 0xFF); // DLE, XON, SYN included
    return v;
}

void write_file(const std::string& name, const std::vector<std::uint8_t>& data) {
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

TEST_F(WxFlow, SendReadsRecordsPadsTheLastAndEndsWithEndOfTransmission) {
    auto data = pattern(300);
    write_file("SRC.DAT", data);
    WxReceiver rx;
    send_to(rx, "SRC.DAT", 30'000 * MS);
    EXPECT_EQ(popup, " End of Transmission");
    ASSERT_EQ(rx.order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.bad_crc, 0);
    std::vector<std::uint8_t> got;
    for (int n : rx.order) got.insert(got.end(), rx.blocks[n].begin(), rx.blocks[n].end());
    std::vector<std::uint8_t> want = data;
    want.resize(384, CPMEOF);
    EXPECT_EQ(got, want);
    EXPECT_EQ(rx.eots, 1);
    // The line is back to the user's settings.
    EXPECT_EQ(peer->params(), (pc::LineParams{2400, 8, pc::Parity::none, 1}));
}

TEST_F(WxFlow, RestartRequestRepositionsTheFileToTheNamedRecord) {
    auto data = pattern(305 * 128);
    write_file("BIG.DAT", data);
    WxReceiver rx;
    rx.nak_block = 301; // the far end asks for the records from 301 on again
    send_to(rx, "BIG.DAT", 600'000 * MS);
    EXPECT_EQ(popup, " End of Transmission");
    ASSERT_TRUE(rx.naked);
    ASSERT_EQ(rx.order.size(), 305u);
    // Record 301 went again with the file's bytes from 38400 on.
    EXPECT_EQ(rx.blocks[301],
              std::vector<std::uint8_t>(data.begin() + 38400, data.begin() + 38528));
    std::vector<std::uint8_t> got;
    for (int n : rx.order) got.insert(got.end(), rx.blocks[n].begin(), rx.blocks[n].end());
    EXPECT_EQ(got, data);
}

// A file named with its directory is read from there, not from a file of its name here.
TEST_F(WxFlow, SendReadsTheFileTheNamedPathLeadsTo) {
    std::filesystem::create_directories("sub");
    write_file("sub/SRC.DAT", pattern(128));
    write_file("SRC.DAT", std::vector<std::uint8_t>(128, 'x'));
    WxReceiver rx;
    send_to(rx, "sub/SRC.DAT", 30'000 * MS);
    EXPECT_EQ(popup, " End of Transmission");
    ASSERT_EQ(rx.order, (std::vector<int>{1}));
    EXPECT_EQ(rx.blocks[1], pattern(128));
}

TEST_F(WxFlow, SendOfAMissingFileShowsTheErrorAndSendsNothing) {
    type(keys("NONE.DAT\r"));
    close_popup_at(1'000 * MS);
    send();
    EXPECT_EQ(popup, " Unable to open the file");
    EXPECT_EQ(peer->sent_string(), "");
}

// The sending far end: three records after the receiver's 'W', then EOT until acknowledged.
struct WxSender {
    std::vector<std::uint8_t> data;
    int next = 1;
    int records = 0;
    bool want_seq = false;
    std::vector<std::string> progress; // line 2 of the dialog as each ACK arrives
    bool done = false;

    void on_byte(pc::TestPeer& peer, std::uint8_t c) {
        if (want_seq) {
            want_seq = false;
            progress.push_back(rtrim(row_text(9, 17, 60)));
            send_next(peer);
            return;
        }
        if (c == W && next == 1) {
            send_next(peer);
        } else if (c == ACK && next > records + 1) {
            done = true; // the second EOT was acknowledged
        } else if (c == ACK) {
            want_seq = true;
        } else if (c == NAK && next > records + 1) {
            peer.inject(EOT);
        }
    }
    void send_next(pc::TestPeer& peer) {
        if (next > records) {
            peer.inject(EOT);
            ++next;
            return;
        }
        peer.inject(wx_block(static_cast<std::uint8_t>(next), &data[(next - 1) * 128]));
        ++next;
    }
};

TEST_F(WxFlow, ReceiveWritesWholeRecordsAndEndsWithNormalTermination) {
    WxSender tx;
    tx.data = pattern(3 * 128);
    tx.records = 3;
    peer->on_byte = [&tx](pc::TestPeer& tp, std::uint8_t c) { tx.on_byte(tp, c); };
    type(keys("GOT.DAT\r"));
    close_popup_at(30'000 * MS);
    recv();
    EXPECT_EQ(popup, " Normal Termination");
    EXPECT_TRUE(tx.done);
    EXPECT_EQ(tx.progress, (std::vector<std::string>{" Received record: 1", " Received record: 2",
                                                     " Received record: 3"}));
    std::ifstream in("GOT.DAT", std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    EXPECT_EQ(got, tx.data);
}

// A record the disk does not take ends the download with the disk error and a cancel, never as
// "Normal Termination". A file size limit of one record stands in for a full disk.
TEST_F(WxFlow, ReceiveIntoAFullDiskCancelsWithTheDiskError) {
    WxSender tx;
    tx.data = pattern(3 * 128);
    tx.records = 3;
    peer->on_byte = [&tx](pc::TestPeer& tp, std::uint8_t c) { tx.on_byte(tp, c); };
    type(keys("GOT.DAT\r"));
    close_popup_at(30'000 * MS);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const rlimit one_record{128, before.rlim_max};
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN); // a write past it fails instead
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &one_record), 0);
    recv();
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(popup, " Disk error...Rec 2");
    EXPECT_FALSE(tx.done);
    EXPECT_NE(peer->sent_string().find(std::string(3, static_cast<char>(CAN))), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(dir / "GOT.DAT"), 128u);
}

TEST_F(WxFlow, ReceiveWithNoSenderEndsWithSohTimeout) {
    type(keys("GOT.DAT\r"));
    close_popup_at(600'000 * MS);
    recv();
    EXPECT_EQ(popup, " SOH timeout");
    // Three 'W' went out; the file was created and closed.
    EXPECT_EQ(peer->sent_string(), "WWW");
    EXPECT_TRUE(std::filesystem::exists(dir / "GOT.DAT"));
}

} // namespace

namespace {

using namespace vqtest;

struct SwitchCase {
    const char* name;
    std::uint16_t proto;
    bool sending;
};

class LineSwitch : public WxFlow, public ::testing::WithParamInterface<SwitchCase> {};

// The line runs at 8 data bits without parity only while a flow runs; the user's 7E2 is back
// afterwards. The far end cancels at the first byte the protocol sends.
TEST_P(LineSwitch, TransferRunsAt8N1AndTheUsersSettingsComeBack) {
    protocol = GetParam().proto;
    pparity = VQ_PARITY_EVEN;
    pbits = VQ_DATA7;
    pstop = VQ_STOP2;
    ASSERT_NE(vq_setup(port, pbaud, VQ_PARITY_EVEN, VQ_DATA7, VQ_STOP2), -1);
    machine->advance(1 * MS);
    write_file("SRC.DAT", pattern(200));
    std::vector<pc::LineParams> during;
    peer->on_byte = [&during](pc::TestPeer& tp, std::uint8_t) {
        if (during.empty()) tp.inject(std::string(8, static_cast<char>(CAN)));
        during.push_back(tp.params());
    };
    if (GetParam().sending) // a receiver that asks first
        machine->schedule(machine->now_ns() + 500 * MS, [this] {
            peer->inject(std::string(1, protocol == VQP_WXMODEM ? 'W' : 'C'));
        });
    type(keys(GetParam().sending ? "SRC.DAT\r" : "GOT.DAT\r"));
    // Any pop-up that ends the flow is closed later.
    type({key(' '), key(' ')}, 300'000 * MS, 1'000 * MS);
    GetParam().sending ? send() : recv();
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.front(), (pc::LineParams{2400, 8, pc::Parity::none, 2}));
    EXPECT_EQ(peer->params(), (pc::LineParams{2400, 7, pc::Parity::even, 2}));
}

INSTANTIATE_TEST_SUITE_P(Table, LineSwitch,
                         ::testing::Values(SwitchCase{"xmodem_receive", VQP_XMODEM, false},
                                           SwitchCase{"xmodem_send", VQP_XMODEM, true},
                                           SwitchCase{"windowed_receive", VQP_WXMODEM, false},
                                           SwitchCase{"windowed_send", VQP_WXMODEM, true},
                                           SwitchCase{"ymodem_receive", VQP_YMODEM, false},
                                           SwitchCase{"zmodem_receive", VQP_ZMODEM, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

} // namespace

namespace {

using namespace vqtest;

struct AbortFlowCase {
    const char* name;
    std::uint16_t proto;
};

class EscAbort : public WxFlow, public ::testing::WithParamInterface<AbortFlowCase> {};

// A receive that nobody answers ends at the user's Esc, long before the protocol gives up. The
// protocols see an Esc read inside a character wait only at their next poll: kb_abort keeps it.
TEST_P(EscAbort, EscEndsAWaitingReceive) {
    protocol = GetParam().proto;
    type(keys("GOT.DAT\r"));
    type({K_ESC}, 3'000 * MS);
    type({key(' '), key(' ')}, 4'000 * MS, 500 * MS); // a pop-up, if the flow shows one
    std::uint64_t start = machine->now_ns();
    recv();
    // Ended at the Esc (typed at 3 s, a pop-up closed at 4 s), not at the protocol's own
    // give-up after its time-outs (40 s and more).
    EXPECT_LT(machine->now_ns() - start, 10'000 * MS);
    std::string sent = peer->sent_string();
    if (protocol != VQP_ZMODEM) { // the XMODEM family cancels with CAN CAN CAN
        EXPECT_NE(sent.find(std::string(3, static_cast<char>(CAN))), std::string::npos);
    }
    EXPECT_EQ(peer->params(), (pc::LineParams{2400, 8, pc::Parity::none, 1}));
}

INSTANTIATE_TEST_SUITE_P(Table, EscAbort,
                         ::testing::Values(AbortFlowCase{"xmodem", VQP_XMODEM},
                                           AbortFlowCase{"windowed", VQP_WXMODEM},
                                           AbortFlowCase{"ymodem", VQP_YMODEM},
                                           AbortFlowCase{"zmodem", VQP_ZMODEM}),
                         [](const auto& tp) { return std::string(tp.param.name); });

} // namespace
