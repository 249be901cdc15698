// xfer_registry.h - the command table of the test program vqxfer.
//
// Each command is a function run with the port open, a fresh PROTO (vqp_alloc) and the status
// callback installed; it runs one library entry point and returns the exit status (0 when the
// transfer reported success). Other source files of tests/tools register their own commands:
//
//     static int zsend(PROTO* p, int argc, char** argv) { ...; return ok ? 0 : 1; }
//     XFER_COMMAND(zsend, zsend);
//
// argv[0] is the command name, argv[1..argc-1] its arguments.
#pragma once

#include "vqproto.h"

#include <cstdint>
#include <vector>

struct xfer_options {
    int port = 1;
    std::int32_t baud = 115200;
    char flow = 'n';        // 'h' hardware (RTS/CTS), 's' XON/XOFF, 'n' none
    bool checksum = false;  // -k: XMODEM receivers ask for checksum blocks (NAK)
    bool watch_dcd = false; // -d: the waits end when DCD drops (PROTO sigtowatch 0x80)
};
extern xfer_options xfer_opts;

// Every status code the transfer reported, in order (also printed as "status %d %ld").
struct xfer_status {
    std::int16_t code;
    std::int32_t value;
};
const std::vector<xfer_status>& xfer_statuses();
int xfer_count(std::int16_t code);

using xfer_function = int (*)(PROTO* p, int argc, char** argv);
struct xfer_command {
    const char* name;
    xfer_function function;
};
std::vector<xfer_command>& xfer_commands();

struct xfer_registrar {
    xfer_registrar(const char* name, xfer_function function) {
        xfer_commands().push_back({name, function});
    }
};
#define XFER_COMMAND(name, function)                                                               \
    static const xfer_registrar xfer_registrar_##name {                                            \
#name, function                                                                            \
    }
