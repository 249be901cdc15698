// dos.cpp - DOS file services, time stamps, directory search and free space on the host.
//
// A handle is the host descriptor. Paths in DOS form are mapped to host paths ('\' becomes '/');
// a drive letter is refused, since the host has no drives to map it to. Files are opened in
// binary mode (the host never translates bytes) and close on exec, so that programs started for
// exec: lines do not inherit them. Every service is a poll point.

#include "dos.h"

#include "machine.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

inline constexpr std::uint8_t FA_RDONLY = 0x01;
inline constexpr std::uint8_t FA_ARCH = 0x20;

// The range a DOS date word can hold.
inline constexpr int DOS_FIRST_YEAR = 1980;
inline constexpr int DOS_LAST_YEAR = 1980 + 127;

// New files get read and write permission for everyone the umask allows: the DOS normal attribute.
inline constexpr mode_t NORMAL_FILE_MODE = 0666;

void poll_point() {
    if (auto* machine = pc::Machine::current_or_null()) machine->poll_point();
}

// DOS path to host path. Fails (EINVAL) on a null or empty path and on a drive letter.
bool host_path(const char* path, std::string& out) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        errno = EINVAL;
        return false;
    }
    out = path;
    for (char& c : out)
        if (c == '\\') c = '/';
    return true;
}

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int host_access(int mode) {
    return (mode & 3) == DOS_RDWR ? O_RDWR : (mode & 3) == 1 ? O_WRONLY : O_RDONLY;
}

enum class Links : std::uint8_t { follow, refuse };

// Closes a descriptor that could not be kept and fails with the errno of why.
int close_failed(int fd) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// Fails with EISDIR for a directory and ENXIO for anything else that is not a regular file.
bool refuse_special(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return false;
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return true;
}

// The one way a file is opened or created: only a regular file is ever kept. A FIFO, device,
// socket or directory of that name is refused before it is opened where it can be seen first
// (opening a FIFO waits for its other end, opening a serial device raises its lines); the open
// itself does not block and does not make a terminal the controlling one, and the descriptor
// is checked again, since the name may have changed in between. With Links::refuse a final
// symlink is not followed (ELOOP). O_TRUNC is applied to the regular file only.
int open_regular(const char* path, int flags, Links links, mode_t mode = 0) {
    std::string host;
    if (!host_path(path, host)) return -1;
    const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
    struct stat st {};
    const int seen =
        links == Links::refuse ? ::lstat(host.c_str(), &st) : ::stat(host.c_str(), &st);
    if (seen == 0 && !S_ISLNK(st.st_mode) && refuse_special(st)) return -1;
    const int truncate = flags & O_TRUNC;
    const int fd = open_retrying(host, (flags & ~O_TRUNC) | nofollow | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || refuse_special(st)) return close_failed(fd);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (truncate != 0 && ::ftruncate(fd, 0) != 0) return close_failed(fd);
    return fd;
}

// Host modification time to DOS words, in local time. Times outside 1980..2107 are clamped to
// the nearest stamp a DOS date can hold.
void to_dos_stamp(std::time_t t, std::uint16_t& time_word, std::uint16_t& date_word) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < DOS_FIRST_YEAR) {
        time_word = 0;
        date_word = static_cast<std::uint16_t>((1 << 5) | 1); // 1980-01-01 00:00:00
        return;
    }
    if (tm.tm_year + 1900 > DOS_LAST_YEAR) {
        time_word = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        date_word = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        return;
    }
    time_word = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date_word = static_cast<std::uint16_t>(((tm.tm_year + 1900 - DOS_FIRST_YEAR) << 9) |
                                           ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

std::time_t from_dos_stamp(std::uint16_t time_word, std::uint16_t date_word) {
    std::tm tm{};
    tm.tm_sec = (time_word & 0x1F) * 2;
    tm.tm_min = (time_word >> 5) & 0x3F;
    tm.tm_hour = time_word >> 11;
    tm.tm_mday = date_word & 0x1F;
    tm.tm_mon = ((date_word >> 5) & 0x0F) - 1;
    tm.tm_year = (date_word >> 9) + DOS_FIRST_YEAR - 1900;
    tm.tm_isdst = -1; // let the zone rules decide, as the stamp is local time
    return std::mktime(&tm);
}

// ---- directory search ----

char fold(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// '*' matches any run of characters, '?' exactly one, letters without regard to case.
bool wild_match(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern != '\0' && fold(*pattern) == fold(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// As on DOS, "NAME.*" also matches a name without an extension, so "*.*" matches every file.
bool dos_match(const std::string& pattern, const char* name) {
    if (wild_match(pattern.c_str(), name)) return true;
    const std::size_t n = pattern.size();
    if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*' &&
        std::strchr(name, '.') == nullptr)
        return wild_match(pattern.substr(0, n - 2).c_str(), name);
    return false;
}

struct search_state {
    DIR* dir = nullptr;
    std::string pattern;
};

void release(ffblk* block) {
    auto* state = static_cast<search_state*>(block->ff_reserved);
    if (state == nullptr) return;
    if (state->dir != nullptr) ::closedir(state->dir);
    delete state;
    block->ff_reserved = nullptr;
}

// Next regular, non-hidden file matching the pattern, in the directory's own order.
int search_next(ffblk* block) {
    auto* state = static_cast<search_state*>(block->ff_reserved);
    if (state == nullptr) return -1;
    const int dirfd = ::dirfd(state->dir);
    errno = 0;
    while (const dirent* entry = ::readdir(state->dir)) {
        if (entry->d_name[0] == '.') continue; // dot-files are the host's hidden files
        if (!dos_match(state->pattern, entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(dirfd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::size_t length = ::strnlen(entry->d_name, sizeof block->ff_name - 1);
        std::memcpy(block->ff_name, entry->d_name, length);
        block->ff_name[length] = '\0';
        // A size the 32-bit field cannot hold is reported as -1 rather than wrongly, and the
        // file is still listed, so that a program can say why it leaves it out.
        block->ff_fsize = st.st_size > INT32_MAX ? -1 : static_cast<std::int32_t>(st.st_size);
        to_dos_stamp(st.st_mtime, block->ff_ftime, block->ff_fdate);
        block->ff_attrib = FA_ARCH;
        if ((st.st_mode & S_IWUSR) == 0) block->ff_attrib |= FA_RDONLY;
        return 0;
    }
    release(block);
    errno = ENOENT;
    return -1;
}

} // namespace

int dos_open(const char* path, int mode) {
    poll_point();
    return open_regular(path, host_access(mode), Links::follow);
}

int dos_creat(const char* path) {
    poll_point();
    return open_regular(path, O_RDWR | O_CREAT | O_TRUNC, Links::follow, NORMAL_FILE_MODE);
}

int dos_creat_new(const char* path) {
    poll_point();
    return open_regular(path, O_RDWR | O_CREAT | O_TRUNC, Links::refuse, NORMAL_FILE_MODE);
}

int dos_open_nofollow(const char* path, int mode) {
    poll_point();
    return open_regular(path, host_access(mode), Links::refuse);
}

int dos_read(int handle, void* buffer, unsigned count) {
    poll_point();
    if (count > INT_MAX) count = INT_MAX;
    auto* p = static_cast<char*>(buffer);
    unsigned done = 0;
    while (done < count) {
        const ssize_t n = ::read(handle, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<int>(done) : -1;
        if (n == 0) break;
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(done);
}

int dos_write(int handle, const void* buffer, unsigned count) {
    poll_point();
    if (count > INT_MAX) count = INT_MAX;
    const auto* p = static_cast<const char*>(buffer);
    unsigned done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<int>(done) : -1;
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(done);
}

std::int32_t dos_lseek(int handle, std::int32_t offset, int whence) {
    poll_point();
    int host_whence;
    switch (whence) {
    case DOS_SEEK_SET:
        host_whence = SEEK_SET;
        break;
    case DOS_SEEK_CUR:
        host_whence = SEEK_CUR;
        break;
    case DOS_SEEK_END:
        host_whence = SEEK_END;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    const off_t pos = ::lseek(handle, offset, host_whence);
    if (pos < 0 || pos > INT32_MAX) return -1;
    return static_cast<std::int32_t>(pos);
}

std::int32_t dos_filelength(int handle) {
    poll_point();
    struct stat st {};
    if (::fstat(handle, &st) != 0) return -1;
    if (st.st_size > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<std::int32_t>(st.st_size);
}

int dos_eof(int handle) {
    poll_point();
    struct stat st {};
    const off_t pos = ::lseek(handle, 0, SEEK_CUR);
    if (pos < 0 || ::fstat(handle, &st) != 0) return -1;
    return pos >= st.st_size ? 1 : 0;
}

int dos_chsize(int handle, std::int32_t length) {
    poll_point();
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    int rc;
    do rc = ::ftruncate(handle, length);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int dos_close(int handle) {
    poll_point();
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return ::close(handle) == 0 || errno == EINTR ? 0 : -1;
}

int dos_getftime(int handle, std::uint16_t* time, std::uint16_t* date) {
    poll_point();
    struct stat st {};
    if (time == nullptr || date == nullptr || ::fstat(handle, &st) != 0) return -1;
    to_dos_stamp(st.st_mtime, *time, *date);
    return 0;
}

int dos_setftime(int handle, std::uint16_t time, std::uint16_t date) {
    poll_point();
    const std::time_t t = from_dos_stamp(time, date);
    if (t == static_cast<std::time_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    timespec times[2]{};
    times[0].tv_nsec = UTIME_OMIT; // DOS keeps one time: leave the access time alone
    times[1].tv_sec = t;
    return ::futimens(handle, times) == 0 ? 0 : -1;
}

int dos_fileid(int handle, dos_fileid_t* id) {
    poll_point();
    struct stat st {};
    if (id == nullptr || ::fstat(handle, &st) != 0) return -1;
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->node = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

void dos_unixtodos(std::int64_t seconds, std::uint16_t* time, std::uint16_t* date) {
    poll_point();
    if (time == nullptr || date == nullptr) return;
    to_dos_stamp(static_cast<std::time_t>(seconds), *time, *date);
}

std::int64_t dos_dostounix(std::uint16_t time, std::uint16_t date) {
    poll_point();
    return from_dos_stamp(time, date);
}

int dos_zresume() {
    return pc::Machine::current().config().zmodem_resume ? 1 : 0;
}

unsigned dos_zpause() {
    return pc::Machine::current().config().zmodem_pause_seconds;
}

int dos_findfirst(const char* pattern, ffblk* block) {
    poll_point();
    if (block == nullptr) return -1;
    block->ff_reserved = nullptr;
    std::string host;
    if (!host_path(pattern, host)) return -1;
    const std::size_t slash = host.rfind('/');
    std::string directory = slash == std::string::npos ? "." : host.substr(0, slash + 1);
    auto* state = new search_state;
    state->pattern = slash == std::string::npos ? host : host.substr(slash + 1);
    if (state->pattern.empty() || (state->dir = ::opendir(directory.c_str())) == nullptr) {
        delete state;
        errno = ENOENT;
        return -1;
    }
    block->ff_reserved = state;
    return search_next(block);
}

int dos_findnext(ffblk* block) {
    poll_point();
    if (block == nullptr) return -1;
    return search_next(block);
}

void dos_findclose(ffblk* block) {
    if (block != nullptr) release(block);
}

void dos_getdfree(dfree* free_space) {
    poll_point();
    if (free_space == nullptr) return;
    struct statvfs vfs {};
    if (::statvfs(".", &vfs) != 0) {
        // What DOS reports for an invalid drive.
        *free_space = dfree{0, 0, 0, 0xFFFF};
        return;
    }
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    const std::uint64_t avail_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    const std::uint64_t total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
    // 512-byte sectors; the smallest cluster (up to 128 sectors) whose count of free clusters
    // fits the 16-bit field. At the largest cluster, 0xFFFF clusters * 64 KiB still fits in the
    // 32 bits that callers multiply the three fields into.
    constexpr std::uint64_t SECTOR = 512;
    std::uint64_t sectors_per_cluster = 1;
    while (sectors_per_cluster < 128 && avail_bytes / (SECTOR * sectors_per_cluster) > 0xFFFF)
        sectors_per_cluster *= 2;
    const std::uint64_t cluster = SECTOR * sectors_per_cluster;
    const auto clamp16 = [](std::uint64_t v) {
        return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v);
    };
    free_space->df_avail = clamp16(avail_bytes / cluster);
    free_space->df_total = clamp16(total_bytes / cluster);
    free_space->df_bsec = static_cast<std::uint16_t>(SECTOR);
    free_space->df_sclus = static_cast<std::uint16_t>(sectors_per_cluster);
}
