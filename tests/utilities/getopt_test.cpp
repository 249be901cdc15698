// The option parser of vqzr and vqzs, and the cleaning of names from the line for the screen.
#include "getopt.h"
#include "vqzutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs getopt over small argument vectors and compares every returned letter, its argument, the
// text on stderr and the final optind; further tests compare what vqz_printable and vqz_print make
// of received names and status codes. parse() calls getopt until it returns -1 and collects the
// results as a list that the table compares whole. The parser keeps its state in the globals
// optind, opterr and optarg, so each run sets the first two before its first call. Output is
// captured and compared as exact text, spaces and line ends included.
struct Returned {
    int letter;
    std::string value; // optarg, "(null)" when none
    bool operator==(const Returned&) const = default;
};

std::vector<Returned> parse(std::vector<std::string> args, std::string* errors) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, the by-value copy, which therefore has to stay
    // unchanged until the last getopt call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Zero starts a new scan; otherwise the index left by the previous table row would carry over
    // into this one.
    optind = 0;
    opterr = 1;
    std::vector<Returned> out;
    ::testing::internal::CaptureStderr();
    // A parser that never returned -1 would end here after 20 calls and fail the comparison
    // instead of hanging the test.
    for (int guard = 0; guard < 20; ++guard) {
        const int c = getopt(static_cast<int>(args.size()), argv.data(), "b:B:p:P:f:F:hH");
        // The closing -1 is recorded too, so each expected list ends with it. A null optarg is
        // replaced first, because a std::string cannot be built from a null pointer.
        out.push_back({c, optarg != nullptr ? optarg : "(null)"});
        if (c == -1) break;
    }
    *errors = ::testing::internal::GetCapturedStderr();
    return out;
}

TEST(Getopt, Table) {
    // In "-hp2", h takes no argument, so p follows in the same word and takes the rest, "2";
    // optind ends at 2. A lone "-" is passed over and parsing goes on, while "name" stops it with
    // optind still 1. A missing argument prints its message but returns -1, not '?'.
    const struct {
        std::vector<std::string> args;
        std::vector<Returned> returned;
        std::string errors;
        int optind_after;
    } cases[] = {
        {{"prog", "-b9600", "-p", "2"}, {{'b', "9600"}, {'p', "2"}, {-1, "(null)"}}, "", 4},
        {{"prog", "-B", "300", "-Fs"}, {{'B', "300"}, {'F', "s"}, {-1, "(null)"}}, "", 4},
        {{"prog", "-hp2"}, {{'h', "(null)"}, {'p', "2"}, {-1, "(null)"}}, "", 2},
        {{"prog", "-x"}, {{'?', "(null)"}, {-1, "(null)"}}, "prog: illegal option x\r\n", 2},
        {{"prog", "-:"}, {{'?', "(null)"}, {-1, "(null)"}}, "prog: illegal option :\r\n", 2},
        {{"prog", "-p2", "-b"},
         {{'p', "2"}, {-1, "(null)"}},
         "prog: option requires an argument b\r\n",
         3},
        {{"prog", "--", "-p2"}, {{-1, "(null)"}}, "", 2},
        {{"prog", "-", "-p2"}, {{'p', "2"}, {-1, "(null)"}}, "", 3},
        {{"prog", "name", "-p2"}, {{-1, "(null)"}}, "", 1},
        {{"prog"}, {{-1, "(null)"}}, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
        std::string errors;
        // parse() has to run first: it fills errors and leaves the optind that the next two checks
        // read.
        EXPECT_EQ(parse(c.args, &errors), c.returned);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(optind, c.optind_after);
    }
}

TEST(Getopt, NoMessagesWhenOpterrIsClear) {
    std::string a0 = "prog", a1 = "-x";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    optind = 0;
    opterr = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getopt(2, argv, "b:"), '?');
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // opterr is global, so it is set again for whatever runs later in this process.
    opterr = 1;
}

// Names shown on the terminal: valid UTF-8 as it is (also characters whose encoding holds the
// bytes 0x80-0x9F), every control character replaced, bytes that are not UTF-8 replaced.
TEST(ReceivedNames, ControlCharactersAreReplacedAndUtf8Shown) {
    struct Case {
        std::string from_line;
        std::string shown;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"a\x1b[2Jb.txt", "a?[2Jb.txt"},
        {"bell\x07\r\n.txt", "bell???.txt"},
        {"del\x7f.txt", "del?.txt"},
        {"csi\x9b"
         "31m.txt",
         "csi?31m.txt"}, // a raw C1 byte
        {"csi\xc2\x9b"
         "31m.txt",
         "csi?31m.txt"},                        // C1 encoded as UTF-8
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"}, // é
        {"\xe2\x82\xac-\xc4\x80-\xe3\x81\x82.txt",
         "\xe2\x82\xac-\xc4\x80-\xe3\x81\x82.txt"}, // €, Ā, あ
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},   // outside the BMP
        {"bad\xc3(\xff\xe2\x82", "bad?(???"},       // cut and stray bytes
        {"\xc0\xaf\xed\xa0\x80", "?????"},          // overlong, surrogate
    };
    for (const auto& c : cases) {
        char out[64];
        vqz_printable(c.from_line.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.shown) << c.from_line;
    }
    char out[64];
    // Three euro signs of three bytes each, with a limit of 2: the result is 2 and six bytes are
    // stored.
    EXPECT_EQ(vqz_printable("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", out, sizeof out, 2), 2u);
    EXPECT_EQ(std::string(out), "\xe2\x82\xac\xe2\x82\xac") << "characters, not bytes, are counted";
}

TEST(StatusTexts, ReceivingFileShowsTheCleanedName) {
    FILEINFO fi{};
    std::snprintf(fi.name, sizeof fi.name, "%s", "x\x1b]0;owned\x07y");
    ::testing::internal::CaptureStdout();
    // The cleaned name has 12 characters, so four spaces pad it to 16 columns; with the space of
    // the text itself that makes five.
    vqz_print(18, 0, &fi, 20, nullptr);
    vqz_print(20, 4096, nullptr, 20, nullptr);
    vqz_print(21, 0, nullptr, 20, nullptr); // the receiver has no text for 21
    vqz_print(10, 0, nullptr, 20, nullptr);
    vqz_print(6, 2000, nullptr, 22, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Receiving file     x?]0;owned?y\nReceived 4096\rUnknown Message Code: 21\n"
              "TIMEOUT\nPacket of length 2000 received");
}

// "Receiving file %16.16s" with a UTF-8 name: 16 characters in 16 columns, never half of one;
// a refused file gets a line with its whole name and the reason.
TEST(StatusTexts, NamesInSixteenColumnsAndRefusals) {
    FILEINFO fi{};
    std::snprintf(fi.name, sizeof fi.name, "%s",
                  "r\xc3\xa9sum\xc3\xa9-\xe2\x82\xac-2026-december.txt");
    ::testing::internal::CaptureStdout();
    // The 16 characters up to "2026-de" take 20 bytes, so a cut counted in bytes would end too
    // early.
    vqz_print(18, 0, &fi, 20, nullptr);
    std::snprintf(fi.name, sizeof fi.name, "%s", "\xc3\xa9t\xc3\xa9");
    // Three characters in five bytes get 13 spaces of padding; counting bytes would give only 11.
    vqz_print(18, 0, &fi, 20, nullptr);
    std::snprintf(fi.name, sizeof fi.name, "%s", "fi\x1b[0mfo");
    // The second argument is an errno value here. ENXIO and EEXIST have wordings of their own,
    // while EACCES shows the strerror text, which the expected string takes from the C library as
    // well.
    vqz_print(13, ENXIO, &fi, 20, nullptr);
    vqz_print(13, EEXIST, &fi, 20, nullptr);
    vqz_print(11, EACCES, &fi, 20, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Receiving file r\xc3\xa9sum\xc3\xa9-\xe2\x82\xac-2026-de\n"
              "Receiving file              \xc3\xa9t\xc3\xa9\n"
              "Error trying to create file\nNot received: fi?[0mfo (not a regular file)\n"
              "Error trying to create file\n"
              "Not received: fi?[0mfo (another file of this batch has that name)\n"
              "Error trying to open file\nNot received: fi?[0mfo (" +
                  std::string(std::strerror(EACCES)) + ")\n");
}

} // namespace
