// vqzutil.h - what vqzr and vqzs share besides the option parser: the key poll that lets ESC
// stop a transfer, the printing of the ZMODEM status codes and the failure exit.
#pragma once

#include "dos.h"
#include "getopt.h"
#include "vqflist.h"
#include "vqproto.h"
#include "vqzmodem.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ESC stops the transfer; any other key is read and ignored (both codes of a two-code key).
inline std::int16_t vqz_abort() {
    if (kb_hit() == 0) return 0;
    const int key = kb_getch();
    if (key == 0) {
        kb_getch();
        return 0;
    }
    return key == ESC ? 1 : 0;
}

// The length of the UTF-8 sequence at `s` (1 to 4), or 0 when the bytes there are not valid
// UTF-8 (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
inline std::size_t vqz_utf8_length(const unsigned char* s) {
    const unsigned char c = s[0];
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s[1] < low || s[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return n;
}

// A name (from the line or from the disk), fit for the terminal: valid UTF-8 is shown as it
// is; control characters (C0, DEL and C1, which some terminals obey as escape sequences, also
// when UTF-8 encodes them) and bytes that are not UTF-8 become '?'. At most `max_chars`
// characters are kept; `out` holds `size` bytes. Returns the number of characters.
inline std::size_t vqz_printable(const char* name, char* out, std::size_t size,
                                 std::size_t max_chars = SIZE_MAX) {
    std::size_t n = 0, chars = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    while (*s != '\0' && chars < max_chars) {
        std::size_t len = *s < 0x80 ? 1 : vqz_utf8_length(s);
        const bool control = len == 0 || (len == 1 && (*s < 0x20 || *s == 0x7F)) ||
                             (len == 2 && s[0] == 0xC2 && s[1] < 0xA0);
        if (len == 0) len = 1;
        if (n + (control ? 1 : len) + 1 > size) break;
        if (control)
            out[n++] = '?';
        else
            for (std::size_t i = 0; i < len; ++i) out[n++] = static_cast<char>(s[i]);
        s += len;
        ++chars;
    }
    out[n] = '\0';
    return chars;
}

// Room for a shown path: a path of PATH_MAX bytes, each shown as itself or as '?'.
inline constexpr std::size_t VQZ_SHOWN = 4096 + 1;

// Name and reason of a file left out, as one line: "WHAT: NAME (REASON)".
inline void vqz_left_out(const char* what, const char* name, const char* reason) {
    static char shown[VQZ_SHOWN];
    vqz_printable(name, shown, sizeof shown);
    std::printf("%s: %s (%s)\n", what, shown, reason);
    std::fflush(stdout);
}

// Prints one status code. `last_code` is ZMSG_SENT for the sender and ZMSG_RECEIVED for the
// receiver (which has no texts for the sender's codes 21 and 22); `files` is the sender's list
// for ZMSG_SENDFILE. A received file that is refused (ZMSG_OPENERR, ZMSG_CREATERR) gets a second
// line with its name and the reason.
inline void vqz_print(std::int16_t mcode, std::int32_t intval, void* ptr, std::int16_t last_code,
                      char* const* files) {
    const ZMSGTEXT* m = mcode <= last_code ? zmsg_text(mcode) : nullptr;
    const auto* fi = static_cast<const FILEINFO*>(ptr);
    if (m == nullptr) {
        std::printf("Unknown Message Code: %d\n", mcode);
    } else if (mcode == ZMSG_RECVFILE) {
        // The name in 16 columns, as "%16.16s" would place it, counted in characters.
        char name[16 * 4 + 1] = "";
        const std::size_t chars =
            fi != nullptr ? vqz_printable(fi->name, name, sizeof name, 16) : 0;
        const char* conversion = std::strchr(m->text, '%');
        std::printf("%.*s%*s%s", static_cast<int>(conversion - m->text), m->text,
                    static_cast<int>(16 - chars), "", name);
    } else if (mcode == ZMSG_SENDFILE) {
        static char name[VQZ_SHOWN];
        vqz_printable(files != nullptr ? files[intval] : "", name, sizeof name);
        std::printf(m->text, name);
    } else {
        std::printf(m->text, static_cast<long>(intval));
    }
    if (m != nullptr) std::fputs(m->end, stdout);
    if ((mcode == ZMSG_OPENERR || mcode == ZMSG_CREATERR) && fi != nullptr)
        vqz_left_out("Not received", fi->name, vq_reason_text(intval));
    std::fflush(stdout);
}

// "\nFailed with _vq_error = %d", exit status 4.
[[noreturn]] inline void fail(int code) {
    std::printf("\nFailed with _vq_error = %d", code);
    std::fflush(stdout);
    dos_exit(4);
}

[[noreturn]] inline void vqz_usage(const char* program_line) {
    std::printf("\nUsage:\n%s\n", program_line);
    std::fflush(stdout);
    dos_exit(2);
}

// Acts on one option letter of the shared set (-b rate, -p port, -f h|s|n, -h; either case);
// shows the usage for -h, a bad value or a letter outside the set.
inline void vqz_option(int letter, std::uint16_t& port, std::int32_t& baudrate, char& flow,
                       const char* usage_line) {
    switch (letter) {
    case 'b':
    case 'B':
        baudrate = static_cast<std::int32_t>(std::atol(optarg));
        if (baudrate < 300) vqz_usage(usage_line);
        break;
    case 'p':
    case 'P':
        port = static_cast<std::uint16_t>(std::atol(optarg));
        if (port < 1 || port > 4) vqz_usage(usage_line);
        break;
    case 'f':
    case 'F': {
        const char f = static_cast<char>(std::tolower(static_cast<unsigned char>(optarg[0])));
        if (f != 'h' && f != 's' && f != 'n') vqz_usage(usage_line);
        flow = f;
        break;
    }
    case 'h':
    case 'H':
        vqz_usage(usage_line);
    default:
        std::fputs("Invalid Option\n", stdout);
        vqz_usage(usage_line);
    }
}

// Opens the port as both programs do (8N1, 24000-byte receive ring, 128-byte transmit ring,
// DTR and RTS up), sets the flow control and the FIFO, and makes the protocol block for
// ZMODEM with the utilities' callbacks. Failures end the program through fail().
inline PROTO* vqz_start(std::uint16_t port, std::int32_t baudrate, char flow, STATFUNC status) {
    if (vq_open(port, baudrate, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 24000, 128, 1) < 0)
        fail(_vq_error);
    if (flow == 'h') vq_sethwflow(port, VQ_HWFLOW_RTSCTS);
    if (flow == 's') vq_xoff(port, 1);
    if (vq_get_type(port) == VQ_UART_16550A) {
        std::fputs("\nFifo buffer Activated\n", stdout);
        std::fflush(stdout);
        vq_fifo_on(port);
    }
    PROTO* p = vqp_alloc(port);
    if (p == nullptr) fail(_vq_error);
    vqp_setproto(p, VQP_ZMODEM, 0);
    vqp_status = status;
    vqp_abort = vqz_abort;
    return p;
}

// The exit status after a transfer: 0 when it delivered everything, 1 when a file failed or
// was left out or the batch was cancelled, 4 when the port would not close.
inline int vqz_exit_status(bool delivered, int closed) {
    if (!delivered) return 1;
    return closed == 0 ? 0 : 4;
}

// Switches the FIFO off again, closes the port with the lines dropped and then frees the
// protocol block; returns the result of the close (the program's exit status).
inline int vqz_finish(std::uint16_t port, PROTO* p) {
    if (vq_get_type(port) == VQ_UART_16550A) {
        std::fputs("\nFifo buffer Deactivated\n", stdout);
        vq_fifo_off(port);
    }
    const int result = vq_close(port, 1);
    vqp_free(p);
    std::fflush(stdout);
    return result;
}
