// dos.h - DOS file, memory, program and keyboard services, mapped to the host.
//
// Handles are host descriptors (small non-negative integers; -1 reports failure). Paths in DOS
// form work: '\' and '/' both separate, ".\" is the current directory; a drive letter is refused.
// Every call here is a poll point (see pc.h).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Files -----------------------------------------------------------------------------------
inline constexpr int DOS_RDONLY = 0;
inline constexpr int DOS_RDWR = 2;
inline constexpr int DOS_SEEK_SET = 0;
inline constexpr int DOS_SEEK_CUR = 1;
inline constexpr int DOS_SEEK_END = 2;

// Every open and create keeps regular files only, and never waits: a FIFO, device or socket
// fails with ENXIO and a directory with EISDIR, without being opened where the name shows it.
int dos_open(const char* path, int mode); // existing file, binary
int dos_creat(const char* path);          // create or truncate to 0, normal attribute
// Like dos_creat and dos_open, for a name that came from the line: a final symlink is not
// followed (ELOOP).
int dos_creat_new(const char* path);
int dos_open_nofollow(const char* path, int mode);
int dos_read(int handle, void* buffer, unsigned count);        // count moved, 0 at end, -1
int dos_write(int handle, const void* buffer, unsigned count); // count moved, -1
std::int32_t dos_lseek(int handle, std::int32_t offset, int whence);
std::int32_t dos_filelength(int handle);
int dos_eof(int handle);                         // 1 at end, 0 not, -1 error
int dos_chsize(int handle, std::int32_t length); // 0 or -1
int dos_close(int handle);                       // 0 or -1
// DOS time stamp of an open file, in local time: time word (h<<11 | m<<5 | s/2), date word
// ((y-1980)<<9 | month<<5 | day).
int dos_getftime(int handle, std::uint16_t* time, std::uint16_t* date);
int dos_setftime(int handle, std::uint16_t time, std::uint16_t date);
// Identity of an open file (the host's device and inode): equal for two handles of one file,
// whatever names they were opened by.
struct dos_fileid_t {
    std::uint64_t device;
    std::uint64_t node;
    bool operator==(const dos_fileid_t&) const = default;
};
int dos_fileid(int handle, dos_fileid_t* id); // 0 or -1
// Seconds since 1970-01-01 00:00:00 UTC to a DOS time stamp and back, through the host's time
// zone (TZ), as the file time services convert. Times before 1980 or after 2107 give the first
// or last stamp a DOS date can hold. dos_dostounix gives -1 for a stamp that is no time.
void dos_unixtodos(std::int64_t seconds, std::uint16_t* time, std::uint16_t* date);
std::int64_t dos_dostounix(std::uint16_t time, std::uint16_t date);

// Directory search over normal files. The name is the host name as stored (no directory part);
// the size is -1 for a file of 2 GiB or more, which the 32-bit field cannot hold.
struct ffblk {
    char ff_name[256];
    std::int32_t ff_fsize;
    std::uint16_t ff_ftime;
    std::uint16_t ff_fdate;
    std::uint8_t ff_attrib;
    // private search state
    void* ff_reserved;
};
// A pattern's directory part may be absent; '*' and '?' match without regard to case; dot-files
// (the host's hidden files), directories and other non-regular entries are skipped; entries come
// in the directory's order. As on DOS, "NAME.*" also matches NAME without an extension (so "*.*"
// is every file). findfirst starts a new search on `block` (close an unfinished one first).
int dos_findfirst(const char* pattern, ffblk* block); // 0 found, -1 none
int dos_findnext(ffblk* block);                       // 0 found, -1 none (search state released)
void dos_findclose(ffblk* block);                     // releases a search abandoned early

struct dfree {
    std::uint16_t df_avail; // available clusters
    std::uint16_t df_total; // total clusters
    std::uint16_t df_bsec;  // bytes per sector
    std::uint16_t df_sclus; // sectors per cluster
};
void dos_getdfree(dfree* free_space); // current drive, clamped to what 16-bit fields can hold

// ---- Settings of the programs, read with the machine configuration (README) -----------------
// VQ_ZRESUME: 1 when ZMODEM senders offer crash recovery (the default), 0 when they offer every
// file to be written anew.
int dos_zresume();
// VQ_ZPAUSE: seconds of each ZMODEM pause (default 1).
unsigned dos_zpause();

// ---- Memory: the budgeted data area -----------------------------------------------------------
void* dos_malloc(std::size_t size); // null when the data area has no room
void dos_free(void* block);
std::uint32_t dos_coreleft(); // free bytes of the data area
// Tests: forgets what is allocated (blocks still held give nothing back when freed).
void dos_memory_reset();

// ---- Program ---------------------------------------------------------------------------------
using exit_function = void (*)();
// Runs at dos_exit, at a return from main (while a machine exists) and on SIGINT/SIGTERM/SIGHUP.
int dos_atexit(exit_function function);
// Puts host state back (terminal modes): runs after the exit functions at every end, and also at
// dos_abort, which runs no exit functions. Last registered runs first. 0, or -1 when full.
int dos_atrestore(exit_function function);
[[noreturn]] void dos_exit(int status); // registered functions (last first), then exit
[[noreturn]] void dos_abort();          // "Abnormal program termination\r\n", status 3, no hooks
void dos_stderr_write(const void* bytes, std::size_t count); // unbuffered
void dos_sleep(unsigned seconds); // interrupts keep being served while it waits

// Start-up hooks run before the program's main, in registration order.
struct dos_startup_hook {
    explicit dos_startup_hook(exit_function function);
};
#define DOS_STARTUP(function) static const dos_startup_hook function##_startup_hook(function)

// ---- Keyboard (BIOS buffer at 0040:001E) ------------------------------------------------------
int kb_hit();            // non-zero when a key waits in the BIOS buffer
int kb_getch();          // one key without echo; a two-code key gives 0, then its scan code
std::uint16_t kb_read(); // one full key word (scan << 8 | character), waiting for it
// Without a keyboard capture, a Ctrl-C (0x2E03) or Ctrl-Break (0x0000) met by these services ends
// the program in order with DOS_CTRL_C_STATUS, as the DOS Ctrl-C check does.
void kb_reset(); // tests: forgets a scan code still owed by kb_getch

// ---- Host glue: the program machine's start-up and tests --------------------------------------
namespace pc {
class Machine;
}
// SIGINT, SIGTERM and SIGHUP end the program in order at the next poll point of `machine`: the
// exit functions run, the host terminal is put back, and the status is 128 + the signal number.
// The handler itself only records the signal and wakes idle().
void dos_watch_signals(pc::Machine& machine);
// The status a program ends with when Ctrl-C or Ctrl-Break reaches the keyboard services
// uncaptured: what a shell reports for an interrupted program.
inline constexpr int DOS_CTRL_C_STATUS = 130;
