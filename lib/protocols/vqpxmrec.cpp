// vqpxmrec.cpp - the receiving side of the XMODEM block engine (XMODEM, 1K XMODEM, YMODEM):
// one block per call, acknowledged late, at the start of the next call.
#include "vqproto.h"

#include <cstdint>

namespace {
constexpr int MAX_ATTEMPTS = 10;   // passes without a block start
constexpr int MAX_BAD_COPIES = 10; // bad copies of one block
constexpr std::int16_t START_WAIT_SECONDS = 10;
// A quiet line: no character for two timer ticks (110 ms at most), longer than a character
// takes at 300 bit/s, far shorter than a sender waits for an answer.
constexpr std::int32_t QUIET_TICKS = 2;

// After a bad copy: what still arrives of it (or of a copy read out of step) is taken until the
// line is quiet, so that the NAK asks for a copy that then starts on a clean line. Emptying the
// receive buffer alone cuts into a copy still on its way, and a data byte of its rest taken for
// the next block's start puts every later copy out of step in the same way.
void settle(PROTO* p) {
    TIMER limit;
    newtimer_s(&limit, START_WAIT_SECONDS);
    while (_pwait_ticks(p->port, QUIET_TICKS, p->sigtowatch) >= 0 && !check_timer(limit)) {
    }
}

std::int16_t end_cancelled(PROTO* p, std::int16_t result) {
    vqp_cancel_rx(p);
    p->handshake[0] = CAN;
    p->init = 1;
    return result;
}

constexpr int CAN_RUN = -2; // three CANs in a row among stray bytes

// One pass of the wait for a block start: up to START_WAIT_SECONDS for SOH, STX, EOT or CAN.
// Bytes that start no block (noise, a modem's "CONNECT 9600", the rest of a damaged block) are
// skipped without an answer, so that the sender never sees a reply per stray byte; once the line
// is quiet after them the pass ends. An EOT or a lone CAN among them is one of them; three CANs
// in a row still cancel. Returns the character that ended the pass, CAN_RUN, or -1; `stray`
// tells whether any came.
int wait_pass(PROTO* p, bool& stray) {
    TIMER pass;
    newtimer_s(&pass, START_WAIT_SECONDS);
    stray = false;
    int cans = 0;
    for (;;) {
        const int c = stray ? _pwait_ticks(p->port, QUIET_TICKS, p->sigtowatch)
                            : _pwait_timer(p->port, pass, p->sigtowatch);
        if (c < 0 || c == SOH || c == STX) return c;
        if (!stray && (c == EOT || c == CAN)) return c;
        cans = c == CAN ? cans + 1 : 0;
        if (cans > 2) return CAN_RUN;
        stray = true;
        if (check_timer(pass)) return -1; // a line that never goes quiet still ends the pass
    }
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
        if (p->handshake[0] != 0) vq_put(port, p->handshake[0]);
        // An ACK goes out once. A pass that ends without a block asks with NAK: a sender that
        // lost the ACK sends its block again (taken as a duplicate), and one whose next block
        // was lost sends that. The ACK again would let the second kind go on past a block the
        // receiver does not hold, and lrzsz's sx, waiting after a damaged answer, only moves
        // for a NAK.
        if (p->handshake[0] == ACK) p->handshake[0] = NAK;
        vqp_drain(p);
        vqp_status(VQS_RXWAIT, attempts, p);
        bool stray = false;
        const int c = wait_pass(p, stray);
        if (stray) { // other characters break a run of EOTs or CANs
            eots = 0;
            cans = 0;
        }
        if (c == SOH) return 128;
        if (c == STX) return 1024;
        if (c == CAN_RUN) {
            p->handshake[0] = CAN;
            p->init = 1;
            result = VQR_CAN;
            return 0;
        }
        if (c == EOT) {
            cans = 0;
            if (++eots > 1) {
                vq_put(port, ACK);
                p->handshake[0] = EOT;
                p->init = 1;
                result = VQR_EOT;
                return 0;
            }
            // The NAK asks the sender to confirm its end with a second EOT. Nothing else is
            // sent until it comes (a sender repeats an unanswered EOT itself): the ACK owed for
            // the last block, sent again behind the NAK, is taken for the answer to the second
            // EOT by a sender that lost the NAK, and it ends while the receiver still waits.
            vq_put(port, NAK);
            vqp_drain(p);
            p->handshake[0] = 0;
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
        if (eots != 0) {
            ++eots;
            ++attempts;
            continue;
        }
        if (cans != 0) {
            ++cans;
            ++attempts;
            continue;
        }
        // Stray bytes after the NAK that asked for a second EOT: that EOT was one of them.
        if (stray && p->handshake[0] == 0) p->handshake[0] = NAK;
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
    // A sender waits for the answer after each copy, so nothing follows the check on a sound
    // line. Bytes already waiting behind it mean the copy was longer than a block (noise put
    // bytes into it), and the check that matched was made of the sender's data bytes by chance.
    return good && vq_icnt(port) == 0;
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
            settle(p);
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
