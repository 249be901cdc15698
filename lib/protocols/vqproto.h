// vqproto.h - the protocol control block PROTO, the status and abort callbacks, CRCs, dates,
// the file-information block, and the file-transfer entry points of every protocol.
//
// A program opens its port (vqcomm.h), makes a PROTO with vqp_alloc, installs vqp_status and
// vqp_abort, then for each transfer calls vqp_setproto and one entry point. File-level entry
// points return nothing and report only through vqp_status. pwait receives one character within
// a deadline, polling the abort callback and the watched modem signals.
#pragma once

#include "vqcomm.h"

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

struct FILEINFO {
    std::int32_t length;
    DOSSTAMP stamp;
    char name[33];
};
std::int16_t vq_build_yzheader(int fd, const char* fname, std::uint8_t* buf);
void interpretblock(std::uint8_t* block, FILEINFO* fi);

// ---- XMODEM block engine, Windowed XMODEM ----
std::int16_t vqpxmrec(PROTO* p);
std::int16_t vqpxmsnd(PROTO* p);
std::int16_t vqxteot(PROTO* p);
std::int16_t vqpwxrec(PROTO* p);
std::int16_t vqpwxsnd(PROTO* p, std::int16_t* position);

// ---- file-level entry points ----
// A file list is an array of name pointers ended by an entry that points to "".
void vqxm_send(PROTO* p, const char* fname);
void vqxm_recv(PROTO* p, const char* fname);
void vqym_send(PROTO* p, char** files);
void vqym_recv(PROTO* p, const char* path);
void vqzm_send(PROTO* p, std::int32_t speed, char** files);
void vqzm_recv(PROTO* p, std::int32_t speed, const char* directory);

// Length in seconds of the ZMODEM pauses (after binary headers other than ZDATA, after ZCRCW
// subpackets, for 0xDE in an attention string). Default 1; the programs read VQ_ZPAUSE.
extern unsigned vqz_pause_seconds;
