// wx_peers.h - Windowed XMODEM far ends for the engine tests: the line form of a block, a
// decoder for what the library's sender puts on the line, and a scripted sender.
#pragma once

#include "fixture.h"
#include "xpeer.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace wx {

using xpeer::MS;
using xpeer::SEC;

inline bool escaped(std::uint8_t c) {
    return c == DLE || c == XON || c == XOFF || c == SYN;
}

inline void put(std::vector<std::uint8_t>& out, std::uint8_t c) {
    if (escaped(c)) {
        out.push_back(DLE);
        out.push_back(static_cast<std::uint8_t>(c | 0x40));
    } else {
        out.push_back(c);
    }
}

// SYN, then SOH, number, complement, data and CRC, escaped.
inline std::vector<std::uint8_t> block(int number, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out{SYN};
    put(out, SOH);
    put(out, static_cast<std::uint8_t>(number & 0xFF));
    put(out, static_cast<std::uint8_t>(255 - (number & 0xFF)));
    for (auto b : data) put(out, b);
    const std::uint16_t crc = docrc(data.data(), static_cast<std::uint16_t>(data.size()), 0);
    put(out, static_cast<std::uint8_t>(crc >> 8));
    put(out, static_cast<std::uint8_t>(crc & 0xFF));
    return out;
}

inline std::vector<std::uint8_t> data_of(int number) {
    return xpeer::pattern(128, static_cast<unsigned>(number) + 7);
}
inline std::vector<std::uint8_t> block(int number) {
    return block(number, data_of(number));
}

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The far receiver for the library's sender: decodes blocks as they arrive and answers each
// through `reply` (default: ACK with the sequence byte of a good copy, NAK with the expected
// block's sequence byte otherwise). Accepted blocks are appended to `data` in order.
class Receiver {
  public:
    struct Copy {
        int number;
        bool good; // complement and CRC right
        std::vector<std::uint8_t> data;
    };
    std::function<std::vector<std::uint8_t>(const Copy&, int index)> reply;
    std::vector<std::uint8_t> eot_replies{NAK, ACK};
    std::vector<Copy> copies;
    std::vector<std::uint8_t> data;
    int eots = 0;
    int cans = 0;
    int expected = 1;
    bool skipping = false;

    Receiver(pc::Machine& machine, pc::TestPeer& peer) : machine_(machine), peer_(peer) {
        peer_.on_byte = [this](pc::TestPeer&, std::uint8_t b) { take(b); };
    }
    void ask() { peer_.inject('W'); }

  private:
    void take(std::uint8_t b) {
        if (in_block_) {
            if (b == SYN) { // a new block interrupts this one
                raw_.clear();
                return;
            }
            if (dle_) {
                dle_ = false;
                raw_.push_back(static_cast<std::uint8_t>(b ^ 0x40));
            } else if (b == DLE) {
                dle_ = true;
            } else {
                raw_.push_back(b);
            }
            if (raw_.size() == 133) finish();
            return;
        }
        if (b == SYN) {
            in_block_ = true;
            raw_.clear();
            return;
        }
        if (b == EOT) {
            const std::uint8_t r =
                eots < static_cast<int>(eot_replies.size()) ? eot_replies[eots] : ACK;
            ++eots;
            if (r != 0) later({r});
        }
        if (b == CAN) ++cans;
    }
    void finish() {
        in_block_ = false;
        // raw_ holds SOH, number, complement, 128 data bytes, CRC high and low.
        Copy copy;
        copy.number = raw_[1];
        copy.data.assign(raw_.begin() + 3, raw_.begin() + 131);
        const std::uint16_t crc = docrc(copy.data.data(), 128, 0);
        copy.good = raw_[0] == SOH && raw_[2] == 255 - raw_[1] && raw_[131] == (crc >> 8) &&
                    raw_[132] == (crc & 0xFF);
        const int index = static_cast<int>(copies.size());
        copies.push_back(copy);
        std::vector<std::uint8_t> r;
        if (reply) {
            r = reply(copy, index);
        } else if (copy.number == (expected & 0xFF) && copy.good) {
            r = {ACK, static_cast<std::uint8_t>(copy.number & 3)};
        } else if (copy.number == (expected & 0xFF)) {
            r = {NAK, static_cast<std::uint8_t>(expected & 3)};
        }
        if (!r.empty() && r[0] == ACK && copy.number == (expected & 0xFF) && copy.good) {
            data.insert(data.end(), copy.data.begin(), copy.data.end());
            ++expected;
        }
        if (!r.empty()) later(r);
    }
    void later(std::vector<std::uint8_t> bytes) {
        machine_.schedule(machine_.now_ns() + 1 * MS,
                          [this, bytes] { peer_.inject(std::span<const std::uint8_t>(bytes)); });
    }

    pc::Machine& machine_;
    pc::TestPeer& peer_;
    std::vector<std::uint8_t> raw_;
    bool in_block_ = false;
    bool dle_ = false;
};

// The far sender for the library's receiver.
using xpeer::script;
using xpeer::Step;

// The library's bytes in readable form: ACK "A", NAK "N", CAN "X", EOT "E", 'W', sequence bytes
// as digits, anything else as <hex>.
inline std::string shape(const std::vector<std::uint8_t>& sent) {
    std::string out;
    for (auto b : sent) {
        switch (b) {
        case ACK:
            out += 'A';
            break;
        case NAK:
            out += 'N';
            break;
        case CAN:
            out += 'X';
            break;
        case EOT:
            out += 'E';
            break;
        case 'W':
            out += 'W';
            break;
        case 0:
        case 1:
        case 2:
        case 3:
            out += static_cast<char>('0' + b);
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            out += '<';
            out += hex[b >> 4];
            out += hex[b & 15];
            out += '>';
        }
        }
    }
    return out;
}

} // namespace wx
