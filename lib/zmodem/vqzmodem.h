// vqzmodem.h - the ZMODEM framing layer, sender and receiver internals.
//
// The framing layer (vqzmkrnl) turns one open port's byte stream into ZMODEM headers and data
// subpackets and back: the header buffers txhdr/rxhdr, ZDLE escape coding, hex / binary CRC-16 /
// binary CRC-32 headers, CRC-16 and CRC-32 subpackets, the header hunt with its garbage and cancel
// counting, and the per-speed timing set by vqzinit. Every byte sent goes through sendchar
// (vq_put), every byte read through pwait. The CRC choice lives in three function pointers: the
// sender picks sendheader/senddata, zgetheader picks receivedata from the kind of binary header it
// read.
//
// The batch entry points vqzm_send (vqzmsend) and vqzm_recv (vqzmrecv) are declared in vqproto.h;
// their state machines' routines and globals are declared here for the programs and the tests.
// One ZMODEM transfer runs at a time: all state is module-global.
#pragma once

#include "vqproto.h"

#include <cstdint>

// ---- bytes on the wire ----
inline constexpr std::uint8_t ZPAD = 0x2A;   // '*': header prefix
inline constexpr std::uint8_t ZDLE = 0x18;   // escape prefix and header introducer (CAN)
inline constexpr std::uint8_t ZBIN = 0x41;   // 'A': binary header, CRC-16
inline constexpr std::uint8_t ZHEX = 0x42;   // 'B': hex header, CRC-16
inline constexpr std::uint8_t ZBIN32 = 0x43; // 'C': binary header, CRC-32
inline constexpr std::uint8_t ZCRCE = 0x68;  // 'h': frame ends, no reply
inline constexpr std::uint8_t ZCRCG = 0x69;  // 'i': frame goes on, no reply
inline constexpr std::uint8_t ZCRCQ = 0x6A;  // 'j': frame goes on, ZACK expected
inline constexpr std::uint8_t ZCRCW = 0x6B;  // 'k': frame ends, ZACK expected
inline constexpr std::uint8_t ZRUB0 = 0x6C;  // 'l': after ZDLE, stands for 0x7F
inline constexpr std::uint8_t ZRUB1 = 0x6D;  // 'm': after ZDLE, stands for 0xFF

// ---- frame types ----
inline constexpr std::uint8_t ZRQINIT = 0;
inline constexpr std::uint8_t ZRINIT = 1;
inline constexpr std::uint8_t ZSINIT = 2;
inline constexpr std::uint8_t ZACK = 3;
inline constexpr std::uint8_t ZFILE = 4;
inline constexpr std::uint8_t ZSKIP = 5;
inline constexpr std::uint8_t ZNAK = 6;
inline constexpr std::uint8_t ZABORT = 7;
inline constexpr std::uint8_t ZFIN = 8;
inline constexpr std::uint8_t ZRPOS = 9;
inline constexpr std::uint8_t ZDATA = 10;
inline constexpr std::uint8_t ZEOF = 11;
inline constexpr std::uint8_t ZFERR = 12;
inline constexpr std::uint8_t ZCRC = 13;
inline constexpr std::uint8_t ZCHALLENGE = 14;
inline constexpr std::uint8_t ZCOMPL = 15;
inline constexpr std::uint8_t ZCAN = 16;
inline constexpr std::uint8_t ZFREECNT = 17;
inline constexpr std::uint8_t ZCOMMAND = 18;
inline constexpr int ZBADHDR = 231; // returned in place of the type when a header fails its check

// ---- header byte places ----
inline constexpr int ZP0 = 1, ZP1 = 2, ZP2 = 3, ZP3 = 4; // position, least significant first
inline constexpr int ZF0 = 4, ZF1 = 3, ZF2 = 2, ZF3 = 1; // flags

// ZRINIT capability flags (ZF0) and the ZFILE conversion options: binary, and binary with
// crash recovery (resuming allowed).
inline constexpr std::uint8_t CANFDX = 0x01;
inline constexpr std::uint8_t CANOVIO = 0x02;
inline constexpr std::uint8_t CANBRK = 0x04;
inline constexpr std::uint8_t CANFC32 = 0x20;
inline constexpr std::uint8_t ESCCTL = 0x40; // escape every control character, asks the receiver
inline constexpr std::uint8_t ESC8 = 0x80;   // ... and every byte with bit 7 set that can be
inline constexpr std::uint8_t ZCBIN = 1;
inline constexpr std::uint8_t ZCRESUM = 3;

// ---- result codes of the character and subpacket readers ----
inline constexpr int ZRBAD = -1;     // bad escape, CRC error, subpacket too long
inline constexpr int ZRCARRIER = -2; // watched modem signal dropped
inline constexpr int ZRTIMEOUT = -3; // per-character time-out
inline constexpr int ZRABORT = -4;   // abort callback asked to stop
inline constexpr int GOTCAN = 0x118; // ZDLE followed by five CAN
inline constexpr int GOTOR = 0x100;  // subpacket end codes: GOTOR | end character
inline constexpr int GOTCRCE = GOTOR | ZCRCE;
inline constexpr int GOTCRCG = GOTOR | ZCRCG;
inline constexpr int GOTCRCQ = GOTOR | ZCRCQ;
inline constexpr int GOTCRCW = GOTOR | ZCRCW;

// ---- result codes of the header readers ----
inline constexpr int ZHCANCEL = -20;
inline constexpr int ZHTIMEOUT = -21;
inline constexpr int ZHABORT = -22;
inline constexpr int ZHCARRIER = -23;
inline constexpr int ZHGARBAGE = -25; // also the general failure result of sender and receiver
inline constexpr int ZMFAIL = -25;

// ---- status codes given to vqp_status ----
inline constexpr std::int16_t ZMSG_LONGPACKET = 6;   // value: bytes received (the maximum)
inline constexpr std::int16_t ZMSG_CARRIER = 7;      // watched signal dropped in a subpacket
inline constexpr std::int16_t ZMSG_CANCELLED = 8;    // cancel received, or receiver gives up
inline constexpr std::int16_t ZMSG_BADHEADER = 9;    // garbage limit exceeded
inline constexpr std::int16_t ZMSG_TIMEOUT = 10;     // handshake time-out
inline constexpr std::int16_t ZMSG_OPENERR = 11;     // FILEINFO: existing file cannot be opened
inline constexpr std::int16_t ZMSG_RESTART = 12;     // FILEINFO: interrupted transfer resumed
inline constexpr std::int16_t ZMSG_CREATERR = 13;    // FILEINFO: output file cannot be created
inline constexpr std::int16_t ZMSG_DISKERR = 14;     // value: length of the failed block
inline constexpr std::int16_t ZMSG_POSERR = 15;      // sender: seek failed; receiver: wrong ZDATA
inline constexpr std::int16_t ZMSG_INITTIMEOUT = 16; // receiver's first handshake timed out
inline constexpr std::int16_t ZMSG_SEEKERR = 17;     // sender: seek failed during the data phase
inline constexpr std::int16_t ZMSG_RECVFILE = 18;    // FILEINFO: reception of a file starts
inline constexpr std::int16_t ZMSG_NOOPEN = 19;      // value: list index; null pointer
inline constexpr std::int16_t ZMSG_RECEIVED = 20;    // value: file position after the subpacket
inline constexpr std::int16_t ZMSG_SENDFILE = 21;    // value: list index; null pointer
inline constexpr std::int16_t ZMSG_SENT = 22;        // value: file position after the subpacket

// Largest data subpacket; a subpacket buffer needs this plus 5 bytes (end character, CRC).
inline constexpr std::uint16_t ZMAXSPLEN = 1024;
// The receiver's buffer, the length every ZRINIT announces (zrival). Data subpackets of up to
// ZRXMAXLEN bytes are taken: as long as the buffer announced, and as long as the longest any
// sender sends (8K ZMODEM: lrzsz's sz -8 sends 8192-byte subpackets whatever the receiver
// announces, and falls back to 512-byte ones after each it finds refused).
inline constexpr std::uint16_t ZRXBUFLEN = 2048;
inline constexpr std::uint16_t ZRXMAXLEN = 8192;
// Headers one exchange takes without getting anywhere (answers that are neither what it waits
// for nor a time-out, which each exchange counts on its own) before it gives up.
inline constexpr int ZHEADERLIMIT = 20;
inline constexpr unsigned ZATTNLEN = 32;

// ---- framing layer globals ----
using ZRECVFUNC = int (*)(PROTO* p, std::uint8_t* buf, std::uint16_t maxlen);
using ZSENDDFUNC = void (*)(PROTO* p, std::uint8_t* buf, std::uint16_t len, std::uint8_t end);
using ZSENDHFUNC = void (*)(PROTO* p, std::uint8_t type);

extern std::uint8_t txhdr[10];
extern std::uint8_t rxhdr[9];
extern ZRECVFUNC receivedata;
extern ZSENDDFUNC senddata;
extern ZSENDHFUNC sendheader;
extern std::int16_t rxcount;
extern std::uint8_t attn[ZATTNLEN + 5];
extern const char hex[17];

// ---- framing layer routines ----
void vqzinit(PROTO* p, std::int32_t speed);
std::uint16_t swap(std::uint16_t value);
// Queues one byte. While the transmit ring is full (flow control holding the line) it waits,
// serving interrupts, polling vqp_abort, for at most ZSENDCHAR_LIMIT seconds; after an abort or
// that limit it returns -1 and the transfer winds down (see zsendstuck).
int sendchar(std::uint16_t port, std::uint8_t c);
// Sends the cancel sequence and waits (at most ZCANDRAIN seconds) until it has left the ring.
void zsendcan(std::uint16_t port);
inline constexpr std::int16_t ZCANDRAIN = 3;
// pwait on the block's port and watched signals; an abort key makes it a local abort
// (zsendstuck = ZSEND_ABORTED), after which it fails at once.
int zpwait(PROTO* p, std::int16_t seconds);
// Waits at most `seconds` for a received byte without taking it: 1 when one is there, 0 after
// the time (or a local abort, which it records in zsendstuck). Bare XON and XOFF are dropped.
int zwaitinput(PROTO* p, std::int16_t seconds);
void zputstr(PROTO* p, const std::uint8_t* s);
void zputhex(PROTO* p, std::uint8_t c);
void zsendbytes(PROTO* p, const std::uint8_t* buf, std::uint16_t len);
void zsendhexheader(PROTO* p, std::uint8_t type);
void sendheader16(PROTO* p, std::uint8_t type);
void sendheader32(PROTO* p, std::uint8_t type);
void senddata16(PROTO* p, std::uint8_t* buf, std::uint16_t len, std::uint8_t end);
void senddata32(PROTO* p, std::uint8_t* buf, std::uint16_t len, std::uint8_t end);
int ztimedread(PROTO* p);
int zgetzdl(PROTO* p);
int zgethex(PROTO* p);
int zgethexheader(PROTO* p);
int zgetbinaryhead(PROTO* p);
int zgetbinaryhead32(PROTO* p);
int zgetheader(PROTO* p);
int receiveda16(PROTO* p, std::uint8_t* buf, std::uint16_t maxlen);
int receiveda32(PROTO* p, std::uint8_t* buf, std::uint16_t maxlen);
// CRC register of the first `length` bytes of the file (all of a shorter file); the file is
// left at position 0.
std::uint32_t zfilecrc32(PROTO* p, int fd, std::int32_t length = 0x7FFFFFFF);

// Pauses `seconds`, serving interrupts; the abort key ends the pause (and the transfer, as a
// local abort: zsendstuck = ZSEND_ABORTED).
void zpause(unsigned seconds);
// What zsendbytes escapes beyond the basic set, from the ZF0 flags of the receiver's ZRINIT:
// ESCCTL every control character (0x00-0x1F, 0x80-0x9F, and 0x7F, 0xFF as ZRUB0, ZRUB1), ESC8
// those of them with bit 7 set (0x80-0x9F, 0xFF). 0 goes back to the basic set.
void zsetescape(std::uint8_t flags);
// How long a hex header reader waits for the CR and LF that end the header (ticks).
inline constexpr std::int32_t ZHEXEND_TICKS = 2;
// Position in the data bytes of a header (least significant first).
void zstpos(std::uint8_t* hdr, std::int32_t pos);
std::int32_t zrclpos(const std::uint8_t* hdr);

// sendchar gives up when the ring stays full this long (flow control holding the line).
inline constexpr std::int16_t ZSENDCHAR_LIMIT = 60;
// Why sendchar gave up, 0 while it has not: every later byte is dropped at once and every read
// fails with ZRABORT (ZSEND_ABORTED) or ZRTIMEOUT (ZSEND_STUCK), so the transfer ends promptly.
// ZSEND_ABORTED also stands for an abort key seen by a read: the user stopped the transfer, and
// the sender and receiver then send the cancel sequence (zsendcan gets it out) and report 8.
inline constexpr int ZSEND_ABORTED = 1;
inline constexpr int ZSEND_STUCK = 2;
extern int zsendstuck;

// 1 when the last vqzm_send or vqzm_recv ended its batch with the ZFIN exchange (the other side
// answered ZFIN), else 0. The entry points report only through vqp_status; programs and tests
// that need a single outcome read this.
extern int zbatchok;

// ---- sender ----
extern std::int32_t txpos;
extern std::int32_t bytcnt;
extern std::int32_t lastsync;
extern std::int16_t quality;
extern std::uint16_t blocklength;
extern std::uint16_t maxlength;
extern std::uint16_t rxbuflen;
extern std::uint16_t recvratio;
extern std::int16_t bzerolen;

int getreceiverinfo(PROTO* p);
int zsendfile(PROTO* p, int fd);
int zsendfiledata(PROTO* p, int fd);
int zsendresync(PROTO* p, int fd, int flag);
void sendackexit(PROTO* p);

// ---- receiver ----
extern const std::uint8_t zrival[4];
// Data subpackets are read into this buffer, and written to disk from it.
extern std::uint8_t zrxbuf[ZRXMAXLEN + 5];
extern int outfd;
extern FILEINFO rxfinfo;
extern std::int32_t startpos;
extern std::uint8_t zconv;

// A streamed frame (ZCRCG subpackets) is acknowledged with ZACK when the receiver has sent
// nothing for ZACKINTERVAL seconds, and when the line stays quiet ZQUIETACK seconds in the middle
// of a frame.
inline constexpr std::int16_t ZACKINTERVAL = 10;
inline constexpr std::int16_t ZQUIETACK = 1;

// ---- results of the receiver's steps, besides ZHTIMEOUT and ZMFAIL ----
inline constexpr int ZRECV_DONE = 1;   // receivefile: the file is complete
inline constexpr int ZRECV_OPENED = 3; // openoutfile: outfd is open at startpos
inline constexpr int ZRECV_OFFER = 4;  // initreceiver: a ZFILE offer's block is in buff
inline constexpr int ZRECV_SKIP = 5;   // openoutfile, receivefile: the file is skipped
inline constexpr int ZRECV_END = 15;   // initreceiver: the sender ended the batch (ZFIN, ZCOMPL)

int initreceiver(PROTO* p, std::uint8_t type);
int openoutfile(PROTO* p, const char* directory);
// 1 when the sender's CRC of the first `length` bytes of its file equals that of outfd.
int crcsmatch(PROTO* p, std::int32_t length);
int fexist(const char* path);
std::uint32_t diskfree();
int receivefile(PROTO* p, const char* directory);
int savetodisk(PROTO* p, std::int32_t& position);
void recvackexit(PROTO* p);

// Tests: put every ZMODEM global back to its initial value.
void vqz_reset_for_tests();
