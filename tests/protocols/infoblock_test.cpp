// Reading the file-information block and checking names that came from the line.
#include "vqproto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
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
    struct Case {
        std::string text;
        std::int32_t length;
        std::uint32_t secs; // before the 7-bit wrap: 0 means 1 January 1970
    };
    const Case cases[] = {
        {std::string("only\0", 5), 0, 0}, // name alone
        {std::string("f\0"
                     "42\0",
                     5),
         42, 0}, // no time
        {std::string("f\0"
                     " 42 17 ",
                     9),
         0, 042}, // a leading space: empty length
        {std::string("f\0"
                     "-42 17 ",
                     9),
         0, 042}, // a sign: empty length
        {std::string("f\0"
                     "42 1789 ",
                     10),
         42, 017}, // 8 and 9 end the octal time
        {std::string("f\0"
                     "0 0 ",
                     6),
         0, 0}, // an empty file
    };
    for (const Case& c : cases) {
        const FILEINFO fi = read_block(c.text);
        EXPECT_STREQ(fi.name, c.text.c_str());
        EXPECT_EQ(fi.length, c.length) << c.text;
        DOSSTAMP want{};
        secstodate(c.secs, 1970, &want);
        EXPECT_EQ(fi.stamp.date, want.date) << c.text;
        EXPECT_EQ(fi.stamp.time, want.time) << c.text;
    }
}

TEST(InfoBlock, NumbersSaturateInsteadOfOverflowing) {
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

TEST(InfoBlock, LongAndControlNamesAreBoundedAndPrintable) {
    const std::string longname(200, 'x');
    FILEINFO fi = read_block(longname + std::string("\0"
                                                    "1 0 ",
                                                    5));
    EXPECT_EQ(std::strlen(fi.name), 32u);
    EXPECT_EQ(fi.length, 1);
    fi = read_block(std::string("a\x1b[2Jb\x7f\0"
                                "1 0 ",
                                13));
    EXPECT_STREQ(fi.name, "a_[2Jb_");
    // No NUL in the first 1024 bytes: the name is cut there and nothing past the block is read.
    std::vector<std::uint8_t> full(1024, 'y');
    interpretblock(full.data(), &fi);
    EXPECT_EQ(std::strlen(fi.name), 32u);
    EXPECT_EQ(fi.length, 0);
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
        {"x\ny", "x_y"},
        {"\x1b]0;t\x07", "_]0;t_"},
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
