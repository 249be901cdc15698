// vqpwxrec.cpp - Windowed XMODEM receiver: one 128-byte block per call into buff.
//
// The reply a block earns (ACK or NAK with the block's two-bit sequence byte) is owed in
// handshake[0]/handshake[1] and goes out at the start of the next wait, so the caller can write
// the block to disk before the sender hears about it. After a bad copy the expected block is
// asked for once, and the blocks the sender sent before it saw the NAK (one to three past the
// expected one) are dropped without a reply. Bytes that start no block are skipped.
#include "vqproto.h"

#include <cstdint>

namespace {

constexpr std::uint8_t WX_START = 'W';
constexpr std::uint8_t NO_SEQUENCE = 0xFF;
constexpr int START_TRIES = 3;
constexpr int MAX_ATTEMPTS = 10;
constexpr int MAX_BAD_COPIES = 10;
// After a NAK the sender may already have sent this many blocks past the one asked for (its
// window is four blocks); a few more are let pass before the NAK counts as lost.
constexpr int WINDOW_AHEAD = 3;
constexpr int MAX_DROPPED = 2 * WINDOW_AHEAD;
constexpr std::int16_t WAIT_SECONDS = 15;
constexpr std::int16_t DATA_SECONDS = 12;
constexpr std::int16_t QUIET_SECONDS = 1; // quiet after stray bytes
// Quiet behind an EOT: two timer ticks (110 ms at most), longer than a character takes at 300
// bit/s, far shorter than the sender waits for the answer.
constexpr std::int32_t EOT_QUIET_TICKS = 2;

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

// An EOT is the sender's only when the line stays quiet behind it: the sender waits for the
// answer to each one. Windowed XMODEM does not escape 0x04, so a receiver that lost step (after
// a bad copy, say) reads data bytes, and two of them in a row would otherwise end the file.
bool quiet_behind(PROTO* p) {
    TIMER timer;
    newtimer(&timer, EOT_QUIET_TICKS);
    while (!check_timer(timer)) {
        if (vq_peek(p->port) >= 0) return false;
        idle();
    }
    return true;
}

void owe(PROTO* p, std::uint8_t reply, std::uint8_t sequence) {
    p->handshake[0] = reply;
    p->handshake[1] = sequence;
}

// A NAK naming the expected block: the sender goes back to it at once (a bare NAK would keep it
// waiting for the sequence byte).
void ask_again(PROTO* p) {
    owe(p, NAK, static_cast<std::uint8_t>(p->rec & 3));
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
        // Stray bytes (a modem's result line, a first block whose SYN was damaged) do not use
        // up the attempts: the wait goes on until the line is quiet after them.
        bool stray = false;
        TIMER stray_limit;
        newtimer_s(&stray_limit, WAIT_SECONDS);
        for (;;) {
            const int c = pwait(p->port, stray ? QUIET_SECONDS : WAIT_SECONDS, p->sigtowatch);
            if (c == SYN) return Start::ready;
            if (c == EOT && !stray && quiet_behind(p)) return Start::eot_first; // empty file
            if (c == CAN) return Start::cancelled;
            if (c < 0 || check_timer(stray_limit)) break;
            stray = true;
        }
    }
    return Start::timed_out;
}

// What one call keeps from the wait for a block to the read of it and back.
struct Call {
    int bad_copies = 0;
    int first_eots = 0;        // the sender's first answer was an EOT
    bool synchronised = false; // a SYN came: an SOH behind it starts a block
    bool resync = false;       // a block was cut short by a SYN: the next is under way
    // After a NAK, while the sender turns round: copies other than the expected block are
    // dropped without a reply.
    bool turning = false;
    int dropped = 0;
};

// The first call of a transfer: the start handshake, and the reply its outcome leaves owed.
// False, with `result` set, when the call ends there.
bool begin(PROTO* p, Call& call, std::int16_t& result) {
    switch (start(p)) {
    case Start::aborted:
        vqp_cancel_rx(p);
        result = VQR_CAN;
        return false;
    case Start::cancelled: // a CAN from the sender needs no answer
        p->init = 1;
        result = VQR_CAN;
        return false;
    case Start::timed_out:
        result = VQR_TIMEOUT;
        return false;
    case Start::eot_first:
        p->init = 0;
        owe(p, NAK, NO_SEQUENCE);
        call.first_eots = 1;
        return true;
    case Start::ready:
        p->init = 0;
        call.synchronised = true;
        owe(p, 0, NO_SEQUENCE);
        return true;
    }
    return true;
}

// Sends the reply owed and waits for the SOH of a block behind its SYN. True when the block's
// number comes next; false, with `result` set, when the call ends (EOT, cancel, abort,
// time-out).
bool wait_block_start(PROTO* p, Call& call, std::int16_t& result) {
    int attempts = 0;
    int eots = call.first_eots;
    int cans = 0;
    call.first_eots = 0;
    // Bytes that started no block since the last reply or SYN (a damaged SYN or SOH, the rest
    // of a block, noise). They get no reply each: once the line has been quiet for
    // QUIET_SECONDS after them (or WAIT_SECONDS have gone without quiet), the receiver asks for
    // the expected block.
    bool stray = false;
    TIMER stray_limit;
    // A quiet line may also be a sender held by noise: it runs with XON/XOFF flow control, and
    // an XOFF in a burst holds it until an XON comes. So the first answer to a quiet line is
    // an XON alone, and the expected block is asked for only when the line stays quiet behind
    // it: a held sender, let go, would act on that NAK as well and send its blocks twice, and
    // a block acknowledged twice reads to it as four blocks further on.
    bool released = false;
    for (;;) {
        if (attempts >= MAX_ATTEMPTS) {
            vqp_cancel_rx(p);
            result = VQR_TIMEOUT;
            return false;
        }
        if (vqp_abort() != 0) {
            vqp_cancel_rx(p);
            result = VQR_CAN;
            return false;
        }
        if (p->handshake[0] != 0) {
            call.synchronised = call.resync;
            call.resync = false;
            vq_put(p->port, p->handshake[0]);
            if (p->handshake[1] != NO_SEQUENCE) vq_put(p->port, p->handshake[1]);
        }
        const int c =
            pwait(p->port, stray || released ? QUIET_SECONDS : WAIT_SECONDS, p->sigtowatch);
        if (c >= 0) released = false;
        if (c == SOH && call.synchronised) return true;
        if (c == SYN) {
            eots = 0;
            cans = 0;
            stray = false;
            call.synchronised = true;
            owe(p, 0, NO_SEQUENCE);
        } else if (c == EOT && !stray && quiet_behind(p)) {
            cans = 0;
            call.synchronised = false;
            if (++eots > 1) {
                vq_put(p->port, ACK);
                p->init = 1;
                result = VQR_EOT;
                return false;
            }
            owe(p, NAK, NO_SEQUENCE);
        } else if (c == CAN) {
            // Three in a row cancel, also among stray bytes. A cancel needs no answer, and a
            // lone CAN is as likely a data byte of a block read out of step: it is taken as a
            // stray byte (a NAK for it could send the sender back a second time).
            eots = 0;
            call.synchronised = false;
            if (++cans > 2) {
                p->init = 1;
                result = VQR_CAN;
                return false;
            }
            if (!stray) newtimer_s(&stray_limit, WAIT_SECONDS);
            stray = true;
            owe(p, 0, NO_SEQUENCE);
        } else if (c < 0 || (stray && check_timer(stray_limit))) {
            // Silence (or a line that never goes quiet) counts towards the limit, also after an
            // EOT or a CAN, so a sender that went away mid-ending cannot keep the receiver
            // waiting for ever.
            call.synchronised = false;
            if (released) {
                // Still quiet behind the XON: the sender waits for an answer.
                released = false;
                ask_again(p);
            } else if (!stray && eots != 0) {
                ++attempts;
                ++eots;
            } else if (!stray && cans != 0) {
                ++attempts;
                ++cans;
            } else {
                ++attempts;
                vq_put(p->port, XON);
                released = true;
                owe(p, 0, NO_SEQUENCE);
            }
            stray = false;
        } else {
            if (!stray) newtimer_s(&stray_limit, WAIT_SECONDS);
            stray = true;
            eots = 0;
            cans = 0;
            call.synchronised = false;
            owe(p, 0, NO_SEQUENCE);
        }
    }
}

// What the read of one copy of a block found.
enum class Copy {
    good,
    bad_crc,        // whole, its complement right, its CRC wrong
    bad_complement, // whole, its number and complement do not match
    cut_short,      // the line went quiet within it
    cut_by_syn,     // a bare SYN within it: the next block starts there
};

// Reads a block behind its SOH into buff: number, complement, 128 data bytes, CRC.
Copy read_block(PROTO* p, int& number) {
    number = read_unescaped(p, WAIT_SECONDS);
    if (number == GOT_SYN) return Copy::cut_by_syn;
    int complement = read_unescaped(p, WAIT_SECONDS);
    if (complement == GOT_SYN) return Copy::cut_by_syn;
    if (number < 0) number = 0xFF;
    if (complement < 0) complement = 0xFF;
    p->crc16 = 0;
    p->checksum = 0;
    for (int count = 0; count < 128; ++count) {
        const int c = read_unescaped(p, DATA_SECONDS);
        if (c == GOT_SYN) return Copy::cut_by_syn;
        if (c < 0) return Copy::cut_short;
        p->buff[count] = static_cast<std::uint8_t>(c);
        updcrc(p, static_cast<std::uint8_t>(c));
    }
    updcrc(p, 0);
    updcrc(p, 0);
    const int high = read_unescaped(p, WAIT_SECONDS);
    if (high == GOT_SYN) return Copy::cut_by_syn;
    const int low = read_unescaped(p, WAIT_SECONDS);
    if (low == GOT_SYN) return Copy::cut_by_syn;
    if (complement != 255 - number) return Copy::bad_complement;
    if (high < 0 || low < 0 || ((high << 8) | low) != p->crc16) return Copy::bad_crc;
    return Copy::good;
}

// A copy that cannot be used: damaged, cut short by a new block (its SYN), or numbered beyond
// the expected block. At the first one the expected block is asked for again and the sender
// turns round. During that turn-round only a damaged copy of the expected block itself, a
// block beyond the sender's window, or a line gone quiet is answered again (`ask_now`): any
// other NAK would send the sender back a second time, and the expected block it then sends
// twice would be acknowledged twice, which its two-bit sequence numbers read as the
// acknowledgement of a block four further on.
void refuse(PROTO* p, Call& call, bool bad_copy, bool ask_now, bool cut_by_syn) {
    if (bad_copy) ++call.bad_copies;
    if (cut_by_syn) call.resync = true; // the SYN is taken: the next block is being read
    if (call.turning && !ask_now) {
        owe(p, 0, NO_SEQUENCE);
        return;
    }
    ask_again(p);
    call.turning = true;
    call.dropped = 0;
    if (!cut_by_syn) vq_purge(p->port);
}

} // namespace

std::int16_t vqpwxrec(PROTO* p) {
    Call call;
    std::int16_t result = 0;
    if (p->init != 0 && !begin(p, call, result)) return result;
    for (;;) {
        if (call.bad_copies >= MAX_BAD_COPIES) {
            vqp_cancel_rx(p);
            return VQR_RETRIES;
        }
        if (!wait_block_start(p, call, result)) return result;
        vqp_status(VQS_RXBLOCK, call.bad_copies, p);
        owe(p, NAK, static_cast<std::uint8_t>(p->rec & 3));
        int number = 0;
        const Copy copy = read_block(p, number);
        const auto expected = static_cast<std::uint8_t>(p->rec & 0xFF);
        if (copy == Copy::cut_by_syn) {
            refuse(p, call, false, false, true);
            continue;
        }
        if (copy == Copy::cut_short || copy == Copy::bad_complement) {
            // Cut short by a silence, or the expected number with a damaged complement.
            refuse(p, call, true, copy == Copy::cut_short || number == expected, false);
            continue;
        }
        const auto got = static_cast<std::uint8_t>(number);
        if (got != expected) {
            // Sent before the sender saw the NAK: dropped.
            const auto ahead = static_cast<std::uint8_t>(got - expected);
            if (call.turning && ahead <= WINDOW_AHEAD && call.dropped < MAX_DROPPED) {
                ++call.dropped;
                owe(p, 0, NO_SEQUENCE);
                continue;
            }
            if (is_older(got, expected)) {
                owe(p, ACK, static_cast<std::uint8_t>(got & 3));
                return VQR_DUPLICATE;
            }
            // A block beyond the expected one: the expected block was lost (its SYN or SOH
            // damaged), or, while the sender turns round, the NAK was.
            refuse(p, call, true, call.turning, false);
            continue;
        }
        if (copy == Copy::bad_crc) {
            refuse(p, call, true, true, false);
            continue;
        }
        ++p->rec;
        owe(p, ACK, static_cast<std::uint8_t>(got & 3));
        return VQR_SUCCESS;
    }
}
