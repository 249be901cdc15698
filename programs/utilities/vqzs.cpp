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
#include "vqproto.h"
#include "vqzmodem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* const optlist = "b:B:p:P:f:F:hH";
const char* const usage_line = "\tvqzs [-b rate] [-p 1|2|3|4] [-f h|s|n]";
constexpr int MAX_FILES = 32;
// The longest path the host takes (PATH_MAX less the terminator); a DOS program's 80 would leave
// out files whose names alone are longer.
constexpr std::size_t MAX_NAME = 4095;

std::uint16_t port = 1;
std::int32_t baudrate = 2400;
char flow = 'n';
char* filelist[MAX_FILES + 1];
int count = 0;
// Files named on the command line that are not sent, and files the transfer did not deliver.
bool left_out = false;
bool failed = false;

// The file in progress (code 21), and whether its data went out (code 22): a file offered that
// sends no data at all has been skipped by the receiver (it has that file, or will not take it).
int offered = -1;
bool data_sent = false;

void note_skip() {
    if (offered >= 0 && !data_sent) {
        vqz_left_out("Skipped by the receiver", filelist[offered], "it has the file or refused it");
        offered = -1;
    }
}

void vqz_status(std::int16_t mcode, std::int32_t intval, void* ptr) {
    if (mcode == 19) failed = true;
    if (mcode == 21) {
        note_skip();
        offered = static_cast<int>(intval);
        data_sent = false;
    }
    if (mcode == 22) data_sent = true;
    vqz_print(mcode, intval, ptr, 22, filelist);
}

char* copy_name(const char* name) {
    const std::size_t n = std::strlen(name);
    auto* copy = static_cast<char*>(dos_malloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, name, n + 1);
    return copy;
}

void free_names(int names) {
    for (int i = 0; i < names; ++i) dos_free(filelist[i]);
}

const char* last_component(const char* path) {
    const char* name = path;
    for (const char* s = path; *s != '\0'; ++s)
        if (*s == '/' || *s == '\\') name = s + 1;
    return name;
}

void leave_out(const char* path, const char* reason) {
    vqz_left_out("Not sent", path, reason);
    left_out = true;
}

// True when the two paths name one file (./a.dat and a.dat, say).
bool same_file(const char* a, const char* b) {
    dos_fileid_t ids[2]{};
    bool ok = true;
    const char* paths[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        const int fd = dos_open(paths[i], DOS_RDONLY);
        ok = ok && fd >= 0 && dos_fileid(fd, &ids[i]) == 0;
        if (fd >= 0) dos_close(fd);
    }
    return ok && ids[0] == ids[1];
}

// Adds the file at `path` to the list, once, when it can be sent: a regular file below 2 GiB
// whose name no other file of the batch has (the receiver would put both into one file).
// False when memory ran out.
bool add_file(const char* path) {
    const char* name = last_component(path);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(last_component(filelist[i]), name) != 0) continue;
        // Matched again (by two patterns, or two paths of one file): sent once.
        if (std::strcmp(filelist[i], path) == 0 || same_file(filelist[i], path)) return true;
        leave_out(path, vqz_reason(EEXIST));
        return true;
    }
    const int fd = dos_open(path, DOS_RDONLY);
    if (fd < 0) {
        leave_out(path, vqz_reason(errno));
        return true;
    }
    const bool big = dos_filelength(fd) < 0;
    dos_close(fd);
    if (big) {
        leave_out(path, vqz_reason(EOVERFLOW));
        return true;
    }
    if (std::strlen(name) > VQ_NAME_MAX) {
        leave_out(path, vqz_reason(ENAMETOOLONG));
        return true;
    }
    if (count >= MAX_FILES) {
        leave_out(path, "more than 32 files");
        return true;
    }
    char* copy = copy_name(path);
    if (copy == nullptr) return false;
    filelist[count++] = copy;
    return true;
}

// The matches of a pattern with DOS wildcards (or of a name in another case), each opened by
// the path that matched: the pattern's directory part and the name found there.
bool add_matches(const char* pattern, const char* none) {
    const std::size_t dirlen = static_cast<std::size_t>(last_component(pattern) - pattern);
    ffblk found;
    if (dos_findfirst(pattern, &found) != 0) {
        leave_out(pattern, none);
        return true;
    }
    do {
        char path[MAX_NAME + sizeof found.ff_name + 1];
        std::memcpy(path, pattern, dirlen);
        std::strcpy(path + dirlen, found.ff_name);
        if (!add_file(path)) {
            dos_findclose(&found);
            return false;
        }
    } while (dos_findnext(&found) == 0);
    return true;
}

// Fills filelist from the leading file-name arguments; returns the index of the first argument
// after them, or 0 when no file was found (or memory ran out). A name without wildcards is the
// file of that name; only when there is none is it looked up without regard to case.
int getfnames(int argc, char** argv) {
    int narg = 1;
    for (int i = 1; i < argc && argv[i][0] != '\0' && argv[i][0] != '-'; ++i, ++narg) {
        const char* arg = argv[i];
        bool ok = true;
        if (std::strlen(arg) > MAX_NAME) {
            leave_out(arg, vqz_reason(ENAMETOOLONG));
        } else if (std::strpbrk(arg, "*?") != nullptr) {
            ok = add_matches(arg, "no file matches");
        } else {
            const int fd = dos_open(arg, DOS_RDONLY);
            if (fd >= 0) dos_close(fd);
            ok = fd >= 0 || errno != ENOENT ? add_file(arg) : add_matches(arg, vqz_reason(ENOENT));
        }
        if (!ok) {
            free_names(count);
            return 0;
        }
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
    if (zbatchok != 0) note_skip();
    const bool delivered = zbatchok != 0 && !failed && !left_out;
    const int closed = vqz_finish(port, p);
    free_names(count + 1); // the names and the end mark
    dos_exit(vqz_exit_status(delivered, closed));
}
