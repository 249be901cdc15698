// Sending and receiving whole files with XMODEM and 1K XMODEM.
#include "fixture.h"
#include "xpeer.h"

#include <fstream>

using xpeer::RemoteReceiver;
using xpeer::RemoteSender;

namespace {
void write_file(const std::string& name, const std::vector<std::uint8_t>& data) {
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
// A file that cannot be opened also reads as empty, so an empty result alone does not show that
// the file exists.
std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
// Pads to the next multiple of 128 even for 1K transfers, because a tail shorter than 1024 bytes
// travels in 128-byte blocks: 300 bytes become 384, 2000 become 2048. An empty vector stays empty.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> v) {
    while (v.size() % 128 != 0) v.push_back(CPMEOF);
    return v;
}
} // namespace

using XmodemFile = ProtoTest;

// With 1K blocks, 2000 bytes go out as one block of 1024, and the remaining 976 as eight of 128.
// That drop to short blocks also leaves p->protocol at VQP_XMODEM, whereas 3072 bytes divide
// evenly and keep VQP_XMODEM1K. The protocol is therefore set again for each case.
TEST_F(XmodemFile, SendBlockSizesAndPadding) {
    struct Case {
        std::uint8_t protocol;
        std::size_t size;
        std::vector<std::int32_t> blocks; // status 83 values
        std::uint8_t protocol_after;
    };
    const std::vector<std::int32_t> eight(8, 128);
    std::vector<std::int32_t> k_then_eight{1024};
    k_then_eight.insert(k_then_eight.end(), 8, 128);
    const Case cases[] = {
        {VQP_XMODEM, 1, {128}, VQP_XMODEM},
        {VQP_XMODEM, 1024, eight, VQP_XMODEM},
        {VQP_XMODEM1K, 2000, k_then_eight, VQP_XMODEM},
        {VQP_XMODEM1K, 3072, {1024, 1024, 1024}, VQP_XMODEM1K},
        {VQP_XMODEM1K, 100, {128}, VQP_XMODEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto data = xpeer::pattern(c.size, static_cast<unsigned>(c.size));
        write_file(path("f"), data);
        reports().clear();
        vqp_setproto(p, c.protocol, 1);
        // Must exist before vqxm_send runs: its constructor hooks the peer's bytes and schedules
        // the first 'C', which starts the sender.
        RemoteReceiver remote(*machine, *peer, true, false);
        vqxm_send(p, path("f").c_str());
        EXPECT_TRUE(remote.done);
        ASSERT_EQ(remote.files.size(), 1u);
        EXPECT_EQ(remote.files[0], padded(data));
        EXPECT_EQ(values_of(VQS_BLOCK), c.blocks);
        EXPECT_EQ(p->protocol, c.protocol_after);
        EXPECT_EQ(count_of(VQS_EOTACK), 1);
        // The receiver's repeat timer holds a pointer to `remote`. Running the clock past its
        // 3-second retry lets that callback fire and lapse while the object is still alive.
        machine->advance(30 * xpeer::SEC);
    }
}

TEST_F(XmodemFile, EmptyFileIsTheEotHandshakeAlone) {
    write_file(path("empty"), {});
    vqp_setproto(p, VQP_XMODEM, 1);
    RemoteReceiver remote(*machine, *peer, true, false);
    vqxm_send(p, path("empty").c_str());
    EXPECT_TRUE(remote.copies.empty());
    EXPECT_EQ(remote.eots, 2); // NAK'd once, then acknowledged
    // No data block goes out, so no start is reported, yet the acknowledged EOT still counts as a
    // completed transfer.
    EXPECT_EQ(count_of(VQS_TXSTART), 0);
    EXPECT_EQ(count_of(VQS_EOTACK), 1);
}

// With crc false the far end asks with NAK instead of 'C' and checks each block against a one-byte
// sum. Its default reply ACKs only good copies, so the matching data shows that the sums were
// right.
TEST_F(XmodemFile, ChecksumReceiverGetsChecksumBlocks) {
    const auto data = xpeer::pattern(300);
    write_file(path("f"), data);
    vqp_setproto(p, VQP_XMODEM, 1);
    RemoteReceiver remote(*machine, *peer, false, false);
    vqxm_send(p, path("f").c_str());
    EXPECT_EQ(remote.files[0], padded(data));
    EXPECT_EQ(p->crcmode, 0);
}

TEST_F(XmodemFile, UnopenableFilesTouchNeitherLineNorDisk) {
    vqp_setproto(p, VQP_XMODEM, 1);
    vqxm_send(p, nullptr);
    vqxm_send(p, path("missing").c_str());
    vqxm_recv(p, nullptr);
    vqxm_recv(p, path("no/such/dir").c_str());
    // Leaves time for any delayed byte to appear before the line is checked for silence.
    machine->advance(30 * xpeer::SEC);
    EXPECT_EQ(values_of(VQS_NOFILE), (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(peer->sent_bytes().empty());
}

TEST_F(XmodemFile, SenderReportsHowItEnded) {
    struct Case {
        const char* name;
        std::uint8_t reply_to_second; // the receiver's reply to the second block
        std::int16_t status;
    };
    for (const Case c :
         {Case{"cancelled", CAN, VQS_CANCELLED}, Case{"retries", NAK, VQS_RETRIES}}) {
        SCOPED_TRACE(c.name);
        write_file(path("f"), xpeer::pattern(1000));
        reports().clear();
        vqp_setproto(p, VQP_XMODEM, 1);
        RemoteReceiver remote(*machine, *peer, true, false);
        // Applies to every copy of block 2, so in the NAK case resending never helps. Block 1 is
        // accepted, which is why exactly one VQS_BLOCK is expected.
        remote.reply = [c](const RemoteReceiver::Copy& copy) -> std::uint8_t {
            return copy.number == 2 ? c.reply_to_second : ACK;
        };
        vqxm_send(p, path("f").c_str());
        EXPECT_EQ(count_of(c.status), 1);
        EXPECT_EQ(count_of(VQS_EOTACK), 0);
        EXPECT_EQ(values_of(VQS_BLOCK).size(), 1u);
        machine->advance(30 * xpeer::SEC);
        vq_purge(1);
    }
}

// XMODEM carries no file length, so the padding is written too: 1000 bytes arrive as eight blocks,
// 1024 bytes. All cases share one path, so the last one also needs the 2048 bytes of the case
// before it to be gone.
TEST_F(XmodemFile, ReceiveWritesWholeBlocks) {
    struct Case {
        int block_size;
        std::size_t size;
        std::size_t written;
    };
    for (const Case c :
         {Case{128, 1000, 1024}, Case{1024, 2000, 2048}, Case{1024, 2048, 2048}, Case{128, 0, 0}}) {
        SCOPED_TRACE(c.size);
        reports().clear();
        vqp_setproto(p, c.block_size == 1024 ? VQP_XMODEM1K : VQP_XMODEM, 1);
        RemoteSender remote(*peer, false);
        remote.block_size = c.block_size;
        remote.files.push_back({"", xpeer::pattern(c.size, 3)});
        // Sends nothing yet; the first block goes out when vqxm_recv sends its start character,
        // 'C' for CRC or NAK for checksum.
        remote.begin();
        vqxm_recv(p, path("got").c_str());
        const auto got = read_file(path("got"));
        EXPECT_EQ(got.size(), c.written);
        EXPECT_EQ(got, padded(xpeer::pattern(c.size, 3)));
        EXPECT_EQ(count_of(VQS_EOTACK), 1);
        machine->advance(30 * xpeer::SEC);
        vq_purge(1);
    }
}

TEST_F(XmodemFile, ReceiveDropsDuplicates) {
    vqp_setproto(p, VQP_XMODEM, 1);
    RemoteSender remote(*peer, false);
    remote.files.push_back({"", xpeer::pattern(384)});
    // The ACK of the second block is lost: the sender sends that block again.
    remote.lose_ack = [lost = false](int index) mutable {
        if (index != 1 || lost) return false;
        lost = true;
        return true;
    };
    remote.begin();
    vqxm_recv(p, path("got").c_str());
    // 384 bytes are exactly three blocks, so no padding is expected, and a block stored twice
    // would make the file 512 bytes long.
    EXPECT_EQ(read_file(path("got")), xpeer::pattern(384));
    EXPECT_EQ(values_of(VQS_DUPLICATE), (std::vector<std::int32_t>{2}));
}

TEST_F(XmodemFile, FailedWriteIsNeverASuccess) {
    // On Linux this device can be opened, but writes to it fail as if the disk were full.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    vqp_setproto(p, VQP_XMODEM, 1);
    RemoteSender remote(*peer, false);
    remote.files.push_back({"", xpeer::pattern(512)});
    remote.begin();
    vqxm_recv(p, "/dev/full");
    if (count_of(VQS_NOFILE) == 1) GTEST_SKIP() << "the DOS layer does not create devices";
    EXPECT_EQ(values_of(VQS_DISKERR), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(count_of(VQS_EOTACK), 0);
    const auto heard = remote.heard;
    // Guards the iterator arithmetic below, which needs at least three recorded bytes.
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(heard.end() - 3, heard.end()),
              (std::vector<std::uint8_t>{CAN, CAN, CAN}));
}
