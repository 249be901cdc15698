// The senders' file list: names and patterns in, each file once by the path that named or
// matched it, and every file left out told with its reason.
#include "vqflist.h"

#include "dos.h"
#include "vqproto.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each test builds a small tree in a fresh temporary directory, makes that the current directory
// and runs its arguments through vq_filelist_add, then closes the list with vq_filelist_end.
// Accepted paths land in files and count, while refusals come back through record_left_out into
// this vector. It is global because the callback is a plain function without a context argument,
// so SetUp has to empty it.
std::vector<std::pair<std::string, int>> told; // the files left out, with their reasons

void record_left_out(const char* path, int reason) {
    told.emplace_back(path, reason);
}

class FileList : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/vqflist_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        told.clear();
        dos_memory_reset();
    }
    void TearDown() override {
        // Up to and including count, because vq_filelist_end leaves a closing entry in
        // files[count] that must be freed too.
        for (int i = 0; i <= count; ++i) dos_free(files[i]);
        // Step out of the directory before it is deleted.
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
    // Adds every argument in turn, as vqzs does with its command line.
    void add(const std::vector<std::string>& args, std::size_t block_max = VQ_INFOBLOCK_MAX) {
        // A failed ASSERT here leaves only add, not the test that called it.
        for (const std::string& arg : args)
            ASSERT_TRUE(vq_filelist_add(files, &count, arg.c_str(), block_max, record_left_out));
        ASSERT_TRUE(vq_filelist_end(files, count));
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.emplace_back(files[i]);
        return out;
    }

    std::filesystem::path dir, old;
    // One slot beyond the maximum, so a full list still has room for its closing entry.
    char* files[VQ_FILELIST_MAX + 1] = {};
    int count = 0;
};

void touch(const std::filesystem::path& path, const std::string& text = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

using Told = std::vector<std::pair<std::string, int>>;

TEST_F(FileList, OneFileByTwoPathsIsListedOnceTwoFilesOfOneNameAreNot) {
    touch(dir / "a.dat");
    touch(dir / "d1" / "x.txt");
    touch(dir / "d2" / "x.txt");
    // The first four arguments all reach a.dat, the pattern despite its upper case, and the
    // repeats are dropped without a report. d2/x.txt is a different file whose last component is
    // already taken, hence EEXIST.
    add({"a.dat", "./a.dat", "*.DAT", (dir / "a.dat").string(), "d1/x.txt", "d2/x.txt"});
    EXPECT_EQ(listed(), (std::vector<std::string>{"a.dat", "d1/x.txt"}));
    EXPECT_EQ(told, (Told{{"d2/x.txt", EEXIST}}));
    EXPECT_STREQ(files[count], "");
}

TEST_F(FileList, WhatCannotBeSentIsToldWithItsReason) {
    touch(dir / "ok.dat");
    touch(dir / (std::string(110, 'n') + ".dat"));
    std::filesystem::create_directories(dir / "sub.dat");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    // The smaller block limit makes the 114-character name too long. Only n* reaches that file,
    // and the refusal carries the matched name, not the pattern.
    add({"ok.dat", "missing", "*.none", "pipe", "sub.dat", std::string(4096, 'p'), "n*"},
        VQ_YMODEM_BLOCK0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"ok.dat"}));
    EXPECT_EQ(told, (Told{{"missing", ENOENT},
                          {"*.none", VQ_LEFTOUT_NOMATCH},
                          {"pipe", ENXIO},
                          {"sub.dat", EISDIR},
                          {std::string(4096, 'p'), ENAMETOOLONG},
                          {std::string(110, 'n') + ".dat", VQ_LEFTOUT_BLOCK0}}));
    EXPECT_STREQ(vq_reason_text(VQ_LEFTOUT_BLOCK0), "name too long for YMODEM's block 0");
    EXPECT_STREQ(vq_reason_text(ENOENT), "No such file or directory");
}

TEST_F(FileList, TheThirtyThirdFileIsLeftOut) {
    for (int i = 0; i < VQ_FILELIST_MAX + 1; ++i) touch(dir / ("f" + std::to_string(i)));
    add({"f*"});
    EXPECT_EQ(count, VQ_FILELIST_MAX);
    ASSERT_EQ(told.size(), 1u);
    // Which name was dropped is not checked, only why.
    EXPECT_EQ(told[0].second, VQ_LEFTOUT_FULL);
}

} // namespace
