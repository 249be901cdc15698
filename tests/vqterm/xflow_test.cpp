// The XMODEM, 1K XMODEM and YMODEM flows of the dialogs against the protocol tests' scripted far
// ends: files named by a path are read from there and offered under their own name, a file the
// batch leaves out is the outcome, and a file the YMODEM receiver refuses says so.

#include "vqtest.h"

#include "../protocols/xpeer.h"
#include "dos.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace vqtest;
using xpeer::RemoteReceiver;
using xpeer::RemoteSender;

void write_file(const std::filesystem::path& name, const std::vector<std::uint8_t>& data) {
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class XFlow : public FlowPc {
  protected:
    // Types `answer` at the dialog's prompt, runs the dialog and keeps the lines 2 and 3 of the
    // pop-up that ends it (a key closes it a minute later).
    void run_dialog(bool sending, const std::string& answer) {
        type(keys(answer + "\r"));
        const std::uint64_t at = 60'000 * MS;
        machine->schedule(machine->now_ns() + at, [this] {
            popup_title = rtrim(row_text(7, 18, 40));
            popup_lines[0] = rtrim(row_text(9, 17, 60));
            popup_lines[1] = rtrim(row_text(10, 17, 60));
        });
        type({key(' ')}, at + 10 * MS);
        sending ? send() : recv();
    }

    std::string popup_title;
    std::string popup_lines[2];
};

struct PathCase {
    const char* name;
    std::uint16_t protocol;
};

class SendByPath : public XFlow, public ::testing::WithParamInterface<PathCase> {};

// A file named as sub/f.dat is read from sub/, not from a file of its name here; YMODEM offers
// it as f.dat.
TEST_P(SendByPath, ReadsTheNamedFile) {
    protocol = GetParam().protocol;
    std::filesystem::create_directories(dir / "sub");
    const auto wanted = xpeer::pattern(1500, 7);
    write_file(dir / "sub" / "f.dat", wanted);
    write_file(dir / "f.dat", xpeer::pattern(700, 8)); // the file of that name here
    RemoteReceiver remote(*machine, *peer, true, protocol == VQP_YMODEM);
    run_dialog(true, "sub/f.dat");
    ASSERT_TRUE(remote.done);
    ASSERT_FALSE(remote.files.empty());
    auto got = remote.files[0];
    ASSERT_GE(got.size(), wanted.size());
    got.resize(wanted.size());
    EXPECT_EQ(got, wanted);
    if (protocol == VQP_YMODEM) {
        ASSERT_FALSE(remote.headers.empty());
        EXPECT_STREQ(reinterpret_cast<const char*>(remote.headers[0].data()), "f.dat");
    }
    EXPECT_EQ(popup_title.substr(0, 11), "INFORMATION");
}

INSTANTIATE_TEST_SUITE_P(Table, SendByPath,
                         ::testing::Values(PathCase{"xmodem", VQP_XMODEM},
                                           PathCase{"xmodem1k", VQP_XMODEM1K},
                                           PathCase{"ymodem", VQP_YMODEM}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A name YMODEM's 128-byte block 0 cannot hold is left out before the batch starts and named in
// the outcome; the other file goes (it showed as "Unable to open file 1", a file that opened).
TEST_F(XFlow, YmodemBatchNamesTheFileItLeavesOut) {
    protocol = VQP_YMODEM;
    const std::string longname = std::string(115, 'n') + "-tail.dat";
    write_file(dir / longname, xpeer::pattern(10, 1));
    write_file(dir / "short.dat", xpeer::pattern(300, 2));
    RemoteReceiver remote(*machine, *peer, true, true);
    run_dialog(true, "*.dat");
    ASSERT_TRUE(remote.done);
    ASSERT_EQ(remote.headers.size(), 2u); // short.dat and the batch end
    EXPECT_STREQ(reinterpret_cast<const char*>(remote.headers[0].data()), "short.dat");
    EXPECT_EQ(popup_title.substr(0, 5), "ERROR");
    EXPECT_EQ(popup_lines[0], " Not sent: ..." + longname.substr(longname.size() - 30));
    EXPECT_EQ(popup_lines[1], " (name too long for YMODEM's block 0)");
}

// A file whose name the YMODEM receiver cannot keep is refused and the batch goes on; the
// outcome says what happened (it said "Unable to open file 0": no file has that index here).
TEST_F(XFlow, YmodemReceiveNamesTheRefusal) {
    protocol = VQP_YMODEM;
    RemoteSender remote(*peer, true);
    remote.files.push_back({std::string(VQ_NAME_MAX + 1, 'x') + std::string("\0"
                                                                            "5 0 ",
                                                                            5),
                            xpeer::pattern(5, 1)});
    remote.files.push_back({std::string("ok.dat\0"
                                        "9 0 ",
                                        11),
                            xpeer::pattern(9, 2)});
    remote.begin();
    run_dialog(false, ".");
    EXPECT_TRUE(remote.done);
    EXPECT_EQ(read_file(dir / "ok.dat"), xpeer::pattern(9, 2));
    EXPECT_EQ(popup_title.substr(0, 5), "ERROR");
    EXPECT_EQ(popup_lines[1], " Error trying to create file");
}

} // namespace
