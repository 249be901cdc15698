// vqcomm.h - the interrupt-driven serial port driver for COM1..COM4 (8250 to 16550A).
//
// Ports are numbered 1 to 4. Every per-port operation returns -1 on failure (vq_mstat: 0xFF) and
// leaves the reason in _vq_error; on success it sets _vq_error to 0. The driver is built twice
// from the same sources: with flow control (VQ_FLOWCONTROL=1, the utilities) and plain
// (VQ_FLOWCONTROL=0, the terminal), the latter without XON/XOFF recognition and line dropping.
//
// Opening: vq_open -> (vq_fifo_on when vq_get_type() == VQ_UART_16550A) -> I/O -> vq_fifo_off ->
// vq_close.
// Receiving: vq_get/vq_getstat/vq_peek/vq_gets, vq_getw and vq_wait wait. Sending: vq_put/vq_puts.
// Timers count BIOS ticks (about 18.2 a second) through TIMER records.
#pragma once

#include "pc.h"

#include <array>
#include <cstdint>

// ---- error codes of _vq_error ----
inline constexpr std::int16_t VQ_OK = 0;
inline constexpr std::int16_t VQ_ENOMEM = 1;
inline constexpr std::int16_t VQ_ENOTOPEN = 2;
inline constexpr std::int16_t VQ_ENOFIFO = 3;
inline constexpr std::int16_t VQ_EBADARG = 100;
inline constexpr std::int16_t VQ_EPARITY = 101;
inline constexpr std::int16_t VQ_EDATABITS = 102;
inline constexpr std::int16_t VQ_ESTOPBITS = 103;
inline constexpr std::int16_t VQ_EEMPTY = 200;
inline constexpr std::int16_t VQ_EFULL = 201;
inline constexpr std::int16_t VQ_ESIGNAL = 202;
inline constexpr std::int16_t VQ_ETIMEOUT = 203;
inline constexpr std::int16_t VQ_EABORT = 204;

extern std::int16_t _vq_error;

// ---- line codes (bit patterns of the line control register) ----
inline constexpr std::uint8_t VQ_PARITY_NONE = 0x00;
inline constexpr std::uint8_t VQ_PARITY_ODD = 0x08;
inline constexpr std::uint8_t VQ_PARITY_EVEN = 0x18;
inline constexpr std::uint8_t VQ_PARITY_MARK = 0x28;
inline constexpr std::uint8_t VQ_PARITY_SPACE = 0x38;
inline constexpr std::uint8_t VQ_DATA5 = 0, VQ_DATA6 = 1, VQ_DATA7 = 2, VQ_DATA8 = 3;
inline constexpr std::uint8_t VQ_STOP1 = 0, VQ_STOP2 = 4;

// ---- UART type codes ----
inline constexpr std::uint8_t VQ_UART_16450 = 0x10; // 8250A/16450: scratch register, no FIFO
inline constexpr std::uint8_t VQ_UART_8250 = 0x20;  // no scratch register
inline constexpr std::uint8_t VQ_UART_16550 = 0x40; // FIFO unusable
inline constexpr std::uint8_t VQ_UART_16550A = 0x80;

// ---- hardware flow modes: the argument of vq_sethwflow, bits added together ----
inline constexpr std::uint8_t VQ_HWFLOW_DSR = 0x01; // transmit only while DSR is on
inline constexpr std::uint8_t VQ_HWFLOW_CTS = 0x02; // transmit only while CTS is on
inline constexpr std::uint8_t VQ_HWFLOW_DTR = 0x04; // hold the remote by dropping DTR
inline constexpr std::uint8_t VQ_HWFLOW_RTS = 0x08; // hold the remote by dropping RTS
inline constexpr std::uint8_t VQ_HWFLOW_RTSCTS = VQ_HWFLOW_CTS | VQ_HWFLOW_RTS;

// ---- the modem status byte of vq_mstat (the UART's modem status register) ----
inline constexpr std::uint8_t VQ_MS_DCTS = 0x01;    // CTS changed
inline constexpr std::uint8_t VQ_MS_DDSR = 0x02;    // DSR changed
inline constexpr std::uint8_t VQ_MS_TERI = 0x04;    // the ring indicator ended
inline constexpr std::uint8_t VQ_MS_DDCD = 0x08;    // DCD changed
inline constexpr std::uint8_t VQ_MS_CHANGES = 0x0F; // the four change bits, each reported once
inline constexpr std::uint8_t VQ_MS_CTS = 0x10;
inline constexpr std::uint8_t VQ_MS_DSR = 0x20;
inline constexpr std::uint8_t VQ_MS_RI = 0x40;
inline constexpr std::uint8_t VQ_MS_DCD = 0x80;

// ---- the port control block ----
struct PORTBLK {
    interrupt_handler oldvect;
    std::uint16_t picsaved;
    std::uint16_t base;
    std::uint8_t vector;
    std::uint16_t irqmask;
    std::uint8_t uart;
    std::uint8_t msr;
    std::uint8_t mcr;
    std::uint8_t lsrerr;
    std::uint8_t brk;
    std::uint8_t txstate;
    std::uint8_t* rxbuf;
    std::uint8_t* rxend;
    std::uint16_t rxsize;
    std::int16_t rxcnt;
    std::uint16_t rxhigh;
    std::uint16_t rxlow;
    std::uint8_t* rxhead;
    std::uint8_t* rxtail;
    std::uint8_t* stbuf;
    std::uint8_t* stend;
    std::uint8_t* sthead;
    std::uint8_t* sttail;
    std::uint8_t xonxoff;
    std::uint8_t xoffch;
    std::uint8_t xonch;
    std::uint8_t gotxoff;
    std::uint8_t sentxoff;
    std::uint8_t hwflow;
    std::uint8_t hwdrop;
    std::uint8_t hwmsrval;
    std::uint8_t hwmsrmask;
    std::uint8_t hwstopped;
    std::uint8_t* txbuf;
    std::uint8_t* txend;
    std::uint16_t txsize;
    std::int16_t txcnt;
    std::uint8_t* txhead;
    std::uint8_t* txtail;
    std::uint16_t lastch;
    std::uint16_t isrsp, isrss;
    std::uint8_t* isrstack;
};

struct PORTINT {
    std::uint16_t base;
    std::uint8_t mask;
    std::uint8_t vector;
};

extern PORTBLK* ports[16];
extern std::array<PORTINT, 8> portint;

// ---- opening, set-up and closing ----
int vq_open(int port, std::int32_t baud, std::uint8_t parity, std::uint8_t databits,
            std::uint8_t stopbits, std::uint16_t rxsize, std::uint16_t txsize, int modemctl);
int vq_setup(int port, std::int32_t baud, std::uint8_t parity, std::uint8_t databits,
             std::uint8_t stopbits);
// The rate an open port really runs at when vq_setup is given `baud`: the UART's clock (the
// rate at divisor 1) over the whole-number divisor vq_setup programs. -1 with error 100 for a
// rate vq_setup refuses (0, negative, or above the clock).
std::int32_t vq_baudrate(int port, std::int32_t baud);
int vq_close(int port, int hangup);
void _vq_closeall();
int vq_portchg(int port, std::uint16_t base, std::uint8_t mask, std::uint16_t vector);
int vq_fifo_on(int port);
int vq_fifo_off(int port);
int vq_get_type(int port);

// ---- interrupt kernel ----
void _comm_int1();
void _comm_int2();
void _comm_int3();
void _comm_int4();
void commtx(PORTBLK* p);
void sendbyte(PORTBLK* p, std::uint8_t byte);
void sender(PORTBLK* p, std::uint8_t byte);
void _chn_int(interrupt_handler previous);

// ---- character I/O, counts, modem status, timers ----
int vq_get(int port);
int vq_getstat(int port, std::uint8_t* byte, std::uint8_t* status);
int vq_peek(int port);
int vq_put(int port, std::uint8_t byte);
int vq_gets(int port, std::uint8_t* buffer, std::int16_t count);
int vq_puts(int port, const std::uint8_t* buffer, std::int16_t count);
int vq_getw(int port);
int vq_wait(int port, std::int16_t seconds, std::uint8_t mask);
void vq_purge(int port);
int vq_icnt(int port);
int vq_ocnt(int port);
std::uint8_t vq_mstat(int port);

struct TIMER {
    std::int32_t start;
    std::int32_t end;
};
void _caltimer();
// 0, or -1 with _vq_error 100 for a null record; success leaves _vq_error as it was.
int newtimer(TIMER* timer, std::int32_t ticks);
int newtimer_s(TIMER* timer, std::int16_t seconds);
int check_timer(TIMER timer);

// ---- flow control, break, flushing ----
int vq_xoff(int port, int on);
int vq_gotxoff(int port);
int vq_putxoff(int port);
int vq_setxon(int port, std::uint8_t ch);
int vq_setxoff(int port, std::uint8_t ch);
int vq_sethwflow(int port, std::uint8_t mode); // flow-control configuration only
int vq_clearhwflow(int port);                  // flow-control configuration only
int vq_puthwstop(int port);
int vq_gothwstop(int port);
int vq_sbrk(int port);
int vq_gotbrk(int port);
int vq_tflush(int port);
int vq_rflush(int port);
int vq_flshtrue(int port, std::uint8_t ch);
int vq_nflush(int port, std::int16_t count);

// Test support: forget the per-run state (check_machine flag, exit-hook flag, port table).
void _vq_reset_for_tests();
