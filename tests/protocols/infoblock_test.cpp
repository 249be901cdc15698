// Reading and building the file-information block, names that came from the line, and the
// times it carries (seconds since 1970 UTC) against local DOS stamps in two time zones.
#include "vqproto.h"

#include "dos.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {
// The zone of a test, put back afterwards. New York's rules are spelt out so that no zone
// database is needed: five hours west of UTC, four in summer.
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";
struct Zone {
    std::string old;
    bool had = false;
    explicit Zone(const char* tz) {
        if (const char* v = std::getenv("TZ")) {
            had = true;
            old = v;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (had)
            ::setenv("TZ", old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

// A block as it arrives: the text (with embedded NULs) then zeros up to 1024 bytes.
std::vector<std::uint8_t> block_of(const std::string& text) {
    std::vector<std::uint8_t> b(1024, 0);
    std::memcpy(b.data(), text.data(), text.size());
    return b;
}

FILEINFO read_block(const std::string& text) {
    auto b = block_of(text);
    FILEINFO fi;
    std::memset(&fi, 0x55, sizeof fi);
    interpretblock(b.data(), &fi);
    return fi;
}
} // namespace

TEST(InfoBlock, NameLengthAndTime) {
    Zone utc("UTC0");
    const FILEINFO fi = read_block(std::string("report.txt\0"
                                               "1500 14524770400 0 0\0",
                                               32));
    EXPECT_STREQ(fi.name, "report.txt");
    EXPECT_EQ(fi.length, 1500);
    EXPECT_EQ(datetosecs(&fi.stamp, 1970), 1700000000u);
}

TEST(InfoBlock, DirectoryPartsOfEitherKindAreDropped) {
    struct Case {
        const char* sent;
        const char* name;
    };
    const Case cases[] = {
        {"a/b/c.txt", "c.txt"},
        {"a\\b\\c.txt", "c.txt"},
        {"a\\b/c\\d.txt", "d.txt"},
        {"a/b\\c/d.txt", "d.txt"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"dir/", ""},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        const FILEINFO fi = read_block(std::string(c.sent) + std::string("\0"
                                                                         "7 0 ",
                                                                         6));
        EXPECT_STREQ(fi.name, c.name) << c.sent;
        EXPECT_EQ(fi.length, 7) << c.sent;
    }
}

TEST(InfoBlock, MissingAndMalformedFields) {
    Zone utc("UTC0");
    struct Case {
        std::string text;
        std::int32_t length;
    };
    const Case cases[] = {
        {std::string("only\0", 5), 0}, // name alone
        {std::string("f\0"
                     "42\0",
                     5),
         42}, // no time
        {std::string("f\0"
                     " 42 17 ",
                     9),
         0}, // a leading space: empty length
        {std::string("f\0"
                     "-42 17 ",
                     9),
         0}, // a sign: empty length
        {std::string("f\0"
                     "42 1789 ",
                     10),
         42}, // 8 and 9 end the octal time
        {std::string("f\0"
                     "0 0 ",
                     6),
         0}, // an empty file
    };
    // Every time here is before 1980 (or absent): the first DOS date, as a sender clamps it,
    // not a year of 2098 and later that the 7-bit year field would wrap to.
    const DOSSTAMP first{0, (1 << 5) | 1};
    for (const Case& c : cases) {
        const FILEINFO fi = read_block(c.text);
        EXPECT_STREQ(fi.name, c.text.c_str());
        EXPECT_EQ(fi.length, c.length) << c.text;
        EXPECT_EQ(fi.stamp.date, first.date) << c.text;
        EXPECT_EQ(fi.stamp.time, first.time) << c.text;
    }
}

TEST(InfoBlock, NumbersSaturateInsteadOfOverflowing) {
    Zone utc("UTC0");
    const FILEINFO fi = read_block(std::string("f\0"
                                               "99999999999999999999 777777777777777 ",
                                               39));
    EXPECT_EQ(fi.length, 0x7FFFFFFF);
    EXPECT_EQ(fi.stamp.date, [] {
        DOSSTAMP s{};
        secstodate(0xFFFFFFFFu, 1970, &s);
        return s.date;
    }());
}

// The block carries seconds since 1970 UTC; the stamp is the local time of that instant, so a
// receiver in New York and one in UTC give the file the same host time.
TEST(InfoBlock, TimesAreUtcOnTheLineAndLocalInTheStamp) {
    struct Case {
        const char* tz;
        std::uint32_t secs;
        DOSSTAMP local; // time word, date word
    };
    const auto word = [](int y, int mo, int d, int h, int mi, int s) {
        return DOSSTAMP{static_cast<std::uint16_t>(h << 11 | mi << 5 | s / 2),
                        static_cast<std::uint16_t>((y - 1980) << 9 | mo << 5 | d)};
    };
    const Case cases[] = {
        {"UTC0", 1700000000u, word(2023, 11, 14, 22, 13, 20)},
        {NEW_YORK, 1700000000u, word(2023, 11, 14, 17, 13, 20)}, // winter: UTC-5
        {NEW_YORK, 1690000000u, word(2023, 7, 22, 0, 26, 40)},   // summer: UTC-4
        {NEW_YORK, 315550800u, word(1980, 1, 1, 0, 0, 0)},       // the first DOS date there
        {NEW_YORK, 1000u, word(1980, 1, 1, 0, 0, 0)},            // before it: clamped
    };
    for (const Case& c : cases) {
        Zone zone(c.tz);
        char text[64];
        const int n = std::snprintf(text, sizeof text, "f%c1 %o ", 0, c.secs);
        const FILEINFO fi = read_block(std::string(text, static_cast<std::size_t>(n)));
        EXPECT_EQ(fi.stamp.date, c.local.date) << c.tz << " " << c.secs;
        EXPECT_EQ(fi.stamp.time, c.local.time) << c.tz << " " << c.secs;
    }
}

TEST(InfoBlock, ReaderCutsTheBlockAfterEachField) {
    auto b = block_of(std::string("f\0"
                                  "12 34 rest",
                                  12));
    FILEINFO fi;
    interpretblock(b.data(), &fi);
    EXPECT_EQ(b[4], 0); // the space after "12"
    EXPECT_EQ(b[7], 0); // the space after "34"
    EXPECT_EQ(b[8], 'r');
}

// Names are kept whole, byte for byte, up to what the host keeps: names that share a long
// prefix, or differ only in a control character, stay different names.
TEST(InfoBlock, NamesAreKeptWholeUpToTheHostLimit) {
    struct Case {
        std::string sent;
        std::string name;
        bool toolong;
    };
    const std::string max(VQ_NAME_MAX, 'x');
    const Case cases[] = {
        {"measurement-series-2026-december-run-01.dat",
         "measurement-series-2026-december-run-01.dat", false},
        {"d/" + max, max, false},
        {max + "y", max, true},
        {std::string(900, 'z'), std::string(VQ_NAME_MAX, 'z'), true},
        {"a\x1b[2Jb\x7f", "a\x1b[2Jb\x7f", false},
        {"a\x01b", "a\x01b", false},
        {"caf\xc3\xa9 \x80\xff.txt", "caf\xc3\xa9 \x80\xff.txt", false},
    };
    for (const Case& c : cases) {
        const FILEINFO fi = read_block(c.sent + std::string("\0"
                                                            "1 0 ",
                                                            5));
        EXPECT_EQ(std::string(fi.name), c.name) << c.sent.size();
        EXPECT_EQ(fi.namelong != 0, c.toolong) << c.sent.size();
        EXPECT_EQ(fi.length, 1) << c.sent.size();
    }
    // No NUL in the first 1024 bytes: the name is cut there and nothing past the block is read.
    std::vector<std::uint8_t> full(1024, 'y');
    FILEINFO fi;
    interpretblock(full.data(), &fi);
    EXPECT_EQ(std::strlen(fi.name), VQ_NAME_MAX);
    EXPECT_EQ(fi.namelong, 1);
    EXPECT_EQ(fi.length, 0);
}

// The block a sender builds: the last component of the path as it is stored, the length of
// the open file and its time in seconds since 1970 UTC whatever the local zone.
TEST(InfoBlock, BuiltFromTheFileWithItsOwnNameLengthAndUtcTime) {
    char tmpl[] = "/tmp/vqinfo.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char* tz;
        std::string name;
        std::time_t mtime;
        std::uint32_t sent; // seconds on the line
    };
    const Case cases[] = {
        {"UTC0", "Report.TXT", 1700000000, 1700000000u},
        {NEW_YORK, "Report.TXT", 1700000000, 1700000000u},
        {NEW_YORK, "summer.bin", 1690000000, 1690000000u},
        {NEW_YORK, std::string(VQ_NAME_MAX, 'L'), 1700000000, 1700000000u},
        {NEW_YORK, "epoch", 0, 315550800u}, // before 1980: the first DOS date, New York time
        {"UTC0", "epoch", 0, 315532800u},
    };
    for (const Case& c : cases) {
        Zone zone(c.tz);
        const std::string path = dir + "/" + c.name;
        const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(w, 0);
        ASSERT_EQ(::write(w, "12345", 5), 5);
        const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
        ASSERT_EQ(::futimens(w, times), 0);
        ::close(w);
        const int fd = dos_open(path.c_str(), DOS_RDONLY);
        ASSERT_GE(fd, 0);
        std::uint8_t buf[VQ_INFOBLOCK_MAX];
        const std::int16_t n = vq_build_yzheader(fd, path.c_str(), buf);
        dos_close(fd);
        char oct[16];
        std::snprintf(oct, sizeof oct, "%o", c.sent);
        const std::string want =
            c.name + std::string(1, '\0') + "5 " + oct + " " + std::string(1, '\0');
        ASSERT_EQ(n, static_cast<std::int16_t>(want.size())) << c.tz << " " << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), want.size()), want) << c.tz;
        ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
}

TEST(SafeName, RefusesWhatCouldLeaveTheDirectory) {
    struct Case {
        const char* received;
        const char* result; // nullptr: refused
    };
    const Case cases[] = {
        {"file.txt", "file.txt"},
        {"a/b/c", "c"},
        {"a\\b\\c", "c"},
        {"..\\x", "x"},
        {"../../etc/passwd", "passwd"},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"a/..", nullptr},
        {"a\\.", nullptr},
        {"dir/", nullptr},
        {"x\ny", "x\ny"},
        {"\x1b]0;t\x07", "\x1b]0;t\x07"},
        {"...", "..."},
    };
    for (const Case& c : cases) {
        char out[33];
        const int n = vq_safe_name(c.received, out, sizeof out);
        if (c.result == nullptr) {
            EXPECT_EQ(n, -1) << c.received;
        } else {
            EXPECT_EQ(n, static_cast<int>(std::strlen(c.result))) << c.received;
            EXPECT_STREQ(out, c.result) << c.received;
        }
    }
    char small[4];
    EXPECT_EQ(vq_safe_name("long.txt", small, sizeof small), -1);
    EXPECT_EQ(vq_safe_name(nullptr, small, sizeof small), -1);
}
