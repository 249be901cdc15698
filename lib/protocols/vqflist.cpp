// vqflist.cpp - building the batch senders' file list from names and patterns.
#include "vqflist.h"

#include "dos.h"
#include "vqproto.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The longest path the host takes (PATH_MAX less the terminator); a DOS program's 80 would
// leave out files whose names alone are longer.
constexpr std::size_t MAX_PATH_TEXT = 4095;

struct Batch {
    char** files;
    int* count;
    std::size_t block_max;
    LEFTOUTFUNC left_out;
};

void leave_out(const Batch& b, const char* path, int reason) {
    if (b.left_out != nullptr) b.left_out(path, reason);
}

const char* last_component(const char* path) {
    const char* name = path;
    for (const char* s = path; *s != '\0'; ++s)
        if (*s == '/' || *s == '\\') name = s + 1;
    return name;
}

char* copy_text(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(dos_malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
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

// Why the open file at `path` cannot be sent, or 0 when it can.
int unsendable(const Batch& b, int fd, const char* path) {
    if (dos_filelength(fd) < 0) return EOVERFLOW;
    if (std::strlen(last_component(path)) > VQ_NAME_MAX) return ENAMETOOLONG;
    std::uint8_t header[VQ_INFOBLOCK_MAX];
    const std::int16_t length = vq_build_yzheader(fd, path, header);
    if (length < 0 || static_cast<std::size_t>(length) > b.block_max) return VQ_LEFTOUT_BLOCK0;
    return 0;
}

// Adds the file at `path` once, when it can be sent. False when memory ran out.
bool add_file(const Batch& b, const char* path) {
    const char* name = last_component(path);
    for (int i = 0; i < *b.count; ++i) {
        if (std::strcmp(last_component(b.files[i]), name) != 0) continue;
        // Matched again (by two patterns, or two paths of one file): listed once.
        if (std::strcmp(b.files[i], path) != 0 && !same_file(b.files[i], path))
            leave_out(b, path, EEXIST);
        return true;
    }
    const int fd = dos_open(path, DOS_RDONLY);
    if (fd < 0) {
        leave_out(b, path, errno);
        return true;
    }
    int reason = unsendable(b, fd, path);
    dos_close(fd);
    if (reason == 0 && *b.count >= VQ_FILELIST_MAX) reason = VQ_LEFTOUT_FULL;
    if (reason != 0) {
        leave_out(b, path, reason);
        return true;
    }
    char* copy = copy_text(path);
    if (copy == nullptr) return false;
    b.files[(*b.count)++] = copy;
    return true;
}

// The matches of a pattern with DOS wildcards (or of a name in another case), each by the path
// that matched: the pattern's directory part and the name found there.
bool add_matches(const Batch& b, const char* pattern, int none) {
    const std::size_t dirlen = static_cast<std::size_t>(last_component(pattern) - pattern);
    ffblk found;
    if (dos_findfirst(pattern, &found) != 0) {
        leave_out(b, pattern, none);
        return true;
    }
    do {
        char path[MAX_PATH_TEXT + sizeof found.ff_name + 1];
        std::memcpy(path, pattern, dirlen);
        std::strcpy(path + dirlen, found.ff_name);
        if (!add_file(b, path)) {
            dos_findclose(&found);
            return false;
        }
    } while (dos_findnext(&found) == 0);
    return true;
}

} // namespace

bool vq_filelist_add(char** files, int* count, const char* arg, std::size_t block_max,
                     LEFTOUTFUNC left_out) {
    const Batch b{files, count, block_max, left_out};
    if (std::strlen(arg) > MAX_PATH_TEXT) {
        leave_out(b, arg, ENAMETOOLONG);
        return true;
    }
    if (std::strpbrk(arg, "*?") != nullptr) return add_matches(b, arg, VQ_LEFTOUT_NOMATCH);
    const int fd = dos_open(arg, DOS_RDONLY);
    if (fd >= 0) dos_close(fd);
    return fd >= 0 || errno != ENOENT ? add_file(b, arg) : add_matches(b, arg, ENOENT);
}

bool vq_filelist_end(char** files, int count) {
    files[count] = copy_text("");
    return files[count] != nullptr;
}

const char* vq_reason_text(int reason) {
    switch (reason) {
    case VQ_LEFTOUT_NOMATCH:
        return "no file matches";
    case VQ_LEFTOUT_FULL:
        return "more than 32 files";
    case VQ_LEFTOUT_BLOCK0:
        return "name too long for YMODEM's block 0";
    case EINVAL:
        return "not a usable file name";
    case ENAMETOOLONG:
        return "name too long to keep";
    case EEXIST:
        return "another file of this batch has that name";
    case ENXIO:
        return "not a regular file";
    case EISDIR:
        return "a directory";
    case ELOOP:
        return "a symbolic link";
    case EOVERFLOW:
        return "2 GiB or larger";
    case 0:
        return "refused";
    default:
        return std::strerror(reason);
    }
}
