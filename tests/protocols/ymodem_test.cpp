// YMODEM batches: block 0 contents, protocol switching, time stamps and lengths restored, and
// received names that must never reach outside the storage path.
#include "fixture.h"
#include "xpeer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <unistd.h>

using xpeer::RemoteReceiver;
using xpeer::RemoteSender;

namespace {
void write_file(const std::string& name, const std::vector<std::uint8_t>& data) {
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void set_mtime(const std::string& name, std::time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, name.c_str(), times, 0);
}
std::time_t mtime_of(const std::string& name) {
    struct stat st {};
    ::stat(name.c_str(), &st);
    return st.st_mtime;
}
std::string header_text(const std::vector<std::uint8_t>& block) {
    std::size_t end = block.size();
    while (end > 0 && block[end - 1] == 0) --end;
    return {block.begin(), block.begin() + static_cast<long>(end)};
}
std::string octal(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%o", v);
    return b;
}
} // namespace

class Ymodem : public ProtoTest {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        ProtoTest::SetUp();
        vqp_setproto(p, VQP_YMODEM, 1);
    }
};

TEST_F(Ymodem, SendBatchWithNamesLengthsAndTimes) {
    const auto big = xpeer::pattern(1500, 1);
    const auto small = xpeer::pattern(128, 2);
    write_file(path("Big.DAT"), big);
    write_file(path("empty"), {});
    write_file(path("small"), small);
    set_mtime(path("Big.DAT"), 1700000000);
    set_mtime(path("empty"), 1600000000);
    set_mtime(path("small"), 1500000000);
    // A name too long for the 128 bytes of block 0 is not sent under a shorter one.
    const std::string long_name(120, 'q');
    write_file(path(long_name), small);
    std::string names[] = {path("Big.DAT"), path("missing"), path(long_name),
                           path("empty"),   path("small"),   ""};
    char* files[6];
    for (int i = 0; i < 6; ++i) files[i] = names[i].data();

    RemoteReceiver remote(*machine, *peer, true, true);
    vqym_send(p, files);
    ASSERT_TRUE(remote.done);
    ASSERT_EQ(remote.headers.size(), 4u);
    // The name is announced as it is stored, case kept, without its directory.
    EXPECT_EQ(header_text(remote.headers[0]), std::string("Big.DAT\0"
                                                          "1500 ",
                                                          13) +
                                                  octal(1700000000) + " ");
    EXPECT_EQ(header_text(remote.headers[1]), std::string("empty\0"
                                                          "0 ",
                                                          8) +
                                                  octal(1600000000) + " ");
    EXPECT_EQ(header_text(remote.headers[2]), std::string("small\0"
                                                          "128 ",
                                                          10) +
                                                  octal(1500000000) + " ");
    EXPECT_EQ(remote.headers[3], std::vector<std::uint8_t>(128, 0));
    ASSERT_EQ(remote.files.size(), 3u);
    std::vector<std::uint8_t> big_padded = big;
    big_padded.resize(1536, CPMEOF);
    EXPECT_EQ(remote.files[0], big_padded);
    EXPECT_TRUE(remote.files[1].empty());
    EXPECT_EQ(remote.files[2], small);
    // Block 0 in 128 bytes, then 1K, then the short last kilobyte in 128-byte blocks.
    std::vector<int> sizes;
    for (const auto& c : remote.copies) sizes.push_back(c.size);
    EXPECT_EQ(sizes, (std::vector<int>{128, 1024, 128, 128, 128, 128, 128, 128, 128, 128}));
    EXPECT_EQ(values_of(VQS_NOFILE), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(count_of(VQS_EOTACK), 3);
}

TEST_F(Ymodem, EmptyListStillSendsTheEmptyBlockZero) {
    char empty[] = "";
    char* files[] = {empty};
    RemoteReceiver remote(*machine, *peer, true, true);
    vqym_send(p, files);
    EXPECT_TRUE(remote.done);
    ASSERT_EQ(remote.headers.size(), 1u);
    EXPECT_EQ(remote.headers[0], std::vector<std::uint8_t>(128, 0));
}

TEST_F(Ymodem, FailedBlockZeroEndsTheBatchWithoutTheEmptyBlock) {
    write_file(path("a"), xpeer::pattern(10));
    write_file(path("b"), xpeer::pattern(10));
    std::string names[] = {path("a"), path("b"), ""};
    char* files[] = {names[0].data(), names[1].data(), names[2].data()};
    RemoteReceiver remote(*machine, *peer, true, true);
    remote.reply = [](const RemoteReceiver::Copy&) -> std::uint8_t { return CAN; };
    vqym_send(p, files);
    EXPECT_EQ(remote.copies.size(), 1u);
    EXPECT_EQ(count_of(VQS_CANCELLED), 1);
}

TEST_F(Ymodem, ReceiveBatchRestoresLengthAndTime) {
    RemoteSender remote(*peer, true);
    remote.block_size = 1024;
    remote.files.push_back({std::string("one.bin\0"
                                        "1500 ",
                                        13) +
                                octal(1700000000) + " ",
                            xpeer::pattern(1500, 5)});
    remote.files.push_back({std::string("dir/sub\\two.txt\0"
                                        "0 ",
                                        18) +
                                octal(1600000000) + " ",
                            {}});
    remote.files.push_back({std::string("three\0"
                                        "5000 ",
                                        11) +
                                octal(1500000000) + " 0 0",
                            xpeer::pattern(5000, 6)});
    remote.begin();
    vqym_recv(p, (dir.string() + "/").c_str());
    EXPECT_TRUE(remote.done);
    EXPECT_EQ(read_file(path("one.bin")), xpeer::pattern(1500, 5));
    EXPECT_EQ(read_file(path("two.txt")), std::vector<std::uint8_t>{});
    EXPECT_EQ(read_file(path("three")), xpeer::pattern(5000, 6));
    EXPECT_EQ(mtime_of(path("one.bin")), 1700000000);
    EXPECT_EQ(mtime_of(path("two.txt")), 1600000000);
    EXPECT_EQ(mtime_of(path("three")), 1500000000);
    EXPECT_EQ(count_of(VQS_NEWFILE), 3);
    EXPECT_EQ(count_of(VQS_EOTACK), 3);
    EXPECT_EQ(count_of(VQS_YNAMEWAIT), 4);
}

TEST_F(Ymodem, StoragePathIsJoinedAsGiven) {
    RemoteSender remote(*peer, true);
    remote.files.push_back({std::string("x\0"
                                        "3 ",
                                        4),
                            {'a', 'b', 'c'}});
    remote.begin();
    vqym_recv(p, (dir.string() + "/pre-").c_str());
    EXPECT_EQ(read_file(path("pre-x")), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

// A block 0 without length keeps what arrived (cutting to 0 would lose the data); without a
// time the file keeps the time it got on creation.
TEST_F(Ymodem, MissingFieldsLoseNothing) {
    RemoteSender remote(*peer, true);
    remote.files.push_back({std::string("nolen\0", 6), xpeer::pattern(200, 8)});
    remote.begin();
    const std::time_t before = std::time(nullptr);
    vqym_recv(p, (dir.string() + "/").c_str());
    auto want = xpeer::pattern(200, 8);
    want.resize(256, CPMEOF);
    EXPECT_EQ(read_file(path("nolen")), want);
    EXPECT_GE(mtime_of(path("nolen")), before - 5);
}

// The announced length cuts off the padding of the last block, and never pads a file out past
// the data that arrived (a hostile block 0 could otherwise ask for 2 GiB of zeros).
TEST_F(Ymodem, AnnouncedLengthOnlyCutsBack) {
    const struct {
        const char* length;
        std::size_t sent;
        std::size_t kept;
    } cases[] = {
        {"1000", 1000, 1000},       {"1024", 1024, 1024}, {"1025", 1024, 1024},
        {"2147483647", 1024, 1024}, {"5000", 1000, 1024}, // the padding cannot be told from data:
                                                          // whole blocks stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        reports().clear();
        vqp_setproto(p, VQP_YMODEM, 1);
        std::filesystem::remove(path("f"));
        RemoteSender remote(*peer, true);
        remote.block_size = 1024;
        remote.files.push_back(
            {std::string("f\0", 2) + c.length + " 0 ", xpeer::pattern(c.sent, 4)});
        remote.begin();
        vqym_recv(p, (dir.string() + "/").c_str());
        EXPECT_TRUE(remote.done);
        auto want = xpeer::pattern(c.sent, 4);
        want.resize(c.kept, CPMEOF);
        EXPECT_EQ(read_file(path("f")), want);
        EXPECT_EQ(count_of(VQS_EOTACK), 1);
        machine->advance(30 * xpeer::SEC);
        vq_purge(1);
    }
}

// A file that cannot be stored under its name is refused, its data taken and dropped, and the
// batch goes on: names that could leave the storage path, a symlink, a FIFO, a name longer than
// the host keeps, a name this batch has written already.
TEST_F(Ymodem, UnsafeNamesAreRefusedAndTheBatchGoesOn) {
    const auto outside = dir / "outside";
    std::filesystem::create_directories(dir / "store");
    std::filesystem::create_directories(outside);
    write_file((outside / "victim").string(), {'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(outside / "victim", dir / "store" / "link");
    ASSERT_EQ(::mkfifo((dir / "store" / "fifo").c_str(), 0644), 0);
    const std::string store = (dir / "store").string() + "/";
    const std::string kept(VQ_NAME_MAX, 'n');
    RemoteSender remote(*peer, true);
    const auto offer = [&](const std::string& name, std::vector<std::uint8_t> data) {
        remote.files.push_back(
            {name + std::string("\0", 1) + std::to_string(data.size()) + " 0 ", std::move(data)});
    };
    for (const std::string& name :
         {std::string("."), std::string(".."), std::string("dir/"), std::string("a\\.."),
          std::string("link"), std::string("fifo"), kept + "n"})
        offer(name, xpeer::pattern(300, 1));
    offer("ok", xpeer::pattern(200, 2));
    offer(kept, xpeer::pattern(10, 3));
    offer("ok", xpeer::pattern(200, 4)); // a second file of that name
    offer("last", xpeer::pattern(10, 5));
    remote.begin();
    ::alarm(20); // a FIFO opened for writing would wait for a reader
    vqym_recv(p, store.c_str());
    ::alarm(0);
    EXPECT_TRUE(remote.done);
    EXPECT_EQ(count_of(VQS_NOFILE), 8);
    EXPECT_EQ(count_of(VQS_NEWFILE), 3);
    EXPECT_EQ(count_of(VQS_CANCELLED), 0);
    EXPECT_EQ(read_file((outside / "victim").string()),
              (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(store + "ok"), xpeer::pattern(200, 2)) << "the first file of the name";
    EXPECT_EQ(read_file(store + kept), xpeer::pattern(10, 3));
    EXPECT_EQ(read_file(store + "last"), xpeer::pattern(10, 5));
    std::set<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir / "store"))
        entries.insert(e.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"link", "fifo", "ok", kept, "last"}));
}

// Names are kept byte for byte: two names that differ only in a control character are two
// files, and the status shows the name as it is (the display replaces the controls).
TEST_F(Ymodem, NamesDifferingInControlCharactersStayApart) {
    RemoteSender remote(*peer, true);
    remote.files.push_back({std::string("a\x01b\0"
                                        "1 0 ",
                                        8),
                            {'1'}});
    remote.files.push_back({std::string("a\x02b\0"
                                        "1 0 ",
                                        8),
                            {'2'}});
    remote.begin();
    vqym_recv(p, (dir.string() + "/").c_str());
    EXPECT_EQ(read_file(path("a\x01b")), (std::vector<std::uint8_t>{'1'}));
    EXPECT_EQ(read_file(path("a\x02b")), (std::vector<std::uint8_t>{'2'}));
    EXPECT_EQ(count_of(VQS_NEWFILE), 2);
}

TEST_F(Ymodem, ReceiveCancelledMidFileKeepsThePartClosed) {
    RemoteSender remote(*peer, true);
    remote.files.push_back({std::string("part\0"
                                        "1000 0 ",
                                        12),
                            xpeer::pattern(1000)});
    remote.transform = [](int n, std::vector<std::uint8_t> b) {
        if (n == 3) return std::vector<std::uint8_t>{CAN, CAN, CAN};
        return b;
    };
    remote.begin();
    vqym_recv(p, (dir.string() + "/").c_str());
    EXPECT_EQ(count_of(VQS_CANCELLED), 1);
    EXPECT_EQ(read_file(path("part")).size(), 256u); // two blocks, length not restored
}

// An EOT where block 0 belongs: right after a file it is that file's end again (our ACK was lost)
// and the batch goes on; otherwise it is no file and is reported as a failure, not as a file.
TEST_F(Ymodem, EotInPlaceOfBlockZero) {
    using xpeer::encode_block;
    const auto header = xpeer::info_block(std::string("f\0"
                                                      "3 0 ",
                                                      6));
    std::vector<std::uint8_t> data(128, CPMEOF);
    data[0] = 'a';
    data[1] = 'b';
    data[2] = 'c';
    const std::vector<std::uint8_t> batch_end =
        encode_block(0, std::vector<std::uint8_t>(128, 0), true);
    const struct {
        const char* name;
        std::vector<xpeer::Step> steps;
        int completed; // status 4
        int fatal;     // status 70
    } cases[] = {
        {"before any file", {{'C', {EOT}}, {NAK, {EOT}}}, 0, 1},
        {"a file's end repeated",
         {{'C', encode_block(0, header, true)},
          {'C', encode_block(1, data, true)},
          {ACK, {EOT}},
          {NAK, {EOT}},
          {'C', {EOT}}, // the ACK of the second EOT was lost
          {NAK, {EOT}},
          {ACK, {}},
          {'C', batch_end}},
         1,
         0},
        {"repeated twice",
         {{'C', encode_block(0, header, true)},
          {'C', encode_block(1, data, true)},
          {ACK, {EOT}},
          {NAK, {EOT}},
          {'C', {EOT}},
          {NAK, {EOT}},
          {ACK, {}},
          {'C', {EOT}},
          {NAK, {EOT}}},
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports().clear();
        vqp_setproto(p, VQP_YMODEM, 1);
        std::filesystem::remove(path("f"));
        xpeer::script(*peer, c.steps);
        vqym_recv(p, (dir.string() + "/").c_str());
        EXPECT_EQ(count_of(VQS_EOTACK), c.completed);
        EXPECT_EQ(values_of(VQS_FATAL), std::vector<std::int32_t>(c.fatal, 0));
        EXPECT_EQ(count_of(VQS_TIMEOUT), 0);
        if (c.completed != 0) {
            EXPECT_EQ(read_file(path("f")), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
        }
        machine->advance(30 * xpeer::SEC);
        vq_purge(1);
    }
}

// Nothing arrives: the receiver gives up after its ten passes and says so (block 0, not 65535).
TEST_F(Ymodem, ReceiveWithoutSenderReportsTheTimeout) {
    vqym_recv(p, (dir.string() + "/").c_str());
    EXPECT_EQ(values_of(VQS_TIMEOUT), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(count_of(VQS_RXWAIT), 10);
    const auto sent = peer->sent_bytes();
    ASSERT_EQ(sent.size(), 13u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 10),
              std::vector<std::uint8_t>(10, 'C'));
}

TEST_F(Ymodem, SenderWithoutReceiverReportsRetriesOfBlockZero) {
    write_file(path("a"), xpeer::pattern(10));
    std::string names[] = {path("a"), ""};
    char* files[] = {names[0].data(), names[1].data()};
    vqym_send(p, files);
    EXPECT_EQ(values_of(VQS_RETRIES), (std::vector<std::int32_t>{0}));
    EXPECT_TRUE(peer->sent_bytes().empty()); // the start handshake never cancels
}
