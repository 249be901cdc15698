// DOS file services on the host: DOS-form paths, create/truncate, reads at the end, seek, chsize,
// names from the line (no symlinks, regular files only), time stamps in local time, directory
// search and free space.
#include "dos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh directory that is also the current directory for the test.
struct DosFiles : ::testing::Test {
    // Absolute path of the test's own directory, so TearDown can remove it after leaving it.
    std::string dir;
    std::string old_cwd;

    // Changing into the new directory lets the tests use bare relative names, as a DOS program
    // would. The current directory belongs to the whole process, so these tests cannot share a
    // process in parallel.
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, which is
        // why the name is kept in a writable string and copied to dir only afterwards.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vq_dos_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(::chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        // Goes back first, so the process is not left standing in a directory that the next step
        // deletes.
        ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // The assertions need a function that returns void, and a failed one leaves only this helper:
    // the calling test is marked as failed but goes on.
    static void make_file(const std::string& name, const std::string& content) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    // The marker keeps a file that cannot be opened apart from an empty one. Bytes are appended by
    // count, so zeros inside a file survive.
    static std::string contents(const std::string& name) {
        std::string out;
        const int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    }
};

TEST_F(DosFiles, DosFormPathsReachTheHostFileAndDriveLettersAreRefused) {
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    make_file("dir/file.txt", "inside");
    make_file("top.txt", "top");
    struct Case {
        const char* path;
        const char* expect; // nullptr: refused
    };
    // Both kinds of slash must work. "C:\\top.txt" and "c:top.txt" are refused although top.txt
    // exists in the current directory, so the drive letter is not simply stripped.
    const Case cases[] = {
        {"dir\\file.txt", "inside"},
        {"dir/file.txt", "inside"},
        {".\\dir\\file.txt", "inside"},
        {".\\top.txt", "top"},
        {"top.txt", "top"},
        {"C:\\top.txt", nullptr},
        {"c:top.txt", nullptr},
        {"", nullptr},
        {"dir", nullptr},
        {"missing.txt", nullptr},
    };
    for (const Case& c : cases) {
        const int fd = dos_open(c.path, DOS_RDONLY);
        if (c.expect == nullptr) {
            EXPECT_EQ(fd, -1) << c.path;
            // Reached only when an open that should be refused succeeds; closing keeps that
            // failure from leaking a handle into later cases.
            if (fd >= 0) dos_close(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << c.path;
        // Zero-filled, with one byte held back from the read, so the text is terminated for the
        // string comparison.
        char buf[32] = {};
        EXPECT_EQ(dos_read(fd, buf, sizeof buf - 1), static_cast<int>(std::strlen(c.expect)));
        EXPECT_STREQ(buf, c.expect) << c.path;
        EXPECT_EQ(dos_close(fd), 0);
    }
    EXPECT_EQ(dos_creat("C:\\new.txt"), -1);
    EXPECT_EQ(dos_open(nullptr, DOS_RDONLY), -1);
}

TEST_F(DosFiles, CreateTruncatesAndGivesTheNormalPermissions) {
    make_file("old.bin", "0123456789");
    // umask can only be read by setting it, so it is called twice: once to learn the mask and once
    // to put it back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // old.bin starts with ten bytes, so a length of 0 proves truncation; new.bin does not exist
    // yet, so it proves creation.
    for (const char* name : {"old.bin", "new.bin"}) {
        const int fd = dos_creat(name);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(dos_filelength(fd), 0) << name;
        EXPECT_EQ(dos_write(fd, "ab\r\n\x1a", 5), 5); // bytes pass untranslated
        EXPECT_EQ(dos_close(fd), 0);
        EXPECT_EQ(contents(name), std::string("ab\r\n\x1a")) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat("new.bin", &st), 0);
    // Checked on new.bin alone, as old.bin got its mode from make_file. With a mask of 022 the
    // result is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The position moves 0, 4, 10: the second read asks for 8 and gets the 6 bytes left, and only then
// does dos_eof report the end. Seeking 3 back from the end gives 7, clears that state and leaves 3
// bytes to read.
TEST_F(DosFiles, ReadsAreShortAtTheEndAndSeekLengthEofAgree) {
    make_file("ten.bin", "0123456789");
    const int fd = dos_open("ten.bin", DOS_RDWR);
    ASSERT_GE(fd, 0);
    char buf[16];
    EXPECT_EQ(dos_eof(fd), 0);
    EXPECT_EQ(dos_read(fd, buf, 4), 4);
    EXPECT_EQ(dos_read(fd, buf, 8), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(dos_eof(fd), 1);
    EXPECT_EQ(dos_read(fd, buf, 8), 0);
    EXPECT_EQ(dos_lseek(fd, -3, DOS_SEEK_END), 7);
    EXPECT_EQ(dos_eof(fd), 0);
    EXPECT_EQ(dos_read(fd, buf, 8), 3);
    EXPECT_EQ(dos_lseek(fd, 2, DOS_SEEK_SET), 2);
    EXPECT_EQ(dos_lseek(fd, 1, DOS_SEEK_CUR), 3);
    // 7 is no valid origin, and the call must fail rather than fall back to one.
    EXPECT_EQ(dos_lseek(fd, 0, 7), -1);
    EXPECT_EQ(dos_filelength(fd), 10);
    EXPECT_EQ(dos_close(fd), 0);
    EXPECT_EQ(dos_read(fd, buf, 1), -1); // closed handle
    EXPECT_EQ(dos_close(-1), -1);
}

TEST_F(DosFiles, ChsizeCutsAndExtendsWithZeros) {
    make_file("size.bin", "abcdef");
    const int fd = dos_open("size.bin", DOS_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dos_chsize(fd, 3), 0);
    EXPECT_EQ(dos_filelength(fd), 3);
    // Growing again after the cut must give zeros, not the old "de" that stood at those offsets.
    EXPECT_EQ(dos_chsize(fd, 5), 0);
    EXPECT_EQ(dos_filelength(fd), 5);
    EXPECT_EQ(dos_chsize(fd, -1), -1);
    dos_close(fd);
    // The explicit length 5 is needed: built from the literal alone, the string would end at the
    // first zero.
    EXPECT_EQ(contents("size.bin"), std::string("abc\0\0", 5));
}

TEST_F(DosFiles, NamesFromTheLineNeverWriteThroughSymlinksOrSpecialFiles) {
    make_file("target.txt", "keep me");
    ASSERT_EQ(::symlink("target.txt", "link.txt"), 0);
    // A link to a missing name matters by itself: an ordinary create that follows links would make
    // the file at the far end.
    ASSERT_EQ(::symlink("nowhere.txt", "dangling.txt"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    for (const char* name : {"link.txt", "dangling.txt", "fifo", "adir"}) {
        EXPECT_EQ(dos_creat_new(name), -1) << name;
        EXPECT_EQ(dos_open_nofollow(name, DOS_RDWR), -1) << name;
    }
    EXPECT_EQ(contents("target.txt"), "keep me");
    EXPECT_EQ(::access("nowhere.txt", F_OK), -1); // the dangling link made nothing

    // Regular files behave as with dos_creat / dos_open.
    make_file("plain.txt", "old contents");
    // An existing regular file is accepted here and emptied; the call does not demand that the
    // name be unused.
    int fd = dos_creat_new("plain.txt");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dos_filelength(fd), 0);
    EXPECT_EQ(dos_write(fd, "new", 3), 3);
    dos_close(fd);
    fd = dos_open_nofollow("plain.txt", DOS_RDWR);
    ASSERT_GE(fd, 0);
    // The length is still 3, so dos_open_nofollow does not truncate, and writing "er" at the end
    // turns "new" into "newer".
    EXPECT_EQ(dos_lseek(fd, 0, DOS_SEEK_END), 3);
    EXPECT_EQ(dos_write(fd, "er", 2), 2);
    dos_close(fd);
    EXPECT_EQ(contents("plain.txt"), "newer");
    fd = dos_creat_new("fresh.txt");
    ASSERT_GE(fd, 0);
    dos_close(fd);
}

// Every open keeps regular files only and never waits: a FIFO with no writer would hold open()
// for good, a device would have its lines raised. The alarm ends a test that hangs.
TEST_F(DosFiles, EveryOpenRefusesSpecialFilesWithoutWaiting) {
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    ASSERT_EQ(::symlink("fifo", "tofifo"), 0);
    ASSERT_EQ(::symlink("/dev/null", "tonull"), 0);
    struct Case {
        const char* path;
        // The errno expected from each of the three calls: EISDIR for a directory and ENXIO for
        // the other special files, whether named directly or through a link.
        int error;
    };
    const Case cases[] = {
        {"fifo", ENXIO},   {"tofifo", ENXIO}, {"/dev/null", ENXIO},
        {"tonull", ENXIO}, {"adir", EISDIR},
    };
    ::alarm(20);
    for (const Case& c : cases) {
        // Cleared before each call, so a value left by the one before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(dos_open(c.path, DOS_RDONLY), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        errno = 0;
        EXPECT_EQ(dos_open(c.path, DOS_RDWR), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        errno = 0;
        EXPECT_EQ(dos_creat(c.path), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    for (const char* name : {"fifo", "adir"}) {
        EXPECT_EQ(dos_creat_new(name), -1) << name;
        EXPECT_EQ(dos_open_nofollow(name, DOS_RDONLY), -1) << name;
    }
    ::alarm(0);
    struct stat st {};
    // lstat looks at the name itself, so this would also notice a FIFO that had been replaced.
    ASSERT_EQ(::lstat("fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
    // A regular file through a symlink the user named is the file itself.
    make_file("real.txt", "abc");
    ASSERT_EQ(::symlink("real.txt", "toreal"), 0);
    // Unlike dos_open_nofollow, dos_open follows links; it is the file at the far end that has to
    // be regular.
    const int fd = dos_open("toreal", DOS_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dos_filelength(fd), 3);
    dos_close(fd);
}

// Time stamps are local time: the test runs in a fixed zone three hours east of UTC, so a
// conversion that used UTC would be off by 10800 seconds.
struct DosStamps : DosFiles {
    std::string old_tz;
    // Tells an unset TZ from an empty one, which mean different things, so that TearDown can
    // restore either.
    bool had_tz = false;
    // In a POSIX TZ string the sign counts westward, so "XYZ-3" is three hours ahead of UTC. The
    // tzset call makes the C library take up the new value, and TearDown needs it again after
    // restoring the old one.
    void SetUp() override {
        DosFiles::SetUp();
        if (const char* tz = std::getenv("TZ")) {
            had_tz = true;
            old_tz = tz;
        }
        ::setenv("TZ", "XYZ-3", 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_tz)
            ::setenv("TZ", old_tz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        DosFiles::TearDown();
    }
    // Hours from bit 11, minutes from bit 5, and seconds halved to fit five bits: 13:45:58 is 13
    // << 11 | 45 << 5 | 29 = 0x6DBD. An odd second is rounded down.
    static std::uint16_t time_word(int h, int m, int s) {
        return static_cast<std::uint16_t>(h << 11 | m << 5 | s / 2);
    }
    // Years since 1980 from bit 9, month from bit 5, day below: 1994-07-15 is 14 << 9 | 7 << 5 |
    // 15 = 0x1CEF.
    static std::uint16_t date_word(int y, int mo, int d) {
        return static_cast<std::uint16_t>((y - 1980) << 9 | mo << 5 | d);
    }
};

TEST_F(DosStamps, StampRoundTripsThroughTheHostModificationTimeInLocalTime) {
    struct Case {
        int y, mo, d, h, mi, s;
    };
    // The seconds are even, so they survive the halving. 1980 and 2107 are the ends of the
    // seven-bit year (1980 + 127), and 2000-02-29 is a leap day.
    const Case cases[] = {
        {1980, 1, 1, 0, 0, 0},     {1994, 7, 15, 13, 45, 58}, {2000, 2, 29, 23, 59, 58},
        {2026, 12, 22, 10, 5, 30}, {2107, 12, 31, 20, 0, 0},
    };
    for (const Case& c : cases) {
        const int fd = dos_creat("stamp.bin");
        ASSERT_GE(fd, 0);
        const std::uint16_t t = time_word(c.h, c.mi, c.s);
        const std::uint16_t d = date_word(c.y, c.mo, c.d);
        ASSERT_EQ(dos_setftime(fd, t, d), 0);
        std::uint16_t t2 = 0, d2 = 0;
        ASSERT_EQ(dos_getftime(fd, &t2, &d2), 0);
        EXPECT_EQ(t2, t) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(d2, d) << c.y << "-" << c.mo << "-" << c.d;
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        // Works out the expected host time without the DOS calls, so an error made alike in
        // setting and reading back would still show. timegm takes the fields as UTC; three hours
        // less is the instant when a clock in the test's zone shows them.
        std::tm tm{};
        tm.tm_year = c.y - 1900;
        tm.tm_mon = c.mo - 1;
        tm.tm_mday = c.d;
        tm.tm_hour = c.h;
        tm.tm_min = c.mi;
        tm.tm_sec = c.s;
        EXPECT_EQ(st.st_mtime, ::timegm(&tm) - 3 * 3600) << c.y;
        dos_close(fd);
    }
}

TEST_F(DosStamps, HostTimesReadAtTwoSecondResolutionAndClampToTheDosRange) {
    struct Case {
        std::time_t utc; // host modification time
        std::uint16_t time;
        std::uint16_t date;
    };
    std::tm tm{};
    tm.tm_year = 2001 - 1900;
    tm.tm_mon = 8;
    tm.tm_mday = 9;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 59; // odd second: reads as 58
    const std::time_t odd = ::timegm(&tm) - 3 * 3600;
    // Seconds 59 and 58 give the same stamp. Time 0 is 03:00 on 1970-01-01 in this zone and
    // becomes the first DOS moment with its time cleared too; the last case becomes the final
    // stamp there is.
    const Case cases[] = {
        {odd, time_word(7, 8, 58), date_word(2001, 9, 9)},
        {odd - 1, time_word(7, 8, 58), date_word(2001, 9, 9)},
        {0, 0, date_word(1980, 1, 1)}, // 1970 is before the first DOS date
        {std::time_t{4354819200LL}, time_word(23, 59, 58), date_word(2107, 12, 31)}, // 2108
    };
    for (const Case& c : cases) {
        const int fd = dos_creat("host.bin");
        ASSERT_GE(fd, 0);
        timespec times[2]{};
        // Leaves the access time alone, so only the modification time is set.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = c.utc;
        ASSERT_EQ(::futimens(fd, times), 0);
        // Start at 1 because 0 is an expected time below: an output never written would otherwise
        // pass.
        std::uint16_t t = 1, d = 1;
        ASSERT_EQ(dos_getftime(fd, &t, &d), 0);
        EXPECT_EQ(t, c.time) << c.utc;
        EXPECT_EQ(d, c.date) << c.utc;
        dos_close(fd);
    }
}

// ---- directory search ----

std::vector<std::string> find_all(const char* pattern) {
    std::vector<std::string> names;
    ffblk block{};
    // Follows a search to its end, where dos_findnext stops returning 0. Code that stops sooner
    // has to call dos_findclose.
    for (int rc = dos_findfirst(pattern, &block); rc == 0; rc = dos_findnext(&block))
        names.emplace_back(block.ff_name);
    return names;
}

// The host lists a directory in no fixed order, so the wildcard cases compare sets; the test after
// them checks the order.
std::set<std::string> as_set(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

TEST_F(DosFiles, FindMatchesWildcardsWithoutCaseOverVisibleRegularFiles) {
    for (const char* name : {"Alpha.TXT", "beta.txt", "ab.txt", "abc.txt", "gamma.dat", "noext",
                             ".hidden.txt", "A1.txt"})
        make_file(name, "x");
    ASSERT_EQ(::mkdir("sub.txt", 0755), 0); // a directory that matches the pattern
    make_file("sub.txt/inner.txt", "inner");
    make_file("sub.txt/Other.DAT", "o");
    ASSERT_EQ(::symlink("beta.txt", "tolink.txt"), 0); // a link to a file is that file

    struct Case {
        const char* pattern;
        std::set<std::string> names;
    };
    // A ? stands for exactly one character, so "A?.TXT" finds ab.txt but not abc.txt. As in DOS,
    // "NOEXT.*" and "*.*" also match a name without a dot. The results are bare names without the
    // directory, and a pattern with a drive letter, a missing directory or nothing after the slash
    // finds nothing.
    const std::vector<Case> cases = {
        {"*.txt", {"Alpha.TXT", "beta.txt", "ab.txt", "abc.txt", "A1.txt", "tolink.txt"}},
        {"*.TXT", {"Alpha.TXT", "beta.txt", "ab.txt", "abc.txt", "A1.txt", "tolink.txt"}},
        {"A?.TXT", {"ab.txt", "A1.txt"}},
        {"a??.txt", {"abc.txt"}},
        {"a*", {"Alpha.TXT", "ab.txt", "abc.txt", "A1.txt"}},
        {"*a*.*t", {"Alpha.TXT", "beta.txt", "ab.txt", "abc.txt", "gamma.dat", "A1.txt"}},
        {"noext", {"noext"}},
        {"NOEXT.*", {"noext"}},
        {"*.*",
         {"Alpha.TXT", "beta.txt", "ab.txt", "abc.txt", "gamma.dat", "noext", "A1.txt",
          "tolink.txt"}},
        {"sub.txt\\*", {"inner.txt", "Other.DAT"}},
        {"./sub.txt/*.dat", {"Other.DAT"}},
        {"sub.txt/", {}},
        {"zz*", {}},
        {"missingdir\\*", {}},
        {"C:*.*", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(as_set(find_all(c.pattern)), c.names) << c.pattern;
}

TEST_F(DosFiles, FindReportsSizeStampAndNameInDirectoryOrder) {
    for (const char* name : {"one.bin", "two.bin", "three.bin", "four.bin"})
        make_file(name, std::string(std::strlen(name) * 100, 'z'));
    std::vector<std::string> order;
    DIR* d = ::opendir(".");
    ASSERT_NE(d, nullptr);
    // Skips ".", ".." and other dot names, which the search does not return. Nothing changes the
    // directory between this listing and the search, so the two orders can be compared exactly.
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') order.emplace_back(e->d_name);
    ::closedir(d);
    EXPECT_EQ(find_all("*.bin"), order);

    ffblk block{};
    ASSERT_EQ(dos_findfirst(".\\three.bin", &block), 0);
    EXPECT_STREQ(block.ff_name, "three.bin");
    // make_file wrote 100 bytes per character of the name, and "three.bin" has 9, so each length
    // also tells which file was measured.
    EXPECT_EQ(block.ff_fsize, 900);
    // The file was made just now, so its stamp is not known in advance; it is compared with what
    // dos_getftime gives for the same file.
    const int fd = dos_open("three.bin", DOS_RDONLY);
    std::uint16_t t = 0, dt = 0;
    ASSERT_EQ(dos_getftime(fd, &t, &dt), 0);
    dos_close(fd);
    EXPECT_EQ(block.ff_ftime, t);
    EXPECT_EQ(block.ff_fdate, dt);
    EXPECT_EQ(dos_findnext(&block), -1);
    EXPECT_EQ(dos_findnext(&block), -1); // stays finished

    // A long host name comes back whole.
    const std::string long_name(200, 'L');
    make_file(long_name, "");
    ASSERT_EQ(dos_findfirst("LL*", &block), 0);
    EXPECT_EQ(std::string(block.ff_name), long_name);
    dos_findclose(&block); // abandoned early: released (the leak checker would notice)
    // A second close of the same block must do no harm.
    dos_findclose(&block);
}

TEST(DosFree, FreeSpaceFieldsNeverOverflowAndTrackTheDisk) {
    dfree f{};
    dos_getdfree(&f);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(".", &vfs), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
    const std::uint64_t host_free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Widened to 64 bits before multiplying, so the product itself cannot overflow and hide a
    // value above the 32-bit limit tested below.
    const std::uint64_t reported = std::uint64_t{f.df_avail} * f.df_sclus * f.df_bsec;
    const std::uint64_t cluster = std::uint64_t{f.df_sclus} * f.df_bsec;
    EXPECT_EQ(f.df_bsec, 512);
    EXPECT_GE(f.df_sclus, 1);
    // 128 sectors of 512 bytes make the largest cluster 65536 bytes.
    EXPECT_LE(f.df_sclus, 128);
    EXPECT_LE(reported, 0xFFFFFFFFULL);
    EXPECT_GE(f.df_total, f.df_avail);
    // Within a cluster and some slack for other writers, or clamped at the 32-bit ceiling.
    const std::uint64_t slack = 64ULL << 20;
    EXPECT_LE(reported, host_free + slack);
    // The lower bound stops at 0xFFFF clusters of 65536 bytes, just under 4 GiB: a disk with 10
    // GiB free must report about that much, not its true figure.
    EXPECT_GE(reported + cluster + slack, std::min<std::uint64_t>(host_free, 0xFFFFULL * 65536));
}

} // namespace
