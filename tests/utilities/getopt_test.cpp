// The option parser of vqzr and vqzs, and the cleaning of names from the line for the screen.
#include "getopt.h"
#include "vqzutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Returned {
    int letter;
    std::string value; // optarg, "(null)" when none
    bool operator==(const Returned&) const = default;
};

std::vector<Returned> parse(std::vector<std::string> args, std::string* errors) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0;
    opterr = 1;
    std::vector<Returned> out;
    ::testing::internal::CaptureStderr();
    for (int guard = 0; guard < 20; ++guard) {
        const int c = getopt(static_cast<int>(args.size()), argv.data(), "b:B:p:P:f:F:hH");
        out.push_back({c, optarg != nullptr ? optarg : "(null)"});
        if (c == -1) break;
    }
    *errors = ::testing::internal::GetCapturedStderr();
    return out;
}

TEST(Getopt, Table) {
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
    opterr = 1;
}

TEST(ReceivedNames, ControlCharactersAreLeftOut) {
    const struct {
        std::string from_line;
        std::string shown;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"a\x1b[2Jb.txt", "a[2Jb.txt"},
        {"bell\x07\r\n.txt", "bell.txt"},
        {"del\x7f.txt", "del.txt"},
        {"csi\x9b"
         "31m.txt",
         "csi31m.txt"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
    };
    for (const auto& c : cases) {
        char out[33];
        vqz_printable(c.from_line.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.shown);
    }
}

TEST(StatusTexts, ReceivingFileShowsTheCleanedName) {
    FILEINFO fi{};
    std::snprintf(fi.name, sizeof fi.name, "%s", "x\x1b]0;owned\x07y");
    ::testing::internal::CaptureStdout();
    vqz_print(18, 0, &fi, 20, nullptr);
    vqz_print(20, 4096, nullptr, 20, nullptr);
    vqz_print(21, 0, nullptr, 20, nullptr); // the receiver has no text for 21
    vqz_print(10, 0, nullptr, 20, nullptr);
    vqz_print(6, 2000, nullptr, 22, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Receiving file       x]0;ownedy\nReceived 4096\rUnknown Message Code: 21\n"
              "TIMEOUT\nPacket of length 2000 received");
}

} // namespace
