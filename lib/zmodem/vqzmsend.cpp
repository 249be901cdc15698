// vqzmsend.cpp - ZMODEM batch sender: handshake, file offer, streamed data phase, ZFIN exchange.
#include "vqzmodem.h"

#include "dos.h"

#include <algorithm>
#include <cstring>

std::int32_t txpos = 0;
std::int32_t bytcnt = 0;
std::int32_t lastsync = 0;
std::int16_t quality = 0;
std::uint16_t blocklength = ZMAXSPLEN;
std::uint16_t maxlength = ZMAXSPLEN;
std::uint16_t rxbuflen = 0;
std::uint16_t recvratio = 0;
std::int16_t bzerolen = 0;

namespace {

bool is_xoff(int c) {
    return c == XOFF || c == (XOFF | 0x80);
}

void zsettxdata(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4) {
    txhdr[1] = b1;
    txhdr[2] = b2;
    txhdr[3] = b3;
    txhdr[4] = b4;
}

// Takes the receiver's buffer length and CRC capability from the ZRINIT in rxhdr.
void zevalzrinit() {
    auto len = static_cast<std::uint16_t>(rxhdr[ZP0] | (rxhdr[ZP1] << 8));
    if (len != 0) {
        rxbuflen = len;
        if (len < maxlength) maxlength = len;
        recvratio = static_cast<std::uint16_t>(rxbuflen % maxlength);
    } else {
        rxbuflen = 0;
        recvratio = 0;
    }
    if (rxhdr[ZF0] & CANFC32) {
        sendheader = sendheader32;
        senddata = senddata32;
    }
    // A receiver that asks for control characters escaped needs it to survive its link.
    zsetescape(rxhdr[ZF0] & (ESCCTL | ESC8));
}

// ZF0 of every offer: crash recovery, unless the setting turns it off for receivers that
// resume blindly (they append to whatever file of that name they hold); then plain binary.
std::uint8_t offerconv = ZCRESUM;

// Sends the ZFILE header and the file-information block in buff.
void zsendoffer(PROTO* p) {
    zsettxdata(0, 0, 0, offerconv);
    sendheader(p, ZFILE);
    senddata(p, p->buff, static_cast<std::uint16_t>(bzerolen), ZCRCW);
}

// The position a ZRPOS asks for. One past the end of the file is no part of it: the receiver
// holds something else (a longer, older file), which must be written over from the start
// rather than left longer than the file sent.
std::int32_t zrposition(int fd) {
    std::int32_t pos = zrclpos(rxhdr);
    return pos > dos_filelength(fd) ? 0 : pos;
}

enum class DataState { resync, dispatch, header, stream };

// After the user stopped the transfer, the receiver is told with the cancel sequence.
void zsendabort(PROTO* p) {
    if (zsendstuck != ZSEND_ABORTED) return;
    zsendcan(p->port);
    vqp_status(ZMSG_CANCELLED, 0, p);
}

} // namespace

int getreceiverinfo(PROTO* p) {
    zsettxdata(0, 0, 0, 0);
    static const std::uint8_t rzcmd[] = {'r', 'z', '\r', 0};
    zputstr(p, rzcmd);
    zsendhexheader(p, ZRQINIT);
    for (int headers = 0; headers < 10; ++headers) {
        int t = zgetheader(p);
        switch (t) {
        case ZRINIT:
            zevalzrinit();
            return 1;
        case ZCHALLENGE:
            std::memcpy(txhdr + 1, rxhdr + 1, 4);
            zsendhexheader(p, ZACK);
            break;
        case ZCOMMAND:
            zsendhexheader(p, ZRQINIT);
            break;
        case ZRQINIT:
            if (rxhdr[ZF0] != ZCOMMAND) return 0; // the other side is a sender too
            break;
        case ZHTIMEOUT:
            vqp_status(ZMSG_TIMEOUT, 0, p);
            zsendhexheader(p, ZRQINIT);
            break;
        case ZHCANCEL:
        case ZHABORT:
        case ZHCARRIER:
            return 0;
        default:
            zsendhexheader(p, ZNAK);
            break;
        }
    }
    return 0;
}

int zsendresync(PROTO* p, int fd, int flag) {
    for (int headers = 0; headers < ZHEADERLIMIT; ++headers) {
        int t = zgetheader(p);
        // Whatever else is buffered is dropped, but not behind a ZACK: with a sliding window
        // several are on their way, and the one waited for, or a ZRPOS, may follow it.
        if (t != ZACK) vq_purge(p->port);
        switch (t) {
        case ZRINIT:
        case ZSKIP:
            return t;
        case ZACK:
            if (flag != 0 || zrclpos(rxhdr) == txpos) return ZACK;
            break;
        case ZHTIMEOUT:
            return ZHTIMEOUT; // a failure for the callers; the end of a file asks again
        case ZABORT:
        case ZFIN:
        case ZHCANCEL:
        case ZHABORT:
        case ZHCARRIER:
            return ZMFAIL;
        case ZRPOS: {
            std::int32_t pos = zrposition(fd);
            if (pos < 0 || dos_lseek(fd, pos, DOS_SEEK_SET) != pos) {
                vqp_status(ZMSG_SEEKERR, 0, p);
                return ZMFAIL;
            }
            txpos = bytcnt = pos;
            if (lastsync == pos) {
                if (++quality > 12) return ZMFAIL;
                if (quality > 4 && blocklength > 32)
                    blocklength = static_cast<std::uint16_t>(blocklength / 2);
            }
            lastsync = pos;
            return ZRPOS;
        }
        case ZBADHDR:
        case ZHGARBAGE:
            // A damaged answer in the data phase is the receiver asking for data again (ZRPOS)
            // or acknowledging it. Answered with ZNAK, a receiver that asked for data waits out
            // its time-out for it; a new frame at txpos, opened with a ZCRCW subpacket, makes a
            // receiver in step acknowledge it and one out of step ask for its position again.
            if (dos_lseek(fd, txpos, DOS_SEEK_SET) != txpos) {
                vqp_status(ZMSG_SEEKERR, 0, p);
                return ZMFAIL;
            }
            bytcnt = lastsync = txpos;
            return ZRPOS;
        default:
            sendheader(p, ZNAK);
            break;
        }
    }
    return ZMFAIL; // answers that never get anywhere
}

int zsendfiledata(PROTO* p, int fd) {
    const std::uint16_t port = p->port;
    quality = 0;
    bool eof = false;
    DataState state = DataState::header;
    int answer = 0;
    int subcount = 0;
    // Of the current frame, with a receiver buffer: the position the receiver last acknowledged,
    // and the end of the last subpacket that asked for an acknowledgement.
    std::int32_t acked = 0;
    std::int32_t asked = 0;

    for (;;) {
        while (!eof) {
            switch (state) {
            case DataState::resync:
                answer = zsendresync(p, fd, 0);
                state = DataState::dispatch;
                break;

            case DataState::dispatch:
                if (answer == ZRINIT || answer == ZSKIP) return answer;
                if (answer != ZACK && answer != ZRPOS) return ZMFAIL;
                if (answer == ZRPOS) eof = false;
                state = DataState::header;
                // Drop what the receiver sent meanwhile, unless another header is coming.
                while (vq_icnt(port) > 0) {
                    int c = zpwait(p, 1);
                    if (c < 0) break; // stopped, or the watched signal dropped
                    if (c == ZPAD || c == CAN) {
                        answer = zsendresync(p, fd, 1);
                        state = DataState::dispatch;
                        break;
                    }
                    if (is_xoff(c)) zpwait(p, 2);
                }
                break;

            case DataState::header:
                zstpos(txhdr, txpos);
                sendheader(p, ZDATA);
                subcount = 0;
                acked = asked = txpos;
                state = DataState::stream;
                break;

            case DataState::stream: {
                // The key is asked once a subpacket: a line that keeps up never fills the ring,
                // where sendchar would ask it.
                if (zsendstuck == 0 && vqp_abort() != 0) zsendstuck = ZSEND_ABORTED;
                if (zsendstuck != 0) return ZMFAIL; // stopped by the user or a held line
                int n = dos_read(fd, p->buff, blocklength);
                if (n < 0) {
                    vqp_status(ZMSG_DISKERR, blocklength, p);
                    zsendcan(port);
                    return ZMFAIL;
                }
                ++subcount;
                const std::int32_t sent = txpos + n; // the position after this subpacket
                std::uint8_t end;
                if (n < blocklength || dos_eof(fd) == 1) {
                    end = ZCRCE;
                    eof = true;
                } else if (bytcnt == lastsync) {
                    end = ZCRCW;
                    state = DataState::resync;
                } else if (rxbuflen != 0 && sent - acked >= rxbuflen) {
                    end = ZCRCW; // a whole buffer unacknowledged: wait
                    state = DataState::resync;
                } else if (rxbuflen != 0 && sent - asked >= rxbuflen / 2) {
                    // Asked at half the buffer, the receiver's ZACK comes back while the rest
                    // goes out, and the window slides on without a stop.
                    end = ZCRCQ;
                    asked = sent;
                } else if (recvratio != 0 && subcount == recvratio) {
                    end = ZCRCQ;
                    subcount = 0;
                } else {
                    end = ZCRCG;
                }
                senddata(p, p->buff, static_cast<std::uint16_t>(n), end);
                txpos += n;
                bytcnt = txpos;
                vqp_status(ZMSG_SENT, txpos, p);
                if (end == ZCRCW) break;
                // A look at the reverse channel between subpackets.
                while (vq_icnt(port) > 0) {
                    int c = zpwait(p, 1);
                    if (c < 0) break; // stopped, or the watched signal dropped
                    if (c == ZPAD || c == CAN) {
                        int r = zsendresync(p, fd, 1);
                        if (r == ZACK) {
                            acked = std::max(acked, std::min(zrclpos(rxhdr), txpos));
                            continue;
                        }
                        senddata(p, p->buff, 0, ZCRCE); // closes the frame on the line
                        if (r == ZRPOS) eof = false;
                        answer = r;
                        state = DataState::dispatch;
                        break;
                    }
                    if (is_xoff(c)) zpwait(p, 2);
                }
                break;
            }
            }
        }

        // End of the file: ZEOF until the receiver answers other than ZACK. A receiver that
        // lost the frame's header hunts in silence until its own time-out, which may end a
        // moment after ours: a ZEOF met by silence is sent once more before the file fails.
        for (int zeofs = 0, silent = 0;; ++zeofs) {
            if (zeofs == ZHEADERLIMIT) return ZMFAIL; // a receiver that only acknowledges
            zstpos(txhdr, txpos);
            sendheader(p, ZEOF);
            int r = zsendresync(p, fd, 0);
            if (r == ZACK || (r == ZHTIMEOUT && ++silent < 2)) continue;
            if (r == ZRPOS) {
                eof = false;
                state = DataState::header;
                break;
            }
            return r;
        }
    }
}

int zsendfile(PROTO* p, int fd) {
    txpos = 0;
    zsendoffer(p);
    int zrinits = 0; // ZRINIT headers since the offer went out
    for (int headers = 0; headers < ZHEADERLIMIT; ++headers) {
        int t = zgetheader(p);
        switch (t) {
        case ZRINIT:
            // The first may have crossed the offer on the line; a receiver that asks again
            // has lost the offer, which would otherwise never come again.
            if (++zrinits > 1) {
                zsendoffer(p);
                zrinits = 0;
            }
            break;
        case ZSKIP:
            return ZSKIP;
        case ZABORT:
        case ZFIN:
        case ZCAN:
        case ZHCANCEL:
        case ZHTIMEOUT:
        case ZHABORT:
        case ZHCARRIER:
            return ZMFAIL;
        case ZRPOS: {
            std::int32_t pos = zrposition(fd);
            if (pos < 0 || dos_lseek(fd, pos, DOS_SEEK_SET) != pos) {
                vqp_status(ZMSG_POSERR, 0, p);
                zsendhexheader(p, ZFERR);
                return ZFERR;
            }
            txpos = bytcnt = pos;
            lastsync = pos - 1;
            return zsendfiledata(p, fd);
        }
        case ZCRC: {
            // The CRC of as many bytes as the request asks for, the whole file for 0 or a
            // length at or past its end: a receiver holding part of the file can tell whether
            // it is a part of this one.
            std::int32_t asked = zrclpos(rxhdr);
            std::int32_t length = dos_filelength(fd);
            std::uint32_t crc = zfilecrc32(p, fd, asked > 0 && asked < length ? asked : length);
            zsettxdata(static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                       static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24));
            zsendhexheader(p, ZCRC);
            break;
        }
        default:
            zsendoffer(p);
            zrinits = 0;
            break;
        }
    }
    return ZMFAIL; // the offer is never taken up
}

void sendackexit(PROTO* p) {
    zstpos(txhdr, txpos);
    for (int headers = 0; headers < ZHEADERLIMIT; ++headers) {
        sendheader(p, ZFIN);
        int t = zgetheader(p);
        switch (t) {
        case ZFIN:
            sendchar(p->port, 'O');
            sendchar(p->port, 'O');
            zbatchok = 1;
            return;
        case ZFERR:
        case ZHCANCEL:
        case ZHTIMEOUT:
        case ZHABORT:
        case ZHCARRIER:
            return;
        default:
            break;
        }
    }
    // A receiver that never answers ZFIN with ZFIN: the batch did not end as it should.
    zsendcan(p->port);
    vqp_status(ZMSG_CANCELLED, 0, p);
}

void vqzm_send(PROTO* p, std::int32_t speed, char** files) {
    vqzinit(p, speed);
    zsendstuck = 0;
    zbatchok = 0;
    vq_purge(p->port);
    sendheader = sendheader16;
    senddata = senddata16;
    zsetescape(0);
    maxlength = ZMAXSPLEN;
    if (!getreceiverinfo(p)) {
        zsendabort(p);
        return;
    }
    blocklength = speed < 2400 ? 256 : speed <= 4800 ? 512 : maxlength;
    // Never more than the receiver said its buffer holds.
    if (blocklength > maxlength) blocklength = maxlength;
    // A receiver buffer is a window that slides on the ZACKs for its halves; a ZACK is read
    // between subpackets, so a buffer of at least four of them keeps the line busy.
    if (rxbuflen >= 1024 && blocklength > rxbuflen / 4) blocklength = rxbuflen / 4;

    offerconv = dos_zresume() != 0 ? ZCRESUM : ZCBIN;
    for (int i = 0; files[i] != nullptr && files[i][0] != '\0'; ++i) {
        int fd = dos_open(files[i], DOS_RDONLY);
        bzerolen = fd < 0 ? -1 : vq_build_yzheader(fd, files[i], p->buff);
        if (bzerolen < 0) {
            // Not a regular file, no such file, a name too long to offer whole, or 2 GiB and
            // more (positions on the line are 31-bit): left out, the batch goes on.
            if (fd >= 0) dos_close(fd);
            vqp_status(ZMSG_NOOPEN, i, nullptr);
            continue;
        }
        vqp_status(ZMSG_SENDFILE, i, nullptr);
        int r = zsendfile(p, fd) & 0xFF;
        dos_close(fd);
        if (r != ZRINIT && r != ZSKIP) {
            if (zsendstuck == ZSEND_ABORTED) {
                zsendabort(p);
            } else {
                // The user is told, not left with a batch that simply stops.
                zsendcan(p->port);
                vqp_status(ZMSG_CANCELLED, 0, p);
            }
            return;
        }
    }
    // The batch ends with ZFIN also when its last files could not be opened: the receiver
    // would otherwise wait out its time-outs and cancel a batch that went well.
    if (files[0] != nullptr && files[0][0] != '\0') sendackexit(p);
    if (zbatchok == 0) zsendabort(p);
}
