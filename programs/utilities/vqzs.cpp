// vqzs.cpp - sends files, named or matched by DOS wildcard patterns, with ZMODEM.
//
//     vqzs file-name-or-pattern ... [-b rate] [-p 1|2|3|4] [-f h|s|n] [-h]
//
// The names come first, the options after them. At most 32 files are sent, each opened by the
// path that named or matched it and offered under its own name. Exit status: 0 when every file
// was delivered (or skipped by the receiver), 1 when a file was left out or failed or the batch
// was cancelled, 2 after the usage text, 4 when the port or the protocol block cannot be had.
#include "getopt.h"
#include "vqzutil.h"

#include "dos.h"
#include "vqcomm.h"
#include "vqflist.h"
#include "vqproto.h"
#include "vqzmodem.h"

#include <cstdio>

namespace {

const char* const optlist = "b:B:p:P:f:F:hH";
const char* const usage_line = "\tvqzs [-b rate] [-p 1|2|3|4] [-f h|s|n]";

std::uint16_t port = 1;
std::int32_t baudrate = 2400;
char flow = 'n';
char* filelist[VQ_FILELIST_MAX + 1];
int count = 0;
// Files named on the command line that are not sent, and files the transfer did not deliver.
bool left_out = false;
bool failed = false;

// The file in progress (ZMSG_SENDFILE), and whether its data went out (ZMSG_SENT): a file
// offered that sends no data at all has been skipped by the receiver (it has that file, or will
// not take it).
int offered = -1;
bool data_sent = false;

void note_skip() {
    if (offered >= 0 && !data_sent) {
        vqz_left_out("Skipped by the receiver", filelist[offered], "it has the file or refused it");
        offered = -1;
    }
}

void vqz_status(std::int16_t mcode, std::int32_t intval, void* ptr) {
    if (mcode == ZMSG_NOOPEN) failed = true;
    if (mcode == ZMSG_SENDFILE) {
        note_skip();
        offered = static_cast<int>(intval);
        data_sent = false;
    }
    if (mcode == ZMSG_SENT) data_sent = true;
    vqz_print(mcode, intval, ptr, ZMSG_SENT, filelist);
}

void free_names(int names) {
    for (int i = 0; i < names; ++i) dos_free(filelist[i]);
}

void leave_out(const char* path, int reason) {
    vqz_left_out("Not sent", path, vq_reason_text(reason));
    left_out = true;
}

// Fills filelist from the leading file-name arguments; returns the index of the first argument
// after them, or 0 when no file was found (or memory ran out).
int getfnames(int argc, char** argv) {
    int narg = 1;
    for (int i = 1; i < argc && argv[i][0] != '\0' && argv[i][0] != '-'; ++i, ++narg) {
        if (!vq_filelist_add(filelist, &count, argv[i], VQ_INFOBLOCK_MAX, leave_out)) {
            free_names(count);
            return 0;
        }
    }
    if (!vq_filelist_end(filelist, count)) {
        free_names(count);
        return 0;
    }
    return count == 0 ? 0 : narg;
}

} // namespace

int main(int argc, char** argv) {
    optind = 0;
    opterr = 1;
    std::fputs("\nVQZS ZMODEM sender\n", stdout);
    std::fflush(stdout);
    vqz_read_pause_setting();
    const int narg = getfnames(argc, argv);
    if (narg == 0) vqz_usage(usage_line);
    // The last file name stands where the program name would.
    for (int letter; (letter = getopt(argc, argv + narg - 1, optlist)) != -1;)
        vqz_option(letter, port, baudrate, flow, usage_line);

    std::printf("VQZS active on COM%d, line speed = %ld\n", port, static_cast<long>(baudrate));
    std::fflush(stdout);
    PROTO* p = vqz_start(port, baudrate, flow, vqz_status);
    vqzm_send(p, baudrate, filelist);
    if (zbatchok != 0) note_skip();
    const bool delivered = zbatchok != 0 && !failed && !left_out;
    const int closed = vqz_finish(port, p);
    free_names(count + 1); // the names and the end mark
    dos_exit(vqz_exit_status(delivered, closed));
}
