// zmtest.h - fixture and scripted ZMODEM peers for the ZMODEM unit tests.
//
// The machine runs on the virtual clock with COM1 wired to a TestPeer. The peer side has its own,
// independent ZMODEM codec (bitwise CRCs, plain escaping) so that the library is checked against
// a second implementation written from the wire format, not against itself:
//   - Enc builds headers and subpackets for injection;
//   - Decoder turns what the library sent into Frames (headers, subpackets, cancel runs);
//   - a responder (std::function) answers each Frame, which is how scripted senders and
//     receivers are written.
#pragma once

#include "dos.h"
#include "machine.h"
#include "testpeer.h"
#include "vqcomm.h"
#include "vqproto.h"
#include "vqzmodem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zmt {

using Bytes = std::vector<std::uint8_t>;

// ---- reference CRCs ----
inline std::uint16_t crc16(const Bytes& b) {
    // Zero start, high bit first, no final inversion. Running the same loop over data followed by
    // its own CRC, high byte first, therefore ends at 0, and the Decoder relies on that for its
    // CRC-16 checks.
    std::uint16_t crc = 0;
    for (std::uint8_t c : b) {
        crc = static_cast<std::uint16_t>(crc ^ (c << 8));
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Reflected CRC-32 with an all-ones start and a final complement. Data followed by this CRC does
// not end at 0, so the Decoder recomputes it and compares the four bytes instead.
inline std::uint32_t crc32(const Bytes& b) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t c : b) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Low byte first: 0x12345678 becomes 78 56 34 12, and -1 becomes four FF bytes. It also serializes
// CRC-32 values, which travel in the same byte order.
inline Bytes pos4(std::int32_t pos) {
    auto u = static_cast<std::uint32_t>(pos);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

// Inverse of pos4; d must point at four readable bytes. The top byte is widened to unsigned before
// the shift so that a value of 0x80 or more does not overflow a signed int.
inline std::int32_t pos_of(const std::uint8_t* d) {
    return static_cast<std::int32_t>(d[0] | (d[1] << 8) | (d[2] << 16) |
                                     (static_cast<std::uint32_t>(d[3]) << 24));
}

// ---- encoder for what the test peer sends ----
struct Enc {
    static bool needs_escape(std::uint8_t c) {
        // Dropping the top bit makes each test cover two values, so 0x91 is escaped just like
        // 0x11.
        std::uint8_t l = c & 0x7F;
        return l == 0x10 || l == 0x11 || l == 0x13 || l == 0x18;
    }
    static void put_escaped(Bytes& out, std::uint8_t c) {
        if (needs_escape(c)) {
            out.push_back(0x18);
            // The receiver undoes this with the same XOR: 0x18 goes out as 18 58, and 0x58 ^ 0x40
            // gives 0x18 back.
            out.push_back(static_cast<std::uint8_t>(c ^ 0x40));
        } else {
            out.push_back(c);
        }
    }
    // d needs at least four bytes, as they are indexed directly. With upper set the digits are
    // A-F, which the Decoder's own hexval does not accept, so such headers only suit the library's
    // receiver. bad_crc flips one CRC bit and leaves the layout intact.
    static Bytes hex_header(std::uint8_t type, const Bytes& d, bool upper = false,
                            bool bad_crc = false) {
        Bytes body{type, d[0], d[1], d[2], d[3]};
        std::uint16_t crc = crc16(body);
        if (bad_crc) crc ^= 1;
        // High byte first, giving seven bytes in all and so 14 hex digits.
        body.push_back(static_cast<std::uint8_t>(crc >> 8));
        body.push_back(static_cast<std::uint8_t>(crc));
        Bytes out{'*', '*', 0x18, 'B'};
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        for (std::uint8_t c : body) {
            out.push_back(static_cast<std::uint8_t>(digits[c >> 4]));
            out.push_back(static_cast<std::uint8_t>(digits[c & 15]));
        }
        out.push_back('\r');
        out.push_back('\n');
        // A hex header is followed by XON except for these two types.
        if (type != ZFIN && type != ZACK) out.push_back(0x11);
        return out;
    }
    // The type, data and CRC are all escaped, while the three lead-in bytes go out raw. The CRC is
    // computed over the five unescaped bytes. As in hex_header, d must hold four bytes.
    static Bytes bin_header(std::uint8_t type, const Bytes& d, bool c32) {
        Bytes body{type, d[0], d[1], d[2], d[3]};
        Bytes out{'*', 0x18, static_cast<std::uint8_t>(c32 ? 'C' : 'A')};
        if (c32) {
            Bytes crc = pos4(static_cast<std::int32_t>(crc32(body)));
            body.insert(body.end(), crc.begin(), crc.end());
        } else {
            std::uint16_t crc = crc16(body);
            body.push_back(static_cast<std::uint8_t>(crc >> 8));
            body.push_back(static_cast<std::uint8_t>(crc));
        }
        for (std::uint8_t c : body) put_escaped(out, c);
        return out;
    }
    static Bytes subpacket(const Bytes& data, std::uint8_t end, bool c32, bool bad_crc = false) {
        Bytes out;
        for (std::uint8_t c : data) put_escaped(out, c);
        out.push_back(0x18);
        // The end character is sent raw because the 0x18 before it is what marks it as an end.
        // Passing it through put_escaped could turn it into data.
        out.push_back(end);
        Bytes covered = data;
        // The check covers the data plus the end character, but not the 0x18 between them. Empty
        // data is valid and leaves a CRC over the end character alone.
        covered.push_back(end);
        Bytes check;
        if (c32) {
            check = pos4(static_cast<std::int32_t>(crc32(covered)));
        } else {
            std::uint16_t crc = crc16(covered);
            check = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
        }
        // Damaged before escaping, so the stream still parses and only the CRC comparison fails.
        if (bad_crc) check[0] ^= 0x01;
        for (std::uint8_t c : check) put_escaped(out, c);
        return out;
    }
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// ---- decoder of what the library sent ----
struct Frame {
    // Selects which fields count: a header fills type and d, a data frame fills end and data, both
    // fill encoding and crc_ok, and a cancel frame leaves the rest at their defaults.
    enum class Kind { header, data, cancel } kind = Kind::header;
    int type = 0;         // header type
    Bytes d;              // header data bytes (4)
    char encoding = 0;    // 'A', 'B', 'C'
    bool crc_ok = false;  // header or subpacket check
    std::uint8_t end = 0; // subpacket end character
    Bytes data;           // subpacket data
};

// Takes one byte at a time and keeps all progress in members, so a header or subpacket may arrive
// split across any number of feed calls. Frames with a failed check are still emitted, with crc_ok
// false, and tests must look at that flag.
class Decoder {
  public:
    std::vector<Frame> frames;
    std::function<void(const Frame&)> on_frame;

    void feed(std::uint8_t c) {
        if (c == 0x18) {
            // Testing for exactly 8 reports a longer run once, as the ninth 0x18 makes the count
            // 9. The first seven still pass through the state machine, which treats repeated 0x18
            // as a pending escape and stores nothing.
            if (++cans_ == 8) {
                Frame f;
                f.kind = Frame::Kind::cancel;
                emit(f);
                state_ = State::hunt;
                return;
            }
        } else {
            cans_ = 0;
        }
        switch (state_) {
        case State::hunt:
            if (c == '*') state_ = State::pad;
            break;
        case State::pad:
            // Further asterisks stay in this state, so both the single one of a binary header and
            // the pair of a hex header are accepted.
            if (c == 0x18)
                state_ = State::zdle;
            else if (c != '*')
                state_ = State::hunt;
            break;
        case State::zdle:
            if (c == 'A' || c == 'B' || c == 'C') {
                enc_ = static_cast<char>(c);
                raw_.clear();
                esc_ = false;
                state_ = c == 'B' ? State::hexbody : State::binbody;
            } else if (c != 0x18) {
                state_ = State::hunt;
            }
            break;
        case State::hexbody:
            raw_.push_back(c);
            // 14 digits are the type, four data bytes and a two-byte CRC. The CR, LF and XON that
            // may follow are skipped by the hunt state.
            if (raw_.size() == 14) hex_done();
            break;
        case State::binbody:
            if (unescape(c)) bin_done_if_full();
            break;
        case State::sub:
            sub_byte(c);
            break;
        }
    }

  private:
    enum class State { hunt, pad, zdle, hexbody, binbody, sub };
    State state_ = State::hunt;
    char enc_ = 0;
    char sub_enc_ = 'A';
    Bytes raw_;
    bool esc_ = false;
    int cans_ = 0;
    // subpacket
    Bytes sub_;
    // -1 while data is being collected. Once an end character is stored here, the following bytes
    // belong to the CRC.
    int sub_end_ = -1;
    Bytes sub_check_;

    void emit(const Frame& f) {
        // The frame is stored before the callback runs, and callers set state_ first, so a
        // callback sees the decoder ready for the next byte. The reference it gets points into the
        // vector and goes stale when frames grows.
        frames.push_back(f);
        if (on_frame) on_frame(frames.back());
    }
    // Returns true when a decoded byte was appended to raw_.
    bool unescape(std::uint8_t c) {
        if (esc_) {
            esc_ = false;
            if (c == 0x18) {
                esc_ = true;
                return false;
            }
            // Two values have letter codes, 'l' for 0x7F and 'm' for 0xFF. Everything else is
            // XORed back, so 0x51 becomes 0x11.
            raw_.push_back(c == 'l' ? 0x7F : c == 'm' ? 0xFF : static_cast<std::uint8_t>(c ^ 0x40));
            return true;
        }
        if (c == 0x18) {
            esc_ = true;
            return false;
        }
        // A bare XON or XOFF, with or without the top bit, is flow control inside a binary header
        // and not content.
        if ((c & 0x7F) == 0x11 || (c & 0x7F) == 0x13) return false;
        raw_.push_back(c);
        return true;
    }
    // Only lower-case digits count. An upper-case digit returns -1, which makes hex_done report
    // crc_ok as false.
    static int hexval(std::uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }
    void hex_done() {
        Bytes body;
        bool ok = true;
        for (std::size_t i = 0; i < 14; i += 2) {
            int h = hexval(raw_[i]), l = hexval(raw_[i + 1]);
            ok = ok && h >= 0 && l >= 0;
            body.push_back(static_cast<std::uint8_t>((h << 4) | (l & 15)));
        }
        Frame f;
        f.encoding = 'B';
        f.type = body[0];
        f.d.assign(body.begin() + 1, body.begin() + 5);
        // The CRC bytes are part of body, so an intact header leaves 0.
        f.crc_ok = ok && crc16(body) == 0;
        state_ = State::hunt;
        emit(f);
    }
    void bin_done_if_full() {
        // One type byte and four data bytes, plus a CRC of four bytes for 'C' or two for 'A'.
        std::size_t need = enc_ == 'C' ? 9 : 7;
        if (raw_.size() < need) return;
        Frame f;
        f.encoding = enc_;
        f.type = raw_[0];
        f.d.assign(raw_.begin() + 1, raw_.begin() + 5);
        Bytes body(raw_.begin(), raw_.begin() + 5);
        if (enc_ == 'C')
            f.crc_ok =
                pos4(static_cast<std::int32_t>(crc32(body))) == Bytes(raw_.begin() + 5, raw_.end());
        else
            f.crc_ok = crc16(raw_) == 0;
        state_ = State::hunt;
        // These types are followed by subpackets, so the decoder switches over before emitting.
        // Their CRC width follows this header's encoding, and the switch happens even if the
        // header check failed.
        if (f.type == ZDATA || f.type == ZFILE || f.type == ZSINIT || f.type == ZCOMMAND) {
            state_ = State::sub;
            sub_enc_ = enc_;
            start_sub();
        }
        emit(f);
    }
    void start_sub() {
        sub_.clear();
        sub_end_ = -1;
        sub_check_.clear();
        esc_ = false;
    }
    void sub_byte(std::uint8_t c) {
        if (esc_) {
            esc_ = false;
            if (c == 0x18) {
                esc_ = true;
                return;
            }
            // 'h' to 'k' end the data only while no end is recorded. Within the CRC the same
            // escaped letters are ordinary bytes to be XORed back.
            if (sub_end_ < 0 && c >= 'h' && c <= 'k') {
                sub_end_ = c;
                return;
            }
            put_sub(c == 'l' ? 0x7F : c == 'm' ? 0xFF : static_cast<std::uint8_t>(c ^ 0x40));
            return;
        }
        if (c == 0x18) {
            esc_ = true;
            return;
        }
        // Bare flow-control bytes are dropped only within the CRC. In the data part they are kept,
        // so they appear in the frame's data and count towards its check.
        if (sub_end_ >= 0 && (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93)) return;
        put_sub(c);
    }
    void put_sub(std::uint8_t c) {
        if (sub_end_ < 0) {
            sub_.push_back(c);
            return;
        }
        sub_check_.push_back(c);
        std::size_t need = sub_enc_ == 'C' ? 4 : 2;
        // Nothing is emitted until the whole check has arrived: four bytes after a 'C' header,
        // otherwise two.
        if (sub_check_.size() < need) return;
        Frame f;
        f.kind = Frame::Kind::data;
        f.encoding = sub_enc_;
        f.end = static_cast<std::uint8_t>(sub_end_);
        f.data = sub_;
        Bytes covered = sub_;
        covered.push_back(f.end);
        if (sub_enc_ == 'C') {
            f.crc_ok = pos4(static_cast<std::int32_t>(crc32(covered))) == sub_check_;
        } else {
            covered.insert(covered.end(), sub_check_.begin(), sub_check_.end());
            f.crc_ok = crc16(covered) == 0;
        }
        // ZCRCE and ZCRCW end the frame, so a header must come next. After the other two ends
        // another subpacket follows directly, with the same encoding. The data was copied into f
        // above, so clearing sub_ is harmless.
        if (f.end == ZCRCE || f.end == ZCRCW)
            state_ = State::hunt;
        else
            start_sub();
        cans_ = 0;
        emit(f);
    }
};

// ---- status callback recording ----
struct Status {
    int code;
    long value;
    // Kept as passed in; what it points to is not copied.
    void* ptr;
};
// One list for the whole test program, needed because the callback is a plain function with no
// fixture pointer. SetUp empties it, so counts start at zero in each test.
inline std::vector<Status>& statuses() {
    static std::vector<Status> s;
    return s;
}
inline void record_status(std::int16_t code, std::int32_t value, void* ptr) {
    statuses().push_back({code, value, ptr});
}
inline int count_status(int code) {
    int n = 0;
    for (const Status& s : statuses()) n += s.code == code;
    return n;
}

// ---- fixture ----
class ZmodemTest : public ::testing::Test {
  protected:
    std::unique_ptr<pc::Machine> machine;
    // Not owned; it refers to the peer attached to machine and is cleared before the machine is
    // destroyed.
    pc::TestPeer* peer = nullptr;
    PROTO* p = nullptr;
    Decoder dec;
    // Looked up on each frame, so a test may set or replace it after SetUp. While it is empty,
    // frames are only recorded.
    std::function<void(const Frame&)> responder;
    std::filesystem::path dir;

    // A fixture changes the machine's settings here.
    virtual void configure(pc::MachineConfig&) {}

    void SetUp() override {
        pc::MachineConfig cfg;
        cfg.clock = pc::ClockKind::virtual_clock;
        cfg.ports[0].pacing = pc::Pacing::fast;
        // Runs after the defaults and before the machine is built, so an override can change any
        // of them.
        configure(cfg);
        machine = std::make_unique<pc::Machine>(cfg);
        peer = &pc::attach_test_peer(*machine, 1);
        _vq_reset_for_tests();
        vqz_reset_for_tests();
        statuses().clear();
        peer->set_inputs({true, true, false, true});
        ASSERT_EQ(vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 24000, 128, 1), 1);
        if (vq_get_type(1) == VQ_UART_16550A) vq_fifo_on(1);
        p = vqp_alloc(1);
        ASSERT_NE(p, nullptr);
        vqp_setproto(p, VQP_ZMODEM, 1);
        vqz_pause_seconds = 0;
        vqp_status = record_status;
        vqp_abort = dummyabort;
        // Closes the loop: each byte the library transmits goes to the decoder, which calls the
        // responder, whose answer normally returns through send.
        peer->on_byte = [this](pc::TestPeer&, std::uint8_t c) { dec.feed(c); };
        dec.on_frame = [this](const Frame& f) {
            if (responder) responder(f);
        };
        // Must be a writable array, because mkdtemp replaces the X characters in place with a
        // unique suffix.
        char tmpl[] = "/tmp/vqzmtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override {
        vqp_status = dummystatus;
        vqp_abort = dummyabort;
        // The protocol block and the port are released while the machine still exists; the machine
        // goes last.
        vqp_free(p);
        vq_close(1, 0);
        _vq_reset_for_tests();
        peer = nullptr;
        machine.reset();
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Bytes reach the UART a moment later, outside the transmit callback that asked for them.
    void send(const Bytes& b) {
        // b is captured by value because the lambda runs after this call has returned. Delivery
        // needs the virtual clock to move on by 1000 ns.
        machine->schedule(machine->now_ns() + 1000, [this, b] { peer->inject(b); });
    }
    void inject(const Bytes& b) { peer->inject(b); }

    // Lets every injected byte reach the receive ring.
    void settle() {
        machine->run_until([this] { return peer->pending_rx() == 0; }, 10'000'000'000ull);
        machine->advance(20'000'000);
    }

    // Lets everything queued for sending leave the UART.
    void drain() {
        machine->run_until([] { return vq_ocnt(1) == 0; }, 10'000'000'000ull);
        // The output count can reach zero before the last bytes have gone out on the line, so the
        // clock runs on a little.
        machine->advance(20'000'000);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Ends in a slash so that a file name can be appended directly.
    std::string dirstr() const { return dir.string() + "/"; }

    void write_file(const std::string& name, const Bytes& content) {
        std::ofstream f(path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(content.data()),
                static_cast<std::streamsize>(content.size()));
    }
    // A file that cannot be opened gives an empty result, the same as an empty file.
    Bytes read_file(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    // Includes headers whose check failed. The pointers refer to elements of dec.frames, so use
    // them before any further frame is decoded.
    std::vector<const Frame*> headers(int type) const {
        std::vector<const Frame*> out;
        for (const Frame& f : dec.frames)
            if (f.kind == Frame::Kind::header && f.type == type) out.push_back(&f);
        return out;
    }
};

// Repeatable test data: the same seed gives the same bytes, and a shorter n gives a prefix of a
// longer one. Bits 16 to 23 are used because the low bits of such a generator repeat after short
// cycles.
inline Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

} // namespace zmt
