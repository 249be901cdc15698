// vqpwxsnd.cpp - Windowed XMODEM sender: one 128-byte block per call, up to four blocks
// unacknowledged, replies naming blocks by a two-bit sequence byte.
//
// The caller keeps the file: it hands in the next 128 bytes in buff with *position 0, or -1 once
// the file is exhausted (the call then drains the window and ends the transmission). On 'E' the
// receiver asked for blocks again and *position holds the number of blocks the caller must
// seek past before it goes on.
#include "vqproto.h"

#include <cstdint>

namespace {

constexpr std::uint8_t WX_START = 'W';
constexpr std::int16_t WINDOW = 3; // blocks that may stay unacknowledged after a block is queued
constexpr int MAX_TRIES = 10;
constexpr int START_WAITS = 4;
constexpr int EOT_TRIES = 4;
constexpr std::int16_t REPLY_SECONDS = 15;
constexpr std::int16_t START_SECONDS = 10;

enum : std::int16_t {
    SEQ_ACK = 0,
    SEQ_NAK = 1,
    SEQ_CANCEL = 2,
    SEQ_NONE = 3,
    SEQ_UNUSABLE = 4,
};

// The sender's cancel: four CAN.
void wx_cancel(PROTO* p) {
    for (int i = 0; i < 4; ++i) vq_put(p->port, CAN);
    p->init = 1;
}

bool needs_escape(std::uint8_t c) {
    return c == DLE || c == XON || c == XOFF || c == SYN;
}

void put_escaped(PROTO* p, std::uint8_t c) {
    if (needs_escape(c)) {
        vq_put(p->port, DLE);
        vq_put(p->port, static_cast<std::uint8_t>(c | 0x40));
    } else {
        vq_put(p->port, c);
    }
}

void send_block(PROTO* p) {
    vq_put(p->port, SYN);
    put_escaped(p, SOH);
    ++p->sentblks;
    p->rec = static_cast<std::uint16_t>(p->sentblks);
    const auto number = static_cast<std::uint8_t>(p->sentblks & 0xFF);
    put_escaped(p, number);
    put_escaped(p, static_cast<std::uint8_t>(255 - number));
    p->crc16 = 0;
    p->checksum = 0;
    for (unsigned i = 0; i < 128; ++i) {
        put_escaped(p, p->buff[i]);
        updcrc(p, p->buff[i]);
    }
    updcrc(p, 0);
    updcrc(p, 0);
    put_escaped(p, static_cast<std::uint8_t>(p->crc16 >> 8));
    put_escaped(p, static_cast<std::uint8_t>(p->crc16 & 0xFF));
}

// The block a sequence byte names: one to four blocks past the last acknowledged one.
std::int16_t named_block(const PROTO* p, int seq) {
    int d = seq - (p->ackblks & 3);
    if (d <= 0) d += 4;
    return static_cast<std::int16_t>(p->ackblks + d);
}

// Reads one reply and leaves its kind in lastseq.
void read_reply(PROTO* p) {
    p->lastseq = SEQ_NONE;
    int cans = 0;
    for (;;) {
        if (vqp_abort() != 0) {
            wx_cancel(p);
            _vq_error = VQ_EABORT;
            p->lastseq = SEQ_CANCEL;
            return;
        }
        const int c = pwait(p->port, REPLY_SECONDS, p->sigtowatch);
        if (c < 0) {
            if (p->lastseq == SEQ_CANCEL) ++cans;
            p->lastseq = SEQ_NONE;
            if (cans > 1) p->lastseq = SEQ_CANCEL;
            return;
        }
        if (c <= 3) {
            const std::int16_t block = named_block(p, c);
            if (p->lastseq == SEQ_ACK) {
                if (block <= p->sentblks) p->ackblks = block;
                return;
            }
            if (p->lastseq == SEQ_NAK) {
                if (block <= p->sentblks) {
                    p->sentblks = static_cast<std::int16_t>(block - 1);
                    if (p->sentblks - p->ackblks <= 2) p->ackblks = p->sentblks;
                }
                return;
            }
            if (cans != 0) {
                ++cans;
                if (cans > 1) {
                    p->lastseq = SEQ_CANCEL;
                    return;
                }
            } else {
                p->lastseq = SEQ_UNUSABLE;
            }
            continue;
        }
        switch (c) {
        case ACK:
            p->lastseq = SEQ_ACK;
            cans = 0;
            break;
        case NAK:
            p->lastseq = SEQ_NAK;
            cans = 0;
            break;
        case CAN:
            p->lastseq = SEQ_CANCEL;
            ++cans;
            break;
        default:
            cans = 0;
            p->lastseq = SEQ_UNUSABLE;
            break;
        }
        if (cans > 1) {
            p->lastseq = SEQ_CANCEL;
            return;
        }
    }
}

std::int16_t end_of_transmission(PROTO* p) {
    // Every block is acknowledged: what is still waiting are stale replies (to repeated
    // blocks), and a stale ACK must not be taken for the answer to the EOT.
    vq_purge(p->port);
    for (int i = 0; i < EOT_TRIES; ++i) {
        vq_put(p->port, EOT);
        for (;;) {
            const int c = pwait(p->port, START_SECONDS, p->sigtowatch);
            if (c == ACK) {
                // The receiver's answer to an EOT is a lone ACK. An ACK with a sequence byte
                // behind it is a late reply to a block (still on its way when the buffer was
                // emptied): taking it would end the transfer while the receiver still waits
                // for the second EOT.
                const int next = pwait(p->port, 1, p->sigtowatch);
                if (next >= 0 && next <= 3) continue;
                p->init = 1;
                return VQR_SUCCESS;
            }
            if (c == CAN) {
                p->init = 1;
                return VQR_CAN;
            }
            if (c < 0 && _vq_error == VQ_EABORT) {
                wx_cancel(p);
                return VQR_ABORT;
            }
            break;
        }
    }
    wx_cancel(p);
    return VQR_CAN;
}

// Start handshake: the receiver asks with 'W'. Returns 0 when it has, else the call's result.
std::int16_t start(PROTO* p) {
    p->sentblks = 0;
    p->ackblks = 0;
    p->lastseq = SEQ_UNUSABLE;
    p->handshake[2] = 0; // time-outs while draining the window at the end
    vqp_status(VQS_TXSTART, 0, p);
    if (vq_peek(p->port) == WX_START) {
        vq_get(p->port);
    } else {
        vq_purge(p->port);
        bool asked = false;
        for (int attempt = 0; attempt < START_WAITS && !asked; ++attempt) {
            if (vqp_abort() != 0) {
                wx_cancel(p);
                return VQR_ABORT;
            }
            const int c = pwait(p->port, START_SECONDS, p->sigtowatch);
            if (c == CAN) {
                p->init = 1;
                return VQR_CAN;
            }
            asked = c == WX_START;
        }
        if (!asked) return VQR_RETRIES;
    }
    p->crcmode = 1;
    p->init = 0;
    return 0;
}

} // namespace

std::int16_t vqpwxsnd(PROTO* p, std::int16_t* position) {
    if (p->init != 0) {
        const std::int16_t result = start(p);
        if (result != 0) return result;
    }
    const bool at_end = *position == -1;
    int tries = 0;
    for (;;) {
        if (tries >= MAX_TRIES) {
            vq_tflush(p->port);
            wx_cancel(p);
            return VQR_RETRIES;
        }
        if (vqp_abort() != 0) {
            vq_tflush(p->port);
            wx_cancel(p);
            return VQR_ABORT;
        }
        // Every block acknowledged at the end of the file: nothing is owed, end at once rather
        // than wait for a reply that cannot come (an empty file included).
        if (at_end && p->sentblks == p->ackblks) return end_of_transmission(p);
        p->maxpanes = at_end ? static_cast<std::int16_t>(p->sentblks - p->ackblks - 1) : WINDOW;
        if (!at_end) {
            send_block(p);
            // At most one byte left: one block is queued while the previous one is still leaving.
            // Bounded, so a line held by XOFF (perhaps a damaged reply byte) cannot hang it.
            if (vqp_drain_to(p, 1) < 0) {
                const bool aborted = _vq_error == VQ_EABORT;
                vq_tflush(p->port);
                wx_cancel(p);
                return aborted ? VQR_ABORT : VQR_RETRIES;
            }
        }
        const int outstanding = p->sentblks - p->ackblks;
        if (outstanding <= p->maxpanes && vq_peek(p->port) < 0) return VQR_SUCCESS;
        vqp_status(VQS_TXACK, tries, p);
        read_reply(p);
        switch (p->lastseq) {
        case SEQ_CANCEL:
            p->init = 1;
            vq_tflush(p->port);
            return _vq_error == VQ_EABORT ? VQR_ABORT : VQR_CAN;
        case SEQ_NAK:
            *position = p->sentblks;
            return VQR_GOBACK;
        case SEQ_ACK:
            if (!at_end) return VQR_SUCCESS;
            continue; // drained only when every block is acknowledged (checked above)
        default:
            if (outstanding <= p->maxpanes) return VQR_SUCCESS;
            ++tries;
            if (at_end) {
                // No block is in buff to send again: have the caller resend every block the
                // receiver has not acknowledged, so that the end is never reported for blocks
                // the receiver may not hold. The go-backs are counted over the whole end
                // phase, since each one starts a new call.
                if (++p->handshake[2] >= MAX_TRIES) {
                    vq_tflush(p->port);
                    wx_cancel(p);
                    return VQR_RETRIES;
                }
                p->sentblks = p->ackblks;
                *position = p->sentblks;
                return VQR_GOBACK;
            }
            --p->sentblks; // the next pass sends the block in buff again under its number
            break;
        }
    }
}
