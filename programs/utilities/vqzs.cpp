// vqzs.cpp - sends files, named or matched by DOS wildcard patterns, with ZMODEM.
//
//     vqzs file-name-or-pattern ... [-b rate] [-p 1|2|3|4] [-f h|s|n] [-h]
//
// The names come first, the options after them. At most 32 files are sent, looked up in the
// current directory. Exit status: 0 after a run (whatever the transfer's outcome, which the
// status lines show), 2 after the usage text, 4 when the port or the protocol block cannot be
// had.
#include "getopt.h"
#include "vqzutil.h"

#include "dos.h"
#include "vqcomm.h"
#include "vqproto.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const optlist = "b:B:p:P:f:F:hH";
const char* const usage_line = "\tvqzs [-b rate] [-p 1|2|3|4] [-f h|s|n]";
constexpr int MAX_FILES = 32;
constexpr std::size_t MAX_NAME = 80;

std::uint16_t port = 1;
std::int32_t baudrate = 2400;
char flow = 'n';
char* filelist[MAX_FILES + 1];

void vqz_status(std::int16_t mcode, std::int32_t intval, void* ptr) {
    vqz_print(mcode, intval, ptr, 22, filelist);
}

char* copy_name(const char* name) {
    const std::size_t n = std::strlen(name);
    auto* copy = static_cast<char*>(dos_malloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, name, n + 1);
    return copy;
}

void free_names(int count) {
    for (int i = 0; i < count; ++i) dos_free(filelist[i]);
}

// Fills filelist from the leading file-name arguments; returns the index of the first argument
// after them, or 0 when no file was found (or memory ran out).
int getfnames(int argc, char** argv) {
    int count = 0;
    int narg = 1;
    for (int i = 1; i < argc && argv[i][0] != '\0' && argv[i][0] != '-'; ++i, ++narg) {
        // A name longer than a DOS path can be is refused (matches nothing) rather than cut
        // to a different name.
        if (std::strlen(argv[i]) > MAX_NAME) continue;
        char fname[MAX_NAME + 1];
        std::strcpy(fname, argv[i]);
        if (count >= MAX_FILES) continue;
        ffblk found;
        if (dos_findfirst(fname, &found) != 0) continue;
        do {
            char* copy = copy_name(found.ff_name);
            if (copy == nullptr) {
                dos_findclose(&found);
                free_names(count);
                return 0;
            }
            filelist[count++] = copy;
            if (count >= MAX_FILES) {
                dos_findclose(&found);
                break;
            }
        } while (dos_findnext(&found) == 0);
    }
    filelist[count] = copy_name("");
    if (filelist[count] == nullptr) {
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
    const int status = vqz_finish(port, p);
    // The names and the end mark.
    int names = 0;
    while (filelist[names][0] != '\0') ++names;
    free_names(names + 1);
    dos_exit(status);
}
