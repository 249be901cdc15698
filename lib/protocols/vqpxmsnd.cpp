// vqpxmsnd.cpp - the sending side of the XMODEM block engine: the start handshake, one block
// per call with retries, and the end-of-transmission handshake.
#include "vqproto.h"

#include <cstdint>

namespace {
constexpr int MAX_START_WAITS = 10;
constexpr int MAX_FAILURES = 10;
// A 1024-byte block that needed this many failed copies marks the line as too noisy for long
// blocks: the buffers after it go out as eight 128-byte blocks each, which get through far more
// often. The block in trouble itself is never cut up: the receiver may already hold it (only
// its ACK was lost), and would take its first 128 bytes for a repeat and the other seven for
// new data.
constexpr int FALLBACK_FAILURES = 3;
// handshake[2] of a sending PROTO: 1 once long blocks have been given up for this transfer.
constexpr std::uint8_t SHORT_BLOCKS = 1;
constexpr int MAX_EOTS = 11;
constexpr std::int16_t REPLY_WAIT_SECONDS = 10;
// The endings come after every block has been acknowledged. lrzsz's rx and rb flush their tty
// right behind their last answer as they end, which on a pty can lose it, and the Part's eleven
// EOTs ten seconds apart then kept the sender for nearly two minutes. An EOT is not sent again
// any sooner (a receiver may take seconds to close its file before it answers, and rb takes an
// early second EOT for the start of the next file), but after two EOTs that got no answer at
// all the receiver has gone. The empty block 0 that ends a YMODEM batch is answered at once:
// it is waited for two seconds, and sent once more after silence (rb empties its input right
// behind the 'C' that asks for it, and on a busy machine a quick block can go with it).
constexpr std::int16_t ENDING_REPLY_SECONDS = 2;
constexpr int MAX_SILENT_EOTS = 2;
constexpr int MAX_SILENT_ENDS = 2;

// Queues all of `count` bytes, waiting for room when the transmit ring is smaller than the
// block. Gives up like vqp_drain (60 seconds without room, abort, port gone).
void put_all(PROTO* p, const std::uint8_t* data, int count) {
    while (count > 0) {
        const int queued = vq_puts(p->port, data, static_cast<std::int16_t>(count));
        if (queued > 0) {
            data += queued;
            count -= queued;
            continue;
        }
        if (vq_ocnt(p->port) <= 0 || vqp_drain(p) != 0) return;
    }
}

// Waits up to `seconds` for the receiver's answer to a block: ACK, NAK, CAN, or 'C' (a
// receiver that asks from the start again). Other bytes are noise on the line, not answers:
// each one taken for a NAK would cost a copy of the block, and a short burst of them the whole
// transfer. Returns the answer, or -1 (_vq_error as pwait leaves it) when none came in time.
int wait_reply(PROTO* p, std::int16_t seconds) {
    TIMER limit;
    newtimer_s(&limit, seconds);
    for (;;) {
        const int c = _pwait_timer(p->port, limit, p->sigtowatch);
        if (c < 0 || c == ACK || c == NAK || c == CAN || c == 'C') return c;
    }
}

void send_block(PROTO* p, const std::uint8_t* data, int size) {
    const auto number = static_cast<std::uint8_t>(p->rec & 0xFF);
    const std::uint8_t header[3] = {size == 1024 ? STX : SOH, number,
                                    static_cast<std::uint8_t>(255 - number)};
    put_all(p, header, 3);
    put_all(p, data, size);
    p->crc16 = 0;
    p->checksum = 0;
    for (int i = 0; i < size; ++i) updcrc(p, data[i]);
    updcrc(p, 0);
    updcrc(p, 0);
    if (p->crcmode != 0) {
        const std::uint8_t check[2] = {static_cast<std::uint8_t>(p->crc16 >> 8),
                                       static_cast<std::uint8_t>(p->crc16 & 0xFF)};
        put_all(p, check, 2);
    } else {
        put_all(p, &p->checksum, 1);
    }
}

// vqpxmsnd, waiting `reply_seconds` for each answer to a block. With `silent_limit` (0: none),
// that many copies that got no answer at all end the call with 'T'.
std::int16_t send_engine(PROTO* p, std::int16_t reply_seconds, int silent_limit) {
    const std::uint16_t port = p->port;
    if (p->init != 0) {
        p->rec = p->protocol == VQP_YMODEM ? 0 : 1;
        // Stale bytes are dropped, but a start character that is already waiting is taken:
        // a YMODEM receiver asks for the data with 'C' right after acknowledging block 0, and
        // a receiver started first has asked before the sender began. So is a cancel among
        // them: rb refuses a file it already has with CANs right behind its ACK of block 0.
        int waiting = -1;
        bool cancelled = false;
        while (vq_icnt(port) > 0) {
            const int c = vq_get(port);
            cancelled = cancelled || (c == CAN && waiting == CAN);
            waiting = c;
        }
        if (cancelled) return VQR_CAN;
        for (int attempts = 0;; ++attempts) {
            vqp_status(VQS_TXSTART, attempts, p);
            if (attempts >= MAX_START_WAITS) return VQR_RETRIES;
            if (vqp_abort() != 0) {
                vqp_cancel_tx(p);
                return VQR_ABORT;
            }
            int c = -1;
            if (attempts == 0 && (waiting == 'C' || waiting == NAK))
                c = waiting;
            else
                c = pwait(port, REPLY_WAIT_SECONDS, p->sigtowatch);
            if (c == NAK) {
                p->crcmode = 0;
                break;
            }
            if (c == 'C') {
                p->crcmode = 1;
                break;
            }
            if (c == CAN) return VQR_CAN;
        }
        p->init = 0;
        p->handshake[2] = 0;
    }
    const bool long_blocks =
        p->protocol == VQP_XMODEM1K || (p->protocol == VQP_YMODEM && p->rec != 0);
    const int total = long_blocks ? 1024 : 128;
    // A buffer of 1024 bytes goes out whole, or, once long blocks have been given up, as eight
    // consecutive 128-byte blocks ('S' after the last); no copy of it has gone out before.
    const int size = long_blocks && p->handshake[2] != SHORT_BLOCKS ? 1024 : 128;
    int offset = 0;
    int failures = 0;
    int silent = 0;
    for (;;) {
        if (failures >= MAX_FAILURES) {
            vqp_cancel_tx(p);
            return VQR_RETRIES;
        }
        if (vqp_abort() != 0) {
            vqp_cancel_tx(p);
            return VQR_ABORT;
        }
        // What waits now was sent before this copy could be seen: stale answers or noise.
        vq_purge(port);
        send_block(p, p->buff + offset, size);
        vqp_drain(p);
        vqp_status(VQS_TXACK, failures, p);
        const int c = wait_reply(p, reply_seconds);
        if (c == ACK) {
            if (size == 1024 && failures >= FALLBACK_FAILURES) p->handshake[2] = SHORT_BLOCKS;
            ++p->rec;
            offset += size;
            failures = 0;
            if (offset >= total) return VQR_SUCCESS;
            continue;
        }
        if (c == CAN) {
            p->init = 1;
            return VQR_CAN;
        }
        if (c < 0 && _vq_error == VQ_ETIMEOUT && ++silent == silent_limit) {
            p->init = 1;
            return VQR_TIMEOUT;
        }
        ++failures;
    }
}
} // namespace

std::int16_t vqpxmsnd(PROTO* p) {
    return send_engine(p, REPLY_WAIT_SECONDS, 0);
}

std::int16_t _vqx_sendend(PROTO* p) {
    p->init = 1;
    return send_engine(p, ENDING_REPLY_SECONDS, MAX_SILENT_ENDS);
}

std::int16_t vqxteot(PROTO* p) {
    int silent = 0;
    for (int i = 0; i < MAX_EOTS && silent < MAX_SILENT_EOTS; ++i) {
        vq_put(p->port, EOT);
        vqp_drain(p);
        const int c = pwait(p->port, REPLY_WAIT_SECONDS, p->sigtowatch);
        if (c == ACK) {
            p->init = 1;
            return VQR_SUCCESS;
        }
        if (c == CAN) {
            p->init = 1;
            return VQR_CAN;
        }
        if (c < 0 && _vq_error == VQ_ETIMEOUT) ++silent;
    }
    vqp_cancel(p);
    return VQR_CAN;
}
