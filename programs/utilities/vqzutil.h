// vqzutil.h - what vqzr and vqzs share besides the option parser: the key poll that lets ESC
// stop a transfer, the printing of the ZMODEM status codes and the failure exit.
#pragma once

#include "dos.h"
#include "getopt.h"
#include "vqproto.h"

#include <cctype>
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
    return key == 27 ? 1 : 0;
}

// A name that came from the line, fit for the terminal: control characters (C0, DEL and the
// C1 range, which some terminals obey as escape sequences) are left out.
inline void vqz_printable(const char* name, char* out, std::size_t size) {
    std::size_t n = 0;
    for (const char* s = name; *s != '\0' && n + 1 < size; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
        out[n++] = *s;
    }
    out[n] = '\0';
}

// Prints one status code. `last_code` is 22 for the sender and 20 for the receiver (which has
// no texts for 21 and 22); `files` is the sender's list for code 21.
inline void vqz_print(std::int16_t mcode, std::int32_t intval, void* ptr, std::int16_t last_code,
                      char* const* files) {
    const ZMSGTEXT* m = mcode <= last_code ? zmsg_text(mcode) : nullptr;
    if (m == nullptr) {
        std::printf("Unknown Message Code: %d\n", mcode);
    } else if (mcode == 18) {
        char name[sizeof(FILEINFO::name)] = "";
        if (ptr != nullptr)
            vqz_printable(static_cast<const FILEINFO*>(ptr)->name, name, sizeof name);
        std::printf(m->text, name);
    } else if (mcode == 21) {
        std::printf(m->text, files != nullptr ? files[intval] : "");
    } else {
        std::printf(m->text, static_cast<long>(intval));
    }
    if (m != nullptr) std::fputs(m->end, stdout);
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
    if (flow == 'h') vq_sethwflow(port, 0x0A);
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
