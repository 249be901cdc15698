// vqzmrecv.cpp - ZMODEM batch receiver: ZRINIT handshake, resume/skip/rewrite decision,
// subpackets to disk with ZRPOS recovery, ZFIN exchange.
#include "vqzmodem.h"

#include "dos.h"

#include <cerrno>
#include <cstring>

const std::uint8_t zrival[4] = {ZRXBUFLEN & 0xFF, ZRXBUFLEN >> 8, 0x00,
                                CANFDX | CANOVIO | CANBRK | CANFC32};
std::uint8_t zrxbuf[ZRXMAXLEN + 5];
int outfd = -1;
FILEINFO rxfinfo;
std::int32_t startpos = 0;
std::uint8_t zconv = 0;

namespace {

// Output path buffer: directory and name together, terminator included. Room for a storage
// path of a DOS program's 80 characters and the longest name the host keeps.
constexpr std::size_t ZPATHMAX = 80 + VQ_NAME_MAX + 1;

// Since the receiver last told the sender where it stands (any ZRPOS or ZACK).
TIMER lastreport;

// Hunts that may end on the garbage limit, right after a ZRPOS, before the ZRPOS is repeated.
// That garbage is mostly the sender's backlog, the data it had sent before it heard the ZRPOS:
// many KiB when its bytes wait in buffers on the way (a USB adapter, a pty). Asked again within
// it, the sender would go back twice, and its first answer would meet data already moving on.
constexpr int ZBACKLOGHUNTS = 3;

// Seconds of quiet, while the answer to a ZRPOS for an error is awaited, before it is asked
// for again. A sender streams its backlog and its answer without a pause, so a quiet line
// then means it waits for us: its answer was damaged on the way (a ZDATA header, the end of
// the ZCRCW subpacket that lrzsz's sz opens it with). The full time-out would cost seconds.
constexpr std::uint8_t ZANSWERQUIET = 2;

// Restores the PROTO block's time-out when the receiver leaves a file.
class KeepTimeout {
  public:
    explicit KeepTimeout(PROTO* p) : p_(p), timeout_(p->timeout) {}
    ~KeepTimeout() { p_->timeout = timeout_; }
    KeepTimeout(const KeepTimeout&) = delete;
    KeepTimeout& operator=(const KeepTimeout&) = delete;
    std::uint8_t timeout() const { return timeout_; }

  private:
    PROTO* p_;
    std::uint8_t timeout_;
};

void zsendpos(PROTO* p, std::uint8_t type, std::int32_t pos) {
    zstpos(txhdr, pos);
    zsendhexheader(p, type);
    newtimer_s(&lastreport, ZACKINTERVAL);
}

// Ends the batch with the cancel sequence: the sender is told the receiver gives up.
void zcancelbatch(PROTO* p) {
    zsendcan(p->port);
    vqp_status(ZMSG_CANCELLED, 0, p);
}

} // namespace

int fexist(const char* path) {
    int fd = dos_open(path, DOS_RDONLY);
    if (fd < 0) return 0;
    dos_close(fd);
    return 1;
}

std::uint32_t diskfree() {
    dfree d{};
    dos_getdfree(&d);
    std::uint64_t bytes = std::uint64_t{d.df_avail} * d.df_sclus * d.df_bsec;
    // Positions are signed 32-bit on the line: a larger disk reports the largest one.
    return bytes > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<std::uint32_t>(bytes);
}

int initreceiver(PROTO* p, std::uint8_t type) {
    std::memset(attn, 0, sizeof attn);
    int timeouts = 0;
    bool freecnt = false;
    std::uint32_t freebytes = 0;
    for (int headers = 0;; ++headers) {
        // A sender that keeps answering without ever offering a file or ending the batch.
        if (headers - timeouts == ZHEADERLIMIT) {
            vqp_status(ZMSG_TIMEOUT, 0, p);
            return ZHTIMEOUT;
        }
        if (type == ZRINIT)
            std::memcpy(txhdr + 1, zrival, 4);
        else
            zstpos(txhdr, freecnt ? static_cast<std::int32_t>(freebytes) : 0);
        freecnt = false;
        zsendhexheader(p, type);
        if (type == ZSKIP) type = ZRINIT;

        int t = zgetheader(p);
        switch (t) {
        case ZFILE:
            zconv = rxhdr[ZF0];
            type = ZRINIT;
            if (receivedata(p, p->buff, ZMAXSPLEN) == GOTCRCW) {
                // Nothing of an earlier subpacket may pass for fields of this block.
                std::memset(p->buff + rxcount, 0, VQP_BUFFSIZE - static_cast<unsigned>(rxcount));
                return ZRECV_OFFER;
            }
            type = ZNAK;
            break;
        case ZSINIT:
            if (receivedata(p, attn, ZATTNLEN) == GOTCRCW) {
                attn[rxcount] = 0; // all the bytes when the sender left out the NUL
                type = ZACK;
            } else {
                std::memset(attn, 0, sizeof attn);
                type = ZNAK;
            }
            break;
        case ZFIN:
        case ZCOMPL:
            return ZRECV_END;
        case ZFREECNT:
            freecnt = true;
            freebytes = diskfree();
            break;
        case ZCOMMAND:
            // The command block is taken and acknowledged, never executed.
            type = receivedata(p, p->buff, ZMAXSPLEN) == GOTCRCW ? ZCOMPL : ZNAK;
            break;
        case ZHCANCEL:
        case ZHABORT:
        case ZHCARRIER:
            return ZMFAIL;
        case ZHTIMEOUT:
            if (++timeouts == 4) {
                vqp_status(ZMSG_TIMEOUT, 0, p);
                return ZHTIMEOUT;
            }
            break;
        default:
            break;
        }
    }
}

int crcsmatch(PROTO* p, std::int32_t length) {
    std::uint32_t crc = zfilecrc32(p, outfd, length);
    // The request carries the length to compare: a sender that can tells the CRC of that many
    // bytes of its file, otherwise (as a sender of the whole-file CRC does) the values differ.
    zstpos(txhdr, length);
    for (int i = 0; i < 5; ++i) {
        zsendhexheader(p, ZCRC);
        if (zgetheader(p) == ZCRC) {
            // Senders differ in what they send: the CRC register (as ours does) or its
            // complement, the usual CRC-32 of the file. Either equal value means equal files.
            auto theirs = static_cast<std::uint32_t>(zrclpos(rxhdr));
            return theirs == crc || theirs == ~crc ? 1 : 0;
        }
    }
    return 0;
}

namespace {
// Refuses the offered file (status `code`, the reason as an errno value): the sender is asked
// to skip it and the batch goes on.
int zrefuse(std::int16_t code, int reason) {
    vqp_status(code, reason, &rxfinfo);
    return ZRECV_SKIP;
}
} // namespace

int openoutfile(PROTO* p, const char* directory) {
    interpretblock(p->buff, &rxfinfo);
    char name[sizeof rxfinfo.name];
    // A name that could leave the directory, or one that cannot be kept whole, is refused.
    int namelen = vq_safe_name(rxfinfo.name, name, sizeof name);
    if (namelen < 0) return zrefuse(ZMSG_CREATERR, errno);
    if (rxfinfo.namelong != 0) return zrefuse(ZMSG_CREATERR, ENAMETOOLONG);
    std::size_t dirlen = std::strlen(directory);
    char path[ZPATHMAX];
    if (dirlen + static_cast<std::size_t>(namelen) >= sizeof path)
        return zrefuse(ZMSG_CREATERR, ENAMETOOLONG);
    std::memcpy(path, directory, dirlen);
    std::memcpy(path + dirlen, name, static_cast<std::size_t>(namelen) + 1);

    if (fexist(path)) {
        int fd = dos_open_nofollow(path, DOS_RDWR);
        if (fd < 0) return zrefuse(ZMSG_OPENERR, errno);
        std::int32_t len = dos_filelength(fd);
        // A file this batch has written already is never added to nor replaced by another.
        const bool earlier = vq_batch_has(fd) != 0;
        outfd = fd;
        if (!earlier && zconv == ZCRESUM && len > 0 && rxfinfo.length > len) {
            // Only a prefix the sender confirms is kept: an older, different file of the same
            // name must not get the tail of the new one.
            if (crcsmatch(p, len)) {
                startpos = len;
                vqp_status(ZMSG_RESTART, 0, &rxfinfo);
                dos_lseek(fd, 0, DOS_SEEK_END);
                vq_batch_remember(fd);
                vqp_status(ZMSG_RECVFILE, 0, &rxfinfo);
                return ZRECV_OPENED;
            }
            len = -1; // written anew
        }
        int same = rxfinfo.length == len && crcsmatch(p, len);
        outfd = -1;
        dos_close(fd);
        if (same) return ZRECV_SKIP;
        if (zsendstuck != 0) return ZMFAIL; // stopped while comparing: the file stays as it is
        if (earlier) return zrefuse(ZMSG_CREATERR, EEXIST);
    }
    startpos = 0;
    int fd = dos_creat_new(path);
    if (fd < 0) return zrefuse(ZMSG_CREATERR, errno);
    vq_batch_remember(fd);
    outfd = fd;
    vqp_status(ZMSG_RECVFILE, 0, &rxfinfo);
    return ZRECV_OPENED;
}

int savetodisk(PROTO* p, std::int32_t& position) {
    int n = dos_write(outfd, zrxbuf, static_cast<unsigned>(rxcount));
    if (n != rxcount) {
        vqp_status(ZMSG_DISKERR, rxcount, p);
        return 0;
    }
    position += rxcount;
    vqp_status(ZMSG_RECEIVED, position, p);
    return 1;
}

int receivefile(PROTO* p, const char* directory) {
    int r = openoutfile(p, directory);
    if (r == ZMFAIL || r == ZRECV_SKIP) return r;
    int allowance = 10;
    std::int32_t pos = startpos;
    // Counting an error: false once the allowance is used up.
    auto counterr = [&allowance] {
        if (allowance == 0) return false;
        --allowance;
        return true;
    };
    // Headers that are no error but get nowhere (stale ZEOFs, repeated offers), since data last
    // arrived.
    int stale = 0;
    bool acked_frame = false; // the last frame ended with ZCRCW, answered by a ZACK
    int backlog = 0;          // garbage-limited hunts since the last ZRPOS; -1: data since
    const KeepTimeout keep(p);
    // A ZRPOS for an error (`quick`) is said again after a short quiet; one after a time-out,
    // or at the start, waits the full time-out.
    auto askpos = [&](bool quick) {
        zsendpos(p, ZRPOS, pos);
        backlog = 0;
        p->timeout = quick ? ZANSWERQUIET : keep.timeout();
    };
    askpos(false);
    for (;;) {
        // A sender that lost that ZACK waits for it in silence: after a quiet moment it is
        // said once more, instead of both sides waiting out their time-outs.
        if (acked_frame && zwaitinput(p, 2 * ZQUIETACK) == 0 && zsendstuck == 0)
            zsendpos(p, ZACK, pos);
        acked_frame = false;
        int t = zgetheader(p);
        if ((t == ZEOF || t == ZFILE) && ++stale > ZHEADERLIMIT) return ZMFAIL;
        switch (t) {
        case ZDATA:
            if (zrclpos(rxhdr) == pos) break;
            if (!counterr()) return ZMFAIL;
            vqp_status(ZMSG_POSERR, pos, p);
            zputstr(p, attn);
            askpos(true);
            continue;
        case ZEOF:
            if (zrclpos(rxhdr) == pos) return ZRECV_DONE;
            continue; // a stale ZEOF: wait for the next header
        case ZFILE:
            receivedata(p, p->buff, ZMAXSPLEN); // the sender repeats its offer
            askpos(false);
            continue;
        case ZHGARBAGE:
            if (backlog >= 0 && ++backlog < ZBACKLOGHUNTS) continue;
            if (!counterr()) return ZMFAIL;
            zputstr(p, attn);
            askpos(true);
            continue;
        case ZHCANCEL:
        case ZHABORT:
        case ZHCARRIER:
            return ZMFAIL;
        default: // ZNAK, time-out, anything else
            if (!counterr()) return ZMFAIL;
            askpos(false);
            continue;
        }

        // Data subpackets of one frame.
        for (bool first = true;; first = false) {
            // The frame goes on, but the line is quiet: a sender may be waiting to hear how far
            // the receiver got (a windowing sender that has used up its window), so say it.
            if (!first && zwaitinput(p, ZQUIETACK) == 0 && zsendstuck == 0) zsendpos(p, ZACK, pos);
            int c = receivedata(p, zrxbuf, ZRXMAXLEN);
            if (c >= GOTCRCE && c <= GOTCRCW) {
                allowance = 10;
                stale = 0;
                backlog = -1;
                p->timeout = keep.timeout();
                if (!savetodisk(p, pos)) return ZMFAIL;
                // Besides the answers to ZCRCQ and ZCRCW, a long streamed frame gets a ZACK now
                // and then: a sender far ahead of the line (its bytes held in buffers on the
                // way) would otherwise hear nothing for the whole file and give up.
                if (c == GOTCRCQ || c == GOTCRCW || (c == GOTCRCG && check_timer(lastreport)))
                    zsendpos(p, ZACK, pos);
                acked_frame = c == GOTCRCW;
                if (c == GOTCRCE || c == GOTCRCW) break;
                continue;
            }
            if (c == ZRCARRIER || c == ZRABORT || c == GOTCAN) return ZMFAIL;
            if (!counterr()) return ZMFAIL;
            if (c != ZRTIMEOUT) zputstr(p, attn);
            askpos(c != ZRTIMEOUT);
            break;
        }
    }
}

void recvackexit(PROTO* p) {
    std::memcpy(txhdr + 1, rxhdr + 1, 4);
    // A sender of ours pauses vqz_pause_seconds after its binary ZFIN before it reads this one
    // and answers: waited for one second only, it got a second ZFIN it never read, left on the
    // line for whatever uses it next (vqterm's terminal mode, a Windowed XMODEM start).
    const auto wait =
        static_cast<std::int16_t>(1 + (vqz_pause_seconds < 30 ? vqz_pause_seconds : 30));
    // A sender that has gone will never send its "OO": a program on a pty that flushed it away
    // as it ended, a far program that closed the cable. Its carrier, when there was one, drops.
    const std::uint8_t watched = p->sigtowatch;
    const std::uint8_t status = vq_mstat(p->port);
    if (status != 0xFF) p->sigtowatch = static_cast<std::uint8_t>(watched | (status & VQ_MS_DCD));
    for (int i = 0; i < 3; ++i) {
        vq_purge(p->port);
        zsendhexheader(p, ZFIN);
        int c = zpwait(p, wait);
        if (c == 'O') {
            zpwait(p, 1);
            break;
        }
        if (c < 0 && _vq_error == VQ_ESIGNAL) break;
    }
    p->sigtowatch = watched;
}

void vqzm_recv(PROTO* p, std::int32_t speed, const char* directory) {
    vqzinit(p, speed);
    zsendstuck = 0;
    zbatchok = 0;
    vq_purge(p->port);
    p->timeout = 10;
    vq_batch_start();
    int r = initreceiver(p, ZRINIT);
    if (r == ZHTIMEOUT) vqp_status(ZMSG_INITTIMEOUT, 0, p);
    if (r != ZRECV_OFFER) {
        if (zsendstuck == ZSEND_ABORTED) zcancelbatch(p);
        return;
    }
    for (;;) {
        r = receivefile(p, directory);
        if (outfd >= 0) {
            dos_setftime(outfd, rxfinfo.stamp.time, rxfinfo.stamp.date);
            dos_close(outfd);
            outfd = -1;
        }
        if (r != ZRECV_DONE && r != ZRECV_SKIP) {
            // A file that failed ends the batch. The sender is told and the user sees it: left
            // silent, the batch would end with a partial file, no message, and a sender still
            // waiting for an answer.
            zcancelbatch(p);
            return;
        }
        r = initreceiver(p, r == ZRECV_SKIP ? ZSKIP : ZRINIT);
        if (r == ZRECV_OFFER) continue;
        if (r == ZRECV_END) {
            zbatchok = 1;
            recvackexit(p);
            return;
        }
        zcancelbatch(p);
        return;
    }
}
