// vqpwxrec.cpp - Windowed XMODEM receiver: one 128-byte block per call into buff.
//
// The reply a block earns (ACK or NAK with the block's two-bit sequence byte) is owed in
// handshake[0]/handshake[1] and goes out at the start of the next wait, so the caller can write
// the block to disk before the sender hears about it. After a bad copy up to three blocks with
// other numbers (sent before the sender saw the NAK) are dropped without a reply.
#include "vqproto.h"

#include <cstdint>

namespace {

constexpr std::uint8_t WX_START = 'W';
constexpr std::uint8_t NO_SEQUENCE = 0xFF;
constexpr int START_TRIES = 3;
constexpr int MAX_ATTEMPTS = 10;
constexpr int MAX_BAD_COPIES = 10;
constexpr int SKIP_AFTER_ERROR = 3;
constexpr std::int16_t WAIT_SECONDS = 15;
constexpr std::int16_t DATA_SECONDS = 12;

// What one unescaped read gives.
constexpr int GOT_SYN = -2;     // a bare SYN: a new block starts here
constexpr int GOT_NOTHING = -1; // time-out (or abort, found at the next pass)

int read_unescaped(PROTO* p, std::int16_t seconds) {
    int c = pwait(p->port, seconds, p->sigtowatch);
    if (c == SYN) return GOT_SYN;
    if (c != DLE) return c < 0 ? GOT_NOTHING : c;
    c = pwait(p->port, seconds, p->sigtowatch);
    // A SYN cannot follow DLE on a sound line (it goes as DLE 0x56): the DLE was damaged and
    // the next block starts.
    if (c == SYN) return GOT_SYN;
    return c < 0 ? GOT_NOTHING : c ^ 0x40;
}

void owe(PROTO* p, std::uint8_t reply, std::uint8_t sequence) {
    p->handshake[0] = reply;
    p->handshake[1] = sequence;
}

// Distance from the expected block number to a received one, on the 8-bit circle: 1 to 127
// ahead, otherwise behind. Plain 8-bit comparison would take a repeat of block 255 while 0 is
// expected for a block from the future, and end the transfer.
bool is_older(std::uint8_t number, std::uint8_t expected) {
    const auto ahead = static_cast<std::uint8_t>(number - expected);
    return ahead == 0 || ahead >= 128;
}

enum class Start { ready, eot_first, cancelled, aborted, timed_out };

Start start(PROTO* p) {
    p->rec = 1;
    p->crcmode = 1;
    vq_purge(p->port);
    for (int attempt = 0; attempt < START_TRIES; ++attempt) {
        if (vqp_abort() != 0) return Start::aborted;
        vq_put(p->port, WX_START);
        if (vqp_drain(p) < 0 && _vq_error == VQ_EABORT) return Start::aborted;
        vqp_status(VQS_RXWAIT, attempt, p);
        const int c = pwait(p->port, WAIT_SECONDS, p->sigtowatch);
        if (c == SYN) return Start::ready;
        if (c == EOT) return Start::eot_first; // an empty file: the sender ends at once
        if (c == CAN) return Start::cancelled;
    }
    return Start::timed_out;
}

} // namespace

std::int16_t vqpwxrec(PROTO* p) {
    bool synchronised = false;
    int first_eots = 0;
    if (p->init != 0) {
        switch (start(p)) {
        case Start::aborted:
            vqp_cancel_rx(p);
            return VQR_CAN;
        case Start::cancelled: // a CAN from the sender needs no answer
            p->init = 1;
            return VQR_CAN;
        case Start::timed_out:
            return VQR_TIMEOUT;
        case Start::eot_first:
            p->init = 0;
            owe(p, NAK, NO_SEQUENCE);
            first_eots = 1;
            break;
        case Start::ready:
            p->init = 0;
            synchronised = true;
            owe(p, 0, NO_SEQUENCE);
            break;
        }
    }

    int bad_copies = 0;
    bool resync = false;
    int skip = 0;
    for (;;) {
        if (bad_copies >= MAX_BAD_COPIES) {
            vqp_cancel_rx(p);
            return VQR_RETRIES;
        }
        // Wait for the start of a block.
        int attempts = 0;
        int eots = first_eots;
        int cans = 0;
        first_eots = 0;
        bool reading = false;
        while (!reading) {
            if (attempts >= MAX_ATTEMPTS) {
                vqp_cancel_rx(p);
                return VQR_TIMEOUT;
            }
            if (vqp_abort() != 0) {
                vqp_cancel_rx(p);
                return VQR_CAN;
            }
            if (p->handshake[0] != 0) {
                synchronised = resync;
                resync = false;
                vq_put(p->port, p->handshake[0]);
                if (p->handshake[1] != NO_SEQUENCE) vq_put(p->port, p->handshake[1]);
            }
            const int c = pwait(p->port, WAIT_SECONDS, p->sigtowatch);
            if (c == SOH && synchronised) {
                reading = true;
            } else if (c == SYN) {
                eots = 0;
                cans = 0;
                synchronised = true;
                owe(p, 0, NO_SEQUENCE);
            } else if (c == EOT) {
                cans = 0;
                synchronised = false;
                if (++eots > 1) {
                    vq_put(p->port, ACK);
                    p->init = 1;
                    return VQR_EOT;
                }
                owe(p, NAK, NO_SEQUENCE);
            } else if (c == CAN) {
                eots = 0;
                synchronised = false;
                if (++cans > 2) {
                    p->init = 1;
                    return VQR_CAN;
                }
                owe(p, NAK, NO_SEQUENCE);
            } else if (c < 0) {
                // Silence always counts towards the limit, also after an EOT or a CAN, so a
                // sender that went away mid-ending cannot keep the receiver waiting for ever.
                ++attempts;
                if (eots != 0)
                    ++eots;
                else if (cans != 0)
                    ++cans;
                else {
                    synchronised = false;
                    owe(p, NAK, NO_SEQUENCE);
                }
            } else {
                eots = 0;
                cans = 0;
                synchronised = false;
                owe(p, NAK, NO_SEQUENCE);
            }
        }

        // Read the block.
        vqp_status(VQS_RXBLOCK, bad_copies, p);
        owe(p, NAK, static_cast<std::uint8_t>(p->rec & 3));
        int number = read_unescaped(p, WAIT_SECONDS);
        if (number == GOT_SYN) {
            resync = true;
            skip = SKIP_AFTER_ERROR;
            continue;
        }
        int complement = read_unescaped(p, WAIT_SECONDS);
        if (complement == GOT_SYN) {
            resync = true;
            skip = SKIP_AFTER_ERROR;
            continue;
        }
        if (number < 0) number = 0xFF;
        if (complement < 0) complement = 0xFF;
        p->crc16 = 0;
        p->checksum = 0;
        int count = 0;
        bool bare_syn = false;
        for (; count < 128; ++count) {
            const int c = read_unescaped(p, DATA_SECONDS);
            if (c == GOT_SYN) bare_syn = true;
            if (c < 0) break;
            p->buff[count] = static_cast<std::uint8_t>(c);
            updcrc(p, static_cast<std::uint8_t>(c));
        }
        int high = -1;
        int low = -1;
        if (!bare_syn && count == 128) {
            updcrc(p, 0);
            updcrc(p, 0);
            high = read_unescaped(p, WAIT_SECONDS);
            if (high != GOT_SYN) low = read_unescaped(p, WAIT_SECONDS);
            bare_syn = high == GOT_SYN || low == GOT_SYN;
        }
        if (bare_syn) {
            resync = true;
            skip = SKIP_AFTER_ERROR;
            continue;
        }
        if (complement != 255 - number || count < 128) {
            ++bad_copies;
            skip = SKIP_AFTER_ERROR;
            vq_purge(p->port);
            continue;
        }
        const auto expected = static_cast<std::uint8_t>(p->rec & 0xFF);
        const auto got = static_cast<std::uint8_t>(number);
        if (got != expected) {
            if (skip > 0) {
                --skip;
                owe(p, 0, NO_SEQUENCE);
                continue;
            }
            if (is_older(got, expected)) {
                owe(p, ACK, static_cast<std::uint8_t>(got & 3));
                return VQR_DUPLICATE;
            }
            vqp_cancel_rx(p);
            return VQR_ABORT;
        }
        if (high < 0 || low < 0 || ((high << 8) | low) != p->crc16) {
            ++bad_copies;
            owe(p, NAK, static_cast<std::uint8_t>(got & 3));
            skip = SKIP_AFTER_ERROR;
            vq_purge(p->port);
            continue;
        }
        ++p->rec;
        owe(p, ACK, static_cast<std::uint8_t>(got & 3));
        return VQR_SUCCESS;
    }
}
