// vqpxmrec.cpp - the receiving side of the XMODEM block engine (XMODEM, 1K XMODEM, YMODEM):
// one block per call, acknowledged late, at the start of the next call.
#include "vqproto.h"

#include <cstdint>

namespace {
constexpr int MAX_ATTEMPTS = 10;   // passes without a block start
constexpr int MAX_BAD_COPIES = 10; // bad copies of one block
constexpr std::int16_t START_WAIT_SECONDS = 10;

std::int16_t end_cancelled(PROTO* p, std::int16_t result) {
    vqp_cancel_rx(p);
    p->handshake[0] = CAN;
    p->init = 1;
    return result;
}

// Waits for a block start. Returns its data size (128 or 1024) or, negated, an ending result
// (4, 24, 'T', -1) as a value of at most 0 that the caller turns back.
int wait_block_start(PROTO* p, std::int16_t& result) {
    const std::uint16_t port = p->port;
    int attempts = 0;
    int eots = 0;
    int cans = 0;
    while (attempts < MAX_ATTEMPTS) {
        if (vqp_abort() != 0) {
            result = end_cancelled(p, VQR_ABORT);
            return 0;
        }
        vq_put(port, p->handshake[0]);
        vqp_drain(p);
        vqp_status(VQS_RXWAIT, attempts, p);
        const int c = pwait(port, START_WAIT_SECONDS, p->sigtowatch);
        if (c == SOH) return 128;
        if (c == STX) return 1024;
        if (c == EOT) {
            cans = 0;
            if (++eots > 1) {
                vq_put(port, ACK);
                p->handshake[0] = EOT;
                p->init = 1;
                result = VQR_EOT;
                return 0;
            }
            vq_put(port, NAK);
            vqp_drain(p);
            continue;
        }
        if (c == CAN) {
            eots = 0;
            if (++cans > 2) {
                p->handshake[0] = CAN;
                p->init = 1;
                result = VQR_CAN;
                return 0;
            }
            vq_put(port, NAK);
            vqp_drain(p);
            continue;
        }
        // A silence after an EOT or a CAN counts as one more of the same kind. It also counts
        // as an attempt: a sender that vanished after one EOT or CAN (or a noise byte that
        // looked like one) must not keep the receiver waiting for ever.
        if (c < 0 && eots != 0) {
            ++eots;
            ++attempts;
            continue;
        }
        if (c < 0 && cans != 0) {
            ++cans;
            ++attempts;
            continue;
        }
        eots = 0;
        cans = 0;
        if (++attempts >= MAX_ATTEMPTS) break;
    }
    result = end_cancelled(p, VQR_TIMEOUT);
    return 0;
}

// Reads the rest of a block whose header byte has arrived; true for a good copy.
bool read_block(PROTO* p, int size, int& number) {
    const std::uint16_t port = p->port;
    const std::int16_t secs = p->timeout;
    int c = pwait(port, secs, p->sigtowatch);
    number = c < 0 ? 0xFF : c;
    c = pwait(port, secs, p->sigtowatch);
    const int complement = c < 0 ? 0xFF : c;
    bool good = complement == 255 - number;
    p->checksum = 0;
    p->crc16 = 0;
    for (int i = 0; i < size; ++i) {
        c = pwait(port, secs, p->sigtowatch);
        if (c < 0) return false;
        p->buff[i] = static_cast<std::uint8_t>(c);
        updcrc(p, static_cast<std::uint8_t>(c));
    }
    updcrc(p, 0);
    updcrc(p, 0);
    if (p->crcmode != 0) {
        const int high = pwait(port, secs, p->sigtowatch);
        if (high < 0) return false;
        const int low = pwait(port, secs, p->sigtowatch);
        if (low < 0) return false;
        good = good && ((high << 8) | low) == p->crc16;
    } else {
        const int sum = pwait(port, secs, p->sigtowatch);
        good = good && sum == p->checksum;
    }
    return good;
}
} // namespace

std::int16_t vqpxmrec(PROTO* p) {
    const std::uint16_t port = p->port;
    if (p->init != 0) {
        if (p->timeout == 0) p->timeout = 3;
        p->rec = p->protocol == VQP_YMODEM ? 0 : 1;
        p->handshake[0] = p->crcmode != 0 ? 'C' : NAK;
        vq_purge(port);
        p->init = 0;
    }
    int bad_copies = 0;
    for (;;) {
        vq_purge(port);
        if (bad_copies >= MAX_BAD_COPIES) return end_cancelled(p, VQR_RETRIES);
        std::int16_t result = 0;
        const int size = wait_block_start(p, result);
        if (size == 0) return result;
        vqp_status(VQS_RXBLOCK, bad_copies, p);
        p->handshake[0] = NAK;
        int number = 0;
        if (!read_block(p, size, number)) {
            ++bad_copies;
            ++p->errors;
            vq_purge(port);
            continue;
        }
        if (p->rec >= 1 && number == ((p->rec - 1) & 0xFF)) {
            p->handshake[0] = ACK;
            return VQR_DUPLICATE;
        }
        if (number != (p->rec & 0xFF)) return end_cancelled(p, VQR_ABORT);
        p->handshake[0] = ACK;
        ++p->rec;
        p->rbsize = static_cast<std::int16_t>(size);
        return VQR_SUCCESS;
    }
}
