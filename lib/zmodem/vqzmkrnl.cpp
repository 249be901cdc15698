// vqzmkrnl.cpp - ZMODEM framing layer: headers, escape coding, subpackets, header hunt, timing.
#include "vqzmodem.h"

#include "dos.h"

#include <array>
#include <cstring>

std::uint8_t txhdr[10];
std::uint8_t rxhdr[9];
ZRECVFUNC receivedata = receiveda16;
ZSENDDFUNC senddata = senddata16;
ZSENDHFUNC sendheader = sendheader16;
std::int16_t rxcount = 0;
std::uint8_t attn[ZATTNLEN + 5];
const char hex[17] = "0123456789abcdef";
unsigned vqz_pause_seconds = 1;
int zsendstuck = 0;
int zbatchok = 0;

void vqz_read_pause_setting() {
    vqz_pause_seconds = dos_zpause();
}

namespace {

// Escape classes of sent bytes: 1 always escaped (ZDLE, the byte with bit 6 set), 2 escaped
// only right after '@', 3 escaped as ZRUB0 or ZRUB1 (0x7F, 0xFF).
constexpr std::uint8_t ESC_ALWAYS = 1;
constexpr std::uint8_t ESC_AFTER_AT = 2;
constexpr std::uint8_t ESC_RUB = 3;
constexpr std::array<std::uint8_t, 256> zesc_basic = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c : {0x10, 0x11, 0x13, 0x18}) {
        t[static_cast<std::size_t>(c)] = ESC_ALWAYS;
        t[static_cast<std::size_t>(c | 0x80)] = ESC_ALWAYS;
    }
    // 0x0F and 0x8F after '@' (not the CR of the "@ CR" that packet networks act on) are what
    // this system's senders escape; receivers decode any escaped byte, so peers take either.
    t[0x0F] = ESC_AFTER_AT;
    t[0x8F] = ESC_AFTER_AT;
    return t;
}();
// What zsendbytes escapes now: the basic table, plus what the receiver asked for (zsetescape).
std::array<std::uint8_t, 256> zesctab = zesc_basic;

// Maps a failed pwait to the character readers' codes. An abort asked for by the user stays in
// force for the rest of the transfer (see zsendstuck), so that it winds down at once.
int zreadfail() {
    switch (_vq_error) {
    case VQ_ESIGNAL:
        return ZRCARRIER;
    case VQ_EABORT:
        zsendstuck = ZSEND_ABORTED;
        return ZRABORT;
    default:
        return ZRTIMEOUT;
    }
}

// One received byte with the block's time-out and watched signals.
inline int zreadbyte(PROTO* p) {
    if (zsendstuck != 0) return zsendstuck == ZSEND_ABORTED ? ZRABORT : ZRTIMEOUT;
    int c = pwait(p->port, p->timeout, p->sigtowatch);
    return c >= 0 ? c : zreadfail();
}

bool is_end_code(int c) {
    return c >= GOTCRCE && c <= GOTCRCW;
}

// Header-reader code for a character-reader failure that stops a header body, or 0.
int zhdrstop(int c) {
    switch (c) {
    case ZRCARRIER:
        return ZHCARRIER;
    case ZRTIMEOUT:
        return ZHTIMEOUT;
    case ZRABORT:
        return ZHABORT;
    case GOTCAN:
        return ZHCANCEL;
    default:
        return 0;
    }
}

int zcheck16(int n) {
    if (docrc(rxhdr, static_cast<std::uint16_t>(n), 0) != 0) rxhdr[0] = ZBADHDR;
    return rxhdr[0];
}

// Shared by zgetbinaryhead and zgetbinaryhead32: n escaped bytes into rxhdr.
int zgetbinbody(PROTO* p, int n) {
    for (int i = 0; i < n; ++i) {
        int c = zgetzdl(p);
        if (int stop = zhdrstop(c); stop != 0) return stop;
        rxhdr[i] = static_cast<std::uint8_t>(c & 0xFF);
    }
    return 1;
}

void zsendcrc16(PROTO* p, std::uint16_t crc) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    zsendbytes(p, b, 2);
}

void zsendcrc32(PROTO* p, std::uint32_t crc) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    zsendbytes(p, b, 4);
}

// Common body of receiveda16 and receiveda32; ncheck is 2 or 4.
int zreceivedata(PROTO* p, std::uint8_t* buf, std::uint16_t maxlen, int ncheck) {
    rxcount = 0;
    int c;
    std::uint16_t n = 0;
    for (;;) {
        c = zgetzdl(p);
        if (c < 0 || c >= GOTOR) break;
        if (n >= maxlen) {
            rxcount = static_cast<std::int16_t>(n);
            vqp_status(ZMSG_LONGPACKET, n, p);
            return ZRBAD;
        }
        buf[n++] = static_cast<std::uint8_t>(c);
    }
    rxcount = static_cast<std::int16_t>(n);
    if (is_end_code(c)) {
        int total = n;
        buf[total++] = static_cast<std::uint8_t>(c);
        for (int i = 0; i < ncheck; ++i) {
            int d = zgetzdl(p);
            if (d < 0 || d >= GOTOR) {
                if (is_end_code(d) || d == ZRBAD) {
                    vq_purge(p->port);
                    return ZRBAD;
                }
                c = d;
                goto other;
            }
            buf[total++] = static_cast<std::uint8_t>(d);
        }
        bool good = ncheck == 2 ? docrc(buf, static_cast<std::uint16_t>(total), 0) == 0
                                : docrc32(buf, static_cast<std::uint16_t>(total), 0xFFFFFFFFu) ==
                                      0xDEBB20E3u;
        return good ? c : ZRBAD;
    }
other:
    switch (c) {
    case ZRCARRIER:
        vqp_status(ZMSG_CARRIER, 0, p);
        return c;
    case ZRTIMEOUT:
    case ZRABORT:
        return c;
    case GOTCAN:
        vqp_status(ZMSG_CANCELLED, 0, p);
        return c;
    default:
        vq_purge(p->port);
        return c;
    }
}

} // namespace

void vqzinit(PROTO* p, std::int32_t speed) {
    int k = speed <= 300 ? 0 : speed <= 600 ? 1 : speed <= 1200 ? 2 : speed <= 2400 ? 3 : 4;
    int t = 192 >> k;
    p->timeout = static_cast<std::uint8_t>(t < 10 ? 10 : t);
    p->harderr = static_cast<std::uint16_t>(600 << k);
}

std::uint16_t swap(std::uint16_t value) {
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

void zpause(unsigned seconds) {
    if (seconds == 0) return;
    TIMER t;
    newtimer_s(&t, static_cast<std::int16_t>(seconds));
    // The abort key works here too: an attention string of many 0xDE would otherwise hold the
    // program for as many seconds with ESC unanswered.
    while (zsendstuck != ZSEND_ABORTED && !check_timer(t)) {
        if (vqp_abort() != 0) {
            zsendstuck = ZSEND_ABORTED;
            return;
        }
        idle();
    }
}

void zsetescape(std::uint8_t flags) {
    zesctab = zesc_basic;
    for (int c = 0; c < 256; ++c) {
        const bool control = (c & 0x60) == 0; // C0 and C1: the ZDLE coding reaches all of them
        const bool high = (c & 0x80) != 0;
        if (((flags & ESCCTL) && control) || ((flags & ESC8) && high && control))
            zesctab[static_cast<std::size_t>(c)] = ESC_ALWAYS;
    }
    // DEL and 0xFF have codes of their own (ZRUB0, ZRUB1).
    if (flags & ESCCTL) zesctab[0x7F] = ESC_RUB;
    if (flags & (ESCCTL | ESC8)) zesctab[0xFF] = ESC_RUB;
}

// The slow path of sendchar: the ring is full. Waits for the kernel to make room, serving
// interrupts, with the abort key working and a bound for a line that flow control never frees.
static int sendchar_wait(std::uint16_t port, std::uint8_t c) {
    if (zsendstuck != 0 || _vq_error != VQ_EFULL) return -1;
    TIMER limit;
    newtimer_s(&limit, ZSENDCHAR_LIMIT);
    for (;;) {
        if (vqp_abort() != 0) {
            zsendstuck = ZSEND_ABORTED;
            return -1;
        }
        if (check_timer(limit)) {
            zsendstuck = ZSEND_STUCK;
            return -1;
        }
        idle_for_output(); // the ring is full: the transmitter has all of it still to send
        if (vq_put(port, c) == 0) return 0;
        if (_vq_error != VQ_EFULL) return -1;
    }
}

int sendchar(std::uint16_t port, std::uint8_t c) {
    if (vq_put(port, c) == 0) return 0;
    return sendchar_wait(port, c);
}

int zpwait(PROTO* p, std::int16_t seconds) {
    if (zsendstuck == ZSEND_ABORTED) {
        _vq_error = VQ_EABORT;
        return -1;
    }
    int c = pwait(p->port, seconds, p->sigtowatch);
    if (c < 0 && _vq_error == VQ_EABORT) zsendstuck = ZSEND_ABORTED;
    return c;
}

int zwaitinput(PROTO* p, std::int16_t seconds) {
    TIMER t;
    newtimer_s(&t, seconds);
    for (;;) {
        if (zsendstuck != 0) return 0;
        if (vq_icnt(p->port) > 0) {
            // Flow control is not input (the XON behind a ZCRCW subpacket): it is dropped.
            const int c = vq_peek(p->port);
            if ((c & 0x7F) != XON && (c & 0x7F) != XOFF) return 1;
            vq_get(p->port);
            continue;
        }
        if (check_timer(t)) return 0;
        if (vqp_abort() != 0) {
            zsendstuck = ZSEND_ABORTED;
            return 0;
        }
        idle();
    }
}

void zsendcan(std::uint16_t port) {
    // After a local abort the ring may be full of a subpacket that no longer matters: the
    // cancel goes out in its place. A line held by flow control takes nothing at all.
    if (zsendstuck == ZSEND_ABORTED) vq_tflush(port);
    for (int i = 0; i < 8; ++i) sendchar(port, CAN);
    for (int i = 0; i < 8; ++i) sendchar(port, 0x08);
    if (zsendstuck == ZSEND_STUCK) return;
    // Closing the port discards what is still queued: let the sequence leave first.
    TIMER t;
    newtimer_s(&t, ZCANDRAIN);
    while (vq_ocnt(port) > 0 && !check_timer(t)) idle();
}

void zputstr(PROTO* p, const std::uint8_t* s) {
    for (; *s != 0; ++s) {
        if (*s == 0xDD)
            vq_sbrk(p->port);
        else if (*s == 0xDE)
            zpause(vqz_pause_seconds);
        else
            sendchar(p->port, *s);
    }
}

void zputhex(PROTO* p, std::uint8_t c) {
    sendchar(p->port, static_cast<std::uint8_t>(hex[c >> 4]));
    sendchar(p->port, static_cast<std::uint8_t>(hex[c & 0x0F]));
}

void zsendbytes(PROTO* p, const std::uint8_t* buf, std::uint16_t len) {
    const std::uint16_t port = p->port;
    std::uint8_t last = 0; // no byte sent yet in this call
    for (const std::uint8_t* end = buf + len; buf != end; ++buf) {
        std::uint8_t c = *buf;
        std::uint8_t cls = zesctab[c];
        if (cls == ESC_RUB) {
            sendchar(port, ZDLE);
            c = c == 0x7F ? ZRUB0 : ZRUB1;
        } else if (cls != 0 && (cls == ESC_ALWAYS || last == '@')) {
            sendchar(port, ZDLE);
            c ^= 0x40;
        }
        sendchar(port, c);
        last = c;
    }
}

namespace {
// Stores the type in txhdr and its CRC-16 behind the four data bytes, high byte first.
void settxhdr16(std::uint8_t type) {
    txhdr[0] = type;
    const std::uint16_t crc = docrc(txhdr, 5, 0);
    txhdr[5] = static_cast<std::uint8_t>(crc >> 8);
    txhdr[6] = static_cast<std::uint8_t>(crc);
}
} // namespace

void zsendhexheader(PROTO* p, std::uint8_t type) {
    settxhdr16(type);
    sendchar(p->port, ZPAD);
    sendchar(p->port, ZPAD);
    sendchar(p->port, ZDLE);
    sendchar(p->port, ZHEX);
    for (int i = 0; i < 7; ++i) zputhex(p, txhdr[i]);
    sendchar(p->port, '\r');
    sendchar(p->port, '\n');
    if (type != ZFIN && type != ZACK) sendchar(p->port, XON);
}

void sendheader16(PROTO* p, std::uint8_t type) {
    settxhdr16(type);
    sendchar(p->port, ZPAD);
    sendchar(p->port, ZDLE);
    sendchar(p->port, ZBIN);
    zsendbytes(p, txhdr, 7);
    if (type != ZDATA) zpause(vqz_pause_seconds);
}

void sendheader32(PROTO* p, std::uint8_t type) {
    txhdr[0] = type;
    std::uint32_t crc = ~docrc32(txhdr, 5, 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) txhdr[5 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    sendchar(p->port, ZPAD);
    sendchar(p->port, ZDLE);
    sendchar(p->port, ZBIN32);
    zsendbytes(p, txhdr, 9);
    if (type != ZDATA) zpause(vqz_pause_seconds);
}

void senddata16(PROTO* p, std::uint8_t* buf, std::uint16_t len, std::uint8_t end) {
    buf[len] = end;
    std::uint16_t crc = docrc(buf, static_cast<std::uint16_t>(len + 1), 0);
    zsendbytes(p, buf, len);
    sendchar(p->port, ZDLE);
    sendchar(p->port, end);
    zsendcrc16(p, crc);
    if (end == ZCRCW) {
        sendchar(p->port, XON);
        zpause(vqz_pause_seconds);
    }
}

void senddata32(PROTO* p, std::uint8_t* buf, std::uint16_t len, std::uint8_t end) {
    buf[len] = end;
    std::uint32_t crc = ~docrc32(buf, static_cast<std::uint16_t>(len + 1), 0xFFFFFFFFu);
    zsendbytes(p, buf, len);
    sendchar(p->port, ZDLE);
    sendchar(p->port, end);
    zsendcrc32(p, crc);
    if (end == ZCRCW) {
        sendchar(p->port, XON);
        zpause(vqz_pause_seconds);
    }
}

int ztimedread(PROTO* p) {
    for (;;) {
        int c = zreadbyte(p);
        if (c < 0) return c;
        if ((c & 0x7F) != XON && (c & 0x7F) != XOFF) return c;
    }
}

int zgetzdl(PROTO* p) {
    int c;
    // A sender escapes XON and XOFF in everything it sends, so one that arrives as it is comes
    // from flow control or ends a hex header (the XON behind a ZSINIT): it is not data.
    do {
        c = zreadbyte(p);
    } while (c >= 0 && ((c & 0x7F) == XON || (c & 0x7F) == XOFF));
    if (c != ZDLE) return c;
    int reads = 0;
    do {
        c = zreadbyte(p);
        if (c < 0) return c;
        ++reads;
    } while (c == CAN && reads < 5);
    if (c == CAN) return GOTCAN;
    if (c >= ZCRCE && c <= ZCRCW) return GOTOR | c;
    if (c == ZRUB0) return 0x7F;
    if (c == ZRUB1) return 0xFF;
    if ((c & 0x60) == 0x40) return c ^ 0x40;
    return ZRBAD;
}

static int hexdigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int zgethex(PROTO* p) {
    int c1 = ztimedread(p);
    if (c1 < 0) return c1;
    int c2 = ztimedread(p);
    if (c2 < 0) return c2;
    int h = hexdigit(c1), l = hexdigit(c2);
    if (h < 0 || l < 0) return ZRBAD;
    return (h << 4) | l;
}

// The CR and LF that end a hex header (bit 7 may be set), taken when they come as they should:
// left unread, they would start the subpacket that follows a ZSINIT, ZFILE or ZCOMMAND header
// sent in hex. A byte that is not the expected one stays for the next reader.
static void zskiphexend(PROTO* p) {
    for (int want : {'\r', '\n'}) {
        TIMER t;
        newtimer(&t, ZHEXEND_TICKS);
        while (vq_icnt(p->port) == 0 && zsendstuck == 0 && !check_timer(t)) idle();
        const int c = vq_peek(p->port);
        if (c < 0 || (c & 0x7F) != want) return;
        vq_get(p->port);
    }
}

int zgethexheader(PROTO* p) {
    for (int i = 0; i < 7; ++i) {
        int c = zgethex(p);
        if (int stop = zhdrstop(c); stop != 0) return stop;
        rxhdr[i] = static_cast<std::uint8_t>(c & 0xFF);
    }
    zskiphexend(p);
    return zcheck16(7);
}

int zgetbinaryhead(PROTO* p) {
    if (int r = zgetbinbody(p, 7); r != 1) return r;
    return zcheck16(7);
}

int zgetbinaryhead32(PROTO* p) {
    if (int r = zgetbinbody(p, 9); r != 1) return r;
    if (docrc32(rxhdr, 9, 0xFFFFFFFFu) != 0xDEBB20E3u) rxhdr[0] = ZBADHDR;
    return rxhdr[0];
}

namespace {
// What the header hunt waits for: the first '*', the ZDLE behind it (further '*' may come first),
// the byte that says the kind of header.
enum class Hunt { pad, zdle, kind };
} // namespace

int zgetheader(PROTO* p) {
    int budget = p->harderr;
    int cancels = 4;
    Hunt state = Hunt::pad;
    for (;;) {
        int ch = ztimedread(p);
        if (ch >= 0) {
            if (state == Hunt::pad && ch == ZPAD) {
                state = Hunt::zdle;
                continue;
            }
            if (state == Hunt::zdle) {
                if (ch == ZDLE) {
                    state = Hunt::kind;
                    continue;
                }
                if (ch == ZPAD) continue;
            } else if (state == Hunt::kind) {
                if (ch == ZBIN) {
                    receivedata = receiveda16;
                    return zgetbinaryhead(p);
                }
                if (ch == ZHEX) return zgethexheader(p);
                if (ch == ZBIN32) {
                    receivedata = receiveda32;
                    return zgetbinaryhead32(p);
                }
            }
        }
        // A garbage byte; a run of CAN counts towards a cancel instead of the budget.
        for (;;) {
            if (ch == ZRCARRIER) return ZHCARRIER;
            if (ch == ZRABORT) return ZHABORT;
            if (ch < 0) return ZHTIMEOUT;
            if (ch != CAN) break;
            if (--cancels == 0) return ZHCANCEL;
            ch = ztimedread(p);
        }
        if (--budget <= 0) {
            vqp_status(ZMSG_BADHEADER, 0, p);
            return ZHGARBAGE;
        }
        cancels = 4;
        state = ch == ZPAD ? Hunt::zdle : Hunt::pad;
    }
}

int receiveda16(PROTO* p, std::uint8_t* buf, std::uint16_t maxlen) {
    return zreceivedata(p, buf, maxlen, 2);
}

int receiveda32(PROTO* p, std::uint8_t* buf, std::uint16_t maxlen) {
    return zreceivedata(p, buf, maxlen, 4);
}

std::uint32_t zfilecrc32(PROTO* p, int fd, std::int32_t length) {
    // Reads into the tail of buff: its head may hold a file-information block still needed.
    std::uint8_t* piece = p->buff + (VQP_BUFFSIZE - ZMAXSPLEN);
    std::uint32_t crc = 0xFFFFFFFFu;
    dos_lseek(fd, 0, DOS_SEEK_SET);
    for (std::int32_t left = length; left > 0;) {
        const unsigned want = left < static_cast<std::int32_t>(ZMAXSPLEN)
                                  ? static_cast<unsigned>(left)
                                  : static_cast<unsigned>(ZMAXSPLEN);
        int n = dos_read(fd, piece, want);
        if (n > 0) {
            crc = docrc32(piece, static_cast<std::uint16_t>(n), crc);
            left -= n;
        }
        if (n < static_cast<int>(want)) break;
    }
    dos_lseek(fd, 0, DOS_SEEK_SET);
    return crc;
}

void zstpos(std::uint8_t* hdr, std::int32_t pos) {
    auto u = static_cast<std::uint32_t>(pos);
    for (int i = 0; i < 4; ++i) hdr[ZP0 + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::int32_t zrclpos(const std::uint8_t* hdr) {
    std::uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = (u << 8) | hdr[ZP0 + i];
    return static_cast<std::int32_t>(u);
}

void vqz_reset_for_tests() {
    std::memset(txhdr, 0, sizeof txhdr);
    std::memset(rxhdr, 0, sizeof rxhdr);
    std::memset(attn, 0, sizeof attn);
    receivedata = receiveda16;
    senddata = senddata16;
    sendheader = sendheader16;
    rxcount = 0;
    vqz_pause_seconds = 1;
    zsetescape(0);
    zsendstuck = 0;
    zbatchok = 0;
    txpos = bytcnt = lastsync = 0;
    quality = 0;
    blocklength = maxlength = ZMAXSPLEN;
    rxbuflen = recvratio = 0;
    bzerolen = 0;
    outfd = -1;
    rxfinfo = FILEINFO{};
    startpos = 0;
    zconv = 0;
}
