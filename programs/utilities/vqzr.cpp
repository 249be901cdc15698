// vqzr.cpp - receives a ZMODEM batch over a serial port into the current directory.
//
//     vqzr [-b rate] [-p 1|2|3|4] [-f h|s|n] [-h]
//
// Exit status: 0 when every file offered arrived or was skipped as identical, 1 when a file was
// refused or failed or the batch was cancelled (the status lines say which), 2 after the usage
// text, 4 when the port or the protocol block cannot be had.
#include "getopt.h"
#include "vqzutil.h"

#include "vqcomm.h"
#include "vqproto.h"
#include "vqzmodem.h"

#include <cstdio>

namespace {

const char* const optlist = "b:B:p:P:f:F:hH";
const char* const usage_line = "\tvqzr [-b rate] [-p 1|2|3|4] [-f h|s|n]";

std::uint16_t port = 1;
std::int32_t baudrate = 2400;
char flow = 'n';
bool refused = false; // a file offered was not stored

void vqz_status(std::int16_t mcode, std::int32_t intval, void* ptr) {
    if (mcode == ZMSG_OPENERR || mcode == ZMSG_CREATERR) refused = true;
    vqz_print(mcode, intval, ptr, ZMSG_RECEIVED, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    optind = 0;
    opterr = 1;
    std::fputs("\nVQZR ZMODEM receiver\n", stdout);
    std::fflush(stdout);
    vqz_read_pause_setting();
    for (int letter; (letter = getopt(argc, argv, optlist)) != -1;)
        vqz_option(letter, port, baudrate, flow, usage_line);

    std::printf("VQZR active on COM%d, line speed = %ld\n", port, static_cast<long>(baudrate));
    std::fflush(stdout);
    PROTO* p = vqz_start(port, baudrate, flow, vqz_status);
    vqzm_recv(p, baudrate, ".\\");
    const bool delivered = zbatchok != 0 && !refused;
    dos_exit(vqz_exit_status(delivered, vqz_finish(port, p)));
}
