// xpeer.h - scripted far ends for the XMODEM-family tests, built on the in-process TestPeer:
// a remote receiver (for the library's senders) and a remote sender (for its receivers). Each
// reacts to the bytes the library sends, the way a well-behaved peer does, and lets a test
// change its reply to any one block copy to provoke a fault.
#pragma once

#include "machine.h"
#include "testpeer.h"
#include "vqproto.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace xpeer {

inline constexpr std::uint64_t MS = 1000000ull;
inline constexpr std::uint64_t SEC = 1000 * MS;

// A scripted far end: each time the library sends `trigger`, the next step's bytes (possibly
// none) are injected. Bytes that match no pending trigger are only recorded.
struct Step {
    std::uint8_t trigger;
    std::vector<std::uint8_t> bytes;
};
inline void script(pc::TestPeer& peer, std::vector<Step> steps) {
    auto queue = std::make_shared<std::deque<Step>>(steps.begin(), steps.end());
    peer.on_byte = [queue](pc::TestPeer& pr, std::uint8_t b) {
        if (queue->empty() || queue->front().trigger != b) return;
        const auto bytes = queue->front().bytes;
        queue->pop_front();
        if (!bytes.empty()) pr.inject(std::span<const std::uint8_t>(bytes));
    };
}

// One block as the line carries it.
inline std::vector<std::uint8_t> encode_block(int number, const std::vector<std::uint8_t>& data,
                                              bool crc) {
    std::vector<std::uint8_t> out;
    out.push_back(data.size() == 1024 ? STX : SOH);
    out.push_back(static_cast<std::uint8_t>(number & 0xFF));
    out.push_back(static_cast<std::uint8_t>(255 - (number & 0xFF)));
    out.insert(out.end(), data.begin(), data.end());
    if (crc) {
        const std::uint16_t c = docrc(data.data(), static_cast<std::uint16_t>(data.size()), 0);
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    } else {
        std::uint8_t sum = 0;
        for (auto b : data) sum = static_cast<std::uint8_t>(sum + b);
        out.push_back(sum);
    }
    return out;
}

// A block 0 with a file-information block made from its fields as text.
// Block 0 in 128 bytes, or in 1024 when the fields need more (as for a long name).
inline std::vector<std::uint8_t> info_block(const std::string& fields) {
    std::vector<std::uint8_t> data(fields.size() > 128 ? 1024 : 128, 0);
    for (std::size_t i = 0; i < fields.size() && i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(fields[i]);
    return data;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed = 1) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

// The far receiver. Asks with 'C' (or NAK) and asks again every `retry` while nothing starts.
class RemoteReceiver {
  public:
    struct Copy {
        int index;  // copies seen so far, from 0
        int number; // block number on the line
        int size;   // 128 or 1024
        bool good;  // complement and check right
        std::vector<std::uint8_t> data;
    };
    // Reply to a copy: ACK, NAK, CAN, or 0 for none. Default: ACK good copies, NAK bad ones.
    std::function<std::uint8_t(const Copy&)> reply;
    // True for a copy whose ACK is lost on the way back: the block is taken, nothing is sent.
    std::function<bool(const Copy&)> lose_ack;
    // Replies to the EOTs of one file, in order (then ACK).
    std::vector<std::uint8_t> eot_replies{NAK, ACK};

    std::vector<Copy> copies;                       // every block copy in order
    std::vector<std::vector<std::uint8_t>> files;   // data of each completed file (XMODEM: one)
    std::vector<std::vector<std::uint8_t>> headers; // YMODEM block 0 data, batch end included
    int eots = 0;
    int cans = 0;
    bool done = false;

    RemoteReceiver(pc::Machine& machine, pc::TestPeer& peer, bool crc, bool ymodem,
                   std::uint64_t retry = 3 * SEC)
        : machine_(machine), peer_(peer), crc_(crc), ymodem_(ymodem), retry_(retry) {
        peer_.on_byte = [this](pc::TestPeer&, std::uint8_t b) { take(b); };
        files.emplace_back();
        ask_later();
    }

  private:
    void ask_later() {
        asking_ = true;
        const std::uint64_t generation = ++generation_;
        machine_.schedule(machine_.now_ns() + 1 * MS, [this, generation] { ask(generation); });
    }
    void ask(std::uint64_t generation) {
        if (!asking_ || done || generation != generation_) return;
        peer_.inject(crc_ ? 'C' : NAK);
        machine_.schedule(machine_.now_ns() + retry_, [this, generation] { ask(generation); });
    }
    void send(std::uint8_t b) {
        if (b != 0) peer_.inject(b);
    }
    void take(std::uint8_t b) {
        if (done) return;
        if (need_ > 0) {
            block_.push_back(b);
            if (--need_ == 0) finish_block();
            return;
        }
        if (b == SOH || b == STX) {
            asking_ = false;
            block_.assign(1, b);
            need_ = (b == STX ? 1024 : 128) + 2 + (crc_ ? 2 : 1);
            return;
        }
        if (b == EOT) {
            asking_ = false;
            const std::uint8_t r = eots_this_file_ < static_cast<int>(eot_replies.size())
                                       ? eot_replies[eots_this_file_]
                                       : ACK;
            ++eots_this_file_;
            ++eots;
            send(r);
            if (r == ACK) end_file();
            return;
        }
        if (b == CAN) ++cans;
    }
    void end_file() {
        eots_this_file_ = 0;
        last_number_ = -1;
        if (!ymodem_) {
            done = true;
            return;
        }
        files.emplace_back();
        expect_header_ = true;
        ask_later();
    }
    void finish_block() {
        Copy c;
        c.index = static_cast<int>(copies.size());
        c.size = block_[0] == STX ? 1024 : 128;
        c.number = block_[1];
        c.data.assign(block_.begin() + 3, block_.begin() + 3 + c.size);
        bool good = block_[2] == 255 - block_[1];
        if (crc_) {
            const std::uint16_t want = docrc(c.data.data(), static_cast<std::uint16_t>(c.size), 0);
            good = good && block_[3 + c.size] == (want >> 8) && block_[4 + c.size] == (want & 0xFF);
        } else {
            std::uint8_t sum = 0;
            for (auto x : c.data) sum = static_cast<std::uint8_t>(sum + x);
            good = good && block_[3 + c.size] == sum;
        }
        c.good = good;
        copies.push_back(c);
        const std::uint8_t r = reply ? reply(c) : (good ? ACK : NAK);
        if (r == ACK && good && c.number != last_number_) {
            last_number_ = c.number;
            if (ymodem_ && expect_header_ && c.number == 0) {
                headers.push_back(c.data);
                expect_header_ = false;
                send(r);
                if (c.data[0] == 0) {
                    files.pop_back();
                    done = true;
                    return;
                }
                ask_later(); // 'C' for the data blocks
                return;
            }
            files.back().insert(files.back().end(), c.data.begin(), c.data.end());
        }
        if (r == ACK && lose_ack && lose_ack(c)) return;
        send(r);
    }

    pc::Machine& machine_;
    pc::TestPeer& peer_;
    bool crc_;
    bool ymodem_;
    std::uint64_t retry_;
    bool asking_ = false;
    std::uint64_t generation_ = 0;
    bool expect_header_ = true;
    std::vector<std::uint8_t> block_;
    int need_ = 0;
    int last_number_ = -1;
    int eots_this_file_ = 0;
};

// The far sender of XMODEM (`ymodem` false: the data of files[0]) or a YMODEM batch (a block 0
// per file from `headers`, then its data, then an empty block 0). Reacts to the library's
// start characters, ACKs and NAKs; `transform` may change any transmission before it goes out.
class RemoteSender {
  public:
    struct File {
        std::string header; // YMODEM block 0 fields ("name\0length time ")
        std::vector<std::uint8_t> data;
    };
    std::vector<File> files;
    int block_size = 128; // data blocks; the last one of a file may be short and is padded
    // Called with the transmission number (from 0) and its bytes; returns what goes out.
    std::function<std::vector<std::uint8_t>(int, std::vector<std::uint8_t>)> transform;
    // Called at each ACK of a data block (index from 0); true: the ACK is "lost" and the block
    // goes out again, as after a sender's time-out.
    std::function<bool(int)> lose_ack;
    std::vector<std::uint8_t> heard; // every byte the library sent
    int transmissions = 0;
    bool done = false;
    bool crc = true;

    RemoteSender(pc::TestPeer& peer, bool ymodem) : peer_(peer), ymodem_(ymodem) {
        peer_.on_byte = [this](pc::TestPeer&, std::uint8_t b) { take(b); };
    }

  private:
    enum class State { start, block, eot, header_ack, end_ack, finished };

    std::vector<std::uint8_t> current_data() {
        const auto& f = files[file_].data;
        std::size_t n = f.size() - offset_;
        const std::size_t size = n >= static_cast<std::size_t>(block_size) ? block_size : 128;
        std::vector<std::uint8_t> d(size, CPMEOF);
        if (n > size) n = size;
        std::copy(f.begin() + static_cast<long>(offset_),
                  f.begin() + static_cast<long>(offset_ + n), d.begin());
        last_size_ = size;
        return d;
    }
    bool data_left() const { return offset_ < files[file_].data.size(); }
    void transmit(std::vector<std::uint8_t> bytes) {
        if (transform) bytes = transform(transmissions, std::move(bytes));
        ++transmissions;
        peer_.inject(std::span<const std::uint8_t>(bytes));
    }
    void send_current() {
        if (state_ == State::header_ack || state_ == State::end_ack) {
            const std::string h = file_ < files.size() ? files[file_].header : std::string();
            transmit(encode_block(0, info_block(h), crc));
        } else if (data_left()) {
            state_ = State::block;
            transmit(encode_block(block_index_ + 1, current_data(), crc));
        } else {
            state_ = State::eot;
            transmit({EOT});
        }
    }
    void start_file() {
        block_index_ = 0;
        offset_ = 0;
        if (!ymodem_) {
            state_ = State::start;
            return;
        }
        state_ = file_ < files.size() ? State::header_ack : State::end_ack;
        awaiting_start_ = true;
    }
    void take(std::uint8_t b) {
        heard.push_back(b);
        if (done) return;
        const bool start_char = b == 'C' || b == NAK;
        if (state_ == State::start) {
            if (!start_char) return;
            crc = b == 'C';
            send_current();
            return;
        }
        if (awaiting_start_) {
            if (!start_char) return;
            crc = b == 'C';
            awaiting_start_ = false;
            send_current();
            return;
        }
        if (b == ACK) {
            switch (state_) {
            case State::header_ack:
                state_ = State::start; // the receiver asks again with 'C'
                return;
            case State::end_ack:
                state_ = State::finished;
                done = true;
                return;
            case State::block:
                if (lose_ack && lose_ack(block_index_)) {
                    send_current();
                    return;
                }
                ++block_index_;
                offset_ += last_size_;
                send_current();
                return;
            case State::eot:
                ++file_;
                if (!ymodem_) {
                    done = true;
                    return;
                }
                start_file();
                return;
            default:
                return;
            }
        }
        if (b == NAK) send_current(); // resend the block, the EOT or the block 0
    }

    pc::TestPeer& peer_;
    bool ymodem_;
    State state_ = State::start;
    std::size_t file_ = 0;
    int block_index_ = 0;
    std::size_t offset_ = 0;
    std::size_t last_size_ = 0;
    bool awaiting_start_ = false;

  public:
    void begin() { start_file(); }
};

} // namespace xpeer
