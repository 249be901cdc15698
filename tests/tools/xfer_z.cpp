// xfer_z.cpp - the ZMODEM commands of vqxfer:
//
//     vqxfer zsend FILES...   send a batch with vqzm_send
//     vqxfer zrecv [DIR]      receive a batch into DIR (default: the current directory)
//
// The pause length comes from VQ_ZPAUSE (whole seconds, default 1), as in the utilities. With
// VQXFER_DCD set the transfer watches DCD, so a line that goes dead ends it at once.
// Exit status 0 when the batch ended with the ZFIN exchange and no file failed.
#include "xfer_registry.h"

#include "vqzmodem.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void read_settings(PROTO* p) {
    if (std::getenv("VQXFER_DCD") != nullptr) p->sigtowatch = 0x80;
    vqz_read_pause_setting();
}

int zsend(PROTO* p, int argc, char** argv) {
    static char empty[] = "";
    std::vector<char*> files(argv + 1, argv + argc);
    files.push_back(empty);
    read_settings(p);
    vqp_setproto(p, VQP_ZMODEM, 1);
    vqzm_send(p, xfer_opts.baud, files.data());
    bool failed = xfer_count(ZMSG_NOOPEN) != 0 || xfer_count(ZMSG_DISKERR) != 0;
    return zbatchok != 0 && !failed ? 0 : 1;
}

int zrecv(PROTO* p, int argc, char** argv) {
    if (argc > 2) return 2;
    std::string dir = argc == 2 ? argv[1] : "";
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    read_settings(p);
    vqp_setproto(p, VQP_ZMODEM, 1);
    vqzm_recv(p, xfer_opts.baud, dir.c_str());
    bool failed = xfer_count(ZMSG_OPENERR) != 0 || xfer_count(ZMSG_CREATERR) != 0 ||
                  xfer_count(ZMSG_DISKERR) != 0;
    return zbatchok != 0 && !failed ? 0 : 1;
}

} // namespace

XFER_COMMAND(zsend, zsend);
XFER_COMMAND(zrecv, zrecv);
