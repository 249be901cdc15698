// vqproto.h - the protocol control block PROTO, the status and abort callbacks, CRCs, dates,
// the file-information block, and the file-transfer entry points of every protocol.
//
// A program opens its port (vqcomm.h), makes a PROTO with vqp_alloc, installs vqp_status and
// vqp_abort, then for each transfer calls vqp_setproto and one entry point. File-level entry
// points return nothing and report only through vqp_status. pwait receives one character within
// a deadline, polling the abort callback and the watched modem signals.
#pragma once

#include "vqcomm.h"

#include <cstddef>
#include <cstdint>

// ---- protocol codes ----
inline constexpr std::uint8_t VQP_XMODEM = 1;
inline constexpr std::uint8_t VQP_XMODEM1K = 2;
inline constexpr std::uint8_t VQP_YMODEM = 4;
inline constexpr std::uint8_t VQP_WXMODEM = 8;
inline constexpr std::uint8_t VQP_ZMODEM = 16;

// ---- control characters ----
inline constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, DLE = 0x10;
inline constexpr std::uint8_t XON = 0x11, XOFF = 0x13, NAK = 0x15, SYN = 0x16, CAN = 0x18;
inline constexpr std::uint8_t CPMEOF = 0x1A;
inline constexpr std::uint8_t ESC = 0x1B; // also the key that stops a transfer (vqp_abort)

struct PROTO {
    std::uint16_t port;
    std::uint8_t protocol;
    std::uint8_t handshake[3];
    std::uint8_t init;
    std::uint8_t timeout;
    std::uint8_t sigtowatch;
    std::uint8_t* buff; // 1536 bytes
    std::int16_t rbsize;
    std::int16_t errors;
    std::int16_t handle;
    std::uint16_t rec;
    std::int16_t crcmode;
    std::uint16_t crc16;
    std::uint8_t checksum;
    std::int16_t sentblks;
    std::int16_t ackblks;
    std::int16_t maxpanes;
    std::int16_t lastseq;
    std::uint16_t harderr;
};

inline constexpr unsigned VQP_BUFFSIZE = 1536;

// ---- XMODEM-family status codes (first argument of vqp_status) ----
inline constexpr std::int16_t VQS_EOTACK = 4;     // sender's EOT acknowledged: file complete
inline constexpr std::int16_t VQS_RXWAIT = 10;    // receiver sent its reply, waits for a block
inline constexpr std::int16_t VQS_RXBLOCK = 11;   // receiver reads a block (value: bad copies)
inline constexpr std::int16_t VQS_TXSTART = 12;   // sender waits for the start character
inline constexpr std::int16_t VQS_TXACK = 13;     // sender waits for an acknowledgement
inline constexpr std::int16_t VQS_YNAMEWAIT = 14; // YMODEM receiver waits for block 0
inline constexpr std::int16_t VQS_DISKERR = 15;   // disk error (value 0 or the file's index)
inline constexpr std::int16_t VQS_NEWFILE = 18;   // YMODEM receiver starts a file (ptr: FILEINFO)
inline constexpr std::int16_t VQS_NOFILE = 19;    // file cannot be opened or created
inline constexpr std::int16_t VQS_CANCELLED = 24; // the other side cancelled
inline constexpr std::int16_t VQS_DUPLICATE = 'D';
inline constexpr std::int16_t VQS_FATAL = 'F';
inline constexpr std::int16_t VQS_RETRIES = 'R';
inline constexpr std::int16_t VQS_BLOCK = 'S'; // one block transferred (value: data bytes)
inline constexpr std::int16_t VQS_TIMEOUT = 'T';

// Whether an XMODEM-family status code reports a transfer that did not complete.
inline bool vqs_failed(std::int16_t mcode) {
    switch (mcode) {
    case VQS_DISKERR:
    case VQS_NOFILE:
    case VQS_CANCELLED:
    case VQS_FATAL:
    case VQS_RETRIES:
    case VQS_TIMEOUT:
        return true;
    default:
        return false;
    }
}

// ---- XMODEM-family results of the block engines and file-level senders ----
inline constexpr std::int16_t VQR_SUCCESS = 'S';
inline constexpr std::int16_t VQR_DUPLICATE = 'D';
inline constexpr std::int16_t VQR_RETRIES = 'R';
inline constexpr std::int16_t VQR_TIMEOUT = 'T';
inline constexpr std::int16_t VQR_FATAL = 'F';
inline constexpr std::int16_t VQR_CANCELLED = 'A';
inline constexpr std::int16_t VQR_DISKERR = 'I';
inline constexpr std::int16_t VQR_GOBACK = 'E';
inline constexpr std::int16_t VQR_EOT = 4;
inline constexpr std::int16_t VQR_CAN = 24;
inline constexpr std::int16_t VQR_ABORT = -1;

using STATFUNC = void (*)(std::int16_t mcode, std::int32_t intval, void* ptr);
using ABORTFUNC = std::int16_t (*)();

extern STATFUNC vqp_status;
extern ABORTFUNC vqp_abort;
void dummystatus(std::int16_t mcode, std::int32_t intval, void* ptr);
std::int16_t dummyabort();

PROTO* vqp_alloc(std::uint16_t port);
void vqp_free(PROTO* p);
int vqp_setproto(PROTO* p, std::uint8_t code, std::int16_t crc);
int pwait(std::uint16_t port, std::int16_t seconds, std::uint8_t sigmask);
// The same wait counted in BIOS timer ticks (about 55 ms each), and until a timer set by the
// caller runs out.
int _pwait_ticks(std::uint16_t port, std::int32_t ticks, std::uint8_t sigmask);
int _pwait_timer(std::uint16_t port, const TIMER& timer, std::uint8_t sigmask);

// ---- CRC, dates, file information ----
extern const std::uint16_t crc16_table[256];
extern const std::uint32_t crc32_table[256];
void updcrc(PROTO* p, std::uint8_t c);
std::uint16_t docrc(const std::uint8_t* buf, std::uint16_t len, std::uint16_t crc);
inline std::uint32_t UPDC32(std::uint8_t c, std::uint32_t crc) {
    return crc32_table[(crc ^ c) & 0xFF] ^ (crc >> 8);
}
std::uint32_t docrc32(const std::uint8_t* buf, std::uint16_t len, std::uint32_t crc);

struct DOSSTAMP {
    std::uint16_t time;
    std::uint16_t date;
};
int isleap(int year);
void secstodate(std::uint32_t secs, std::int16_t baseyear, DOSSTAMP* stamp);
std::uint32_t datetosecs(const DOSSTAMP* stamp, std::uint16_t baseyear);

// The longest file name (one path component) the host keeps, in bytes.
inline constexpr std::size_t VQ_NAME_MAX = 255;

struct FILEINFO {
    std::int32_t length;
    DOSSTAMP stamp;
    char name[VQ_NAME_MAX + 1];
    // 1 when the received name had more than VQ_NAME_MAX bytes: `name` holds the first
    // VQ_NAME_MAX of them, and the file is refused rather than stored under a shorter name.
    std::uint8_t namelong;
};
// The block is built into a buffer of VQ_INFOBLOCK_MAX bytes, of which the first
// VQ_INFOBLOCK_SIZE are cleared; a short name makes a block that fits YMODEM's 128-byte block 0.
inline constexpr unsigned VQ_INFOBLOCK_SIZE = 133;
inline constexpr unsigned VQ_INFOBLOCK_MAX = 1024;
// YMODEM's block 0: the longest file-information block its sender offers.
inline constexpr unsigned VQ_YMODEM_BLOCK0 = 128;
// Offers the last component of `fname` as the name, as it is (case kept), with the length of
// the open file and its modification time in seconds since 1970 UTC. Returns -1 when the name
// is longer than VQ_NAME_MAX or the length does not fit 31 bits (a file of 2 GiB or more).
std::int16_t vq_build_yzheader(int fd, const char* fname, std::uint8_t* buf);
// Reads at most 1024 bytes of `block`. The name is the text after the last '/' or '\', kept
// byte for byte (see namelong); the time is converted to local time (TZ), times before 1980
// becoming the first DOS date as they do for a sender.
void interpretblock(std::uint8_t* block, FILEINFO* fi);

// Checks a file name that came from the line before anything is created with it: takes the
// part after the last '/' or '\' and refuses "", "." and "..". Every other byte is kept, so
// that two different names never become one; control characters are the display's business.
// Writes the NUL-terminated result to `out` (`size` bytes) and returns its length, or -1 when
// the name is refused (errno EINVAL) or does not fit (ENAMETOOLONG).
int vq_safe_name(const char* received, char* out, std::size_t size);

// The files a receiver has written in the batch in progress, known by file identity (two names
// that the file system takes for one file count as one): a later offer that would land in one
// of them is refused, so that two offered files never end up in one. vq_batch_has tells whether
// the open file is one of them.
void vq_batch_start();
void vq_batch_remember(int handle);
int vq_batch_has(int handle);

// Waits until the port's transmit ring has drained, passing a poll point on every pass. Gives
// up after 60 seconds (a line held by flow control must not hang a transfer) or when
// vqp_abort asks to stop. Returns 0 when drained, -1 otherwise (_vq_error 203 or 204).
int vqp_drain(PROTO* p);
// The same wait, until at most `left` bytes are still queued.
int vqp_drain_to(PROTO* p, int left);
// The XMODEM-family cancel sequence: three CAN; the receiver's form also empties the receive
// buffer afterwards. Both set init to 1.
void vqp_cancel(PROTO* p);
void vqp_cancel_rx(PROTO* p);
// The senders' cancel, made so that a receiver sees it: the block in flight leaves first and
// is answered, then CANs go out in bursts of eight, repeated (three bursts at most) while the
// receiver goes on talking. Does not poll vqp_abort; ends within a few seconds also on a line
// held by flow control (what it cannot send is dropped). Sets init to 1.
void vqp_cancel_tx(PROTO* p);

// ---- XMODEM block engine, Windowed XMODEM ----
std::int16_t vqpxmrec(PROTO* p);
// The sender gives up 1024-byte blocks for the rest of a transfer once one of them needed three
// failed copies (kept in handshake[2]); the block in trouble itself always goes out whole.
std::int16_t vqpxmsnd(PROTO* p);
std::int16_t vqxteot(PROTO* p);
std::int16_t vqpwxrec(PROTO* p);
std::int16_t vqpwxsnd(PROTO* p, std::int16_t* position);

// Library-internal steps shared by the XMODEM and YMODEM file functions. _vqx_sendfile sends
// an open file's data with the block engine (block size from `protocol`, the last block padded
// with 0x1A) and ends with vqxteot; `readbuf` holds 1024 bytes. Returns 'S', 'A', 'R', 'F' or
// 'I' (read error: the transfer is cancelled); *eot_acked tells whether the receiver
// acknowledged the end. _vqx_report reports a sender's outcome (4 on an acknowledged end, 15,
// 24, 82 or 70) with `value` for 15.
std::int16_t _vqx_sendfile(PROTO* p, int fd, std::uint8_t* readbuf, bool* eot_acked);
// The empty block 0 that ends a YMODEM batch (buff holds it): the start handshake, then the
// block, waited for two seconds and sent once more after silence (every file has been
// acknowledged; the receiver may have ended). The block engine's results, 'T' for the silence.
std::int16_t _vqx_sendend(PROTO* p);
void _vqx_report(PROTO* p, std::int16_t result, bool eot_acked, std::int32_t value);
// Receivers: the status of an ending engine result (4, 24, 'T', 'R', anything else).
void _vqx_report_rx(PROTO* p, std::int16_t result);
// Writes a received block; false (after status 15 with the block number and the cancel
// sequence) when the disk took less than the whole block.
bool _vqx_writeblock(PROTO* p);

// ---- file-level entry points ----
// A file list is an array of name pointers ended by an entry that points to "".
void vqxm_send(PROTO* p, const char* fname);
void vqxm_recv(PROTO* p, const char* fname);
void vqym_send(PROTO* p, char** files);
void vqym_recv(PROTO* p, const char* path);
void vqzm_send(PROTO* p, std::int32_t speed, char** files);
void vqzm_recv(PROTO* p, std::int32_t speed, const char* directory);

// Length in seconds of the ZMODEM pauses (after binary headers other than ZDATA, after ZCRCW
// subpackets, for 0xDE in an attention string). Default 1; the programs set it from VQ_ZPAUSE
// with vqz_read_pause_setting.
extern unsigned vqz_pause_seconds;
// The text of a ZMODEM status code 6..22 (a printf format taking the code's value; code 18 takes
// the received name, 21 the name from the file list), with the line end the command-line
// programs print after it. Null for any other code.
struct ZMSGTEXT {
    const char* text;
    const char* end;
};
const ZMSGTEXT* zmsg_text(std::int16_t code);

// Sets vqz_pause_seconds from the platform's VQ_ZPAUSE setting (dos_zpause; the platform
// reports a bad value and keeps the default).
void vqz_read_pause_setting();
