// Windowed XMODEM sender and receiver against scripted far ends on the virtual clock.
#include "wx_peers.h"

#include <algorithm>
#include <cstring>

using wx::MS;

namespace {

std::int16_t abort_always() {
    return 1;
}
// Asks to stop only once a block is stuck in the transmit ring.
std::int16_t abort_when_held() {
    return vq_ocnt(1) > 1 ? 1 : 0;
}

class WxTest : public ProtoTest {
  protected:
    void SetUp() override {
        ProtoTest::SetUp();
        vqp_setproto(p, VQP_WXMODEM, 1);
    }
    // Lets the bytes still queued leave the UART.
    void settle() {
        TIMER timer;
        newtimer(&timer, 3);
        while (!check_timer(timer)) idle();
    }
    void inject_later(std::vector<std::uint8_t> bytes, std::uint64_t delay_ns = 1 * MS) {
        machine->schedule(machine->now_ns() + delay_ns,
                          [this, bytes] { peer->inject(std::span<const std::uint8_t>(bytes)); });
    }
    // The caller's loop: 128-byte records padded with 0x1A, repositioned on 'E'.
    std::int16_t send_all(const std::vector<std::uint8_t>& file,
                          std::vector<long>* seeks = nullptr) {
        std::size_t pos = 0;
        std::int16_t result;
        std::int16_t nrec;
        do {
            std::memset(p->buff, 0x1A, 128);
            const std::size_t n = std::min<std::size_t>(128, file.size() - pos);
            std::copy_n(file.begin() + static_cast<long>(pos), n, p->buff);
            pos += n;
            nrec = n > 0 ? 0 : -1;
            result = vqpwxsnd(p, &nrec);
            if (result == 'E') {
                pos = static_cast<std::size_t>(nrec) * 128;
                if (seeks) seeks->push_back(static_cast<long>(pos));
            }
        } while (result == 'E' || (result == 'S' && nrec != -1));
        return result;
    }
    static std::vector<std::uint8_t> padded(std::vector<std::uint8_t> file) {
        file.resize((file.size() + 127) / 128 * 128, 0x1A);
        return file;
    }
};

// ---- sender ----

TEST_F(WxTest, SenderEscapesOnlyDleXonXoffAndSyn) {
    const struct {
        std::uint8_t byte;
        std::vector<std::uint8_t> wire;
    } cases[] = {
        {0x10, {0x10, 0x50}}, {0x11, {0x10, 0x51}}, {0x13, {0x10, 0x53}}, {0x16, {0x10, 0x56}},
        {0x12, {0x12}},       {0x14, {0x14}},       {0x15, {0x15}},       {0x1A, {0x1A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        vqp_setproto(p, VQP_WXMODEM, 1);
        peer->clear_sent();
        inject_later({'W'});
        std::memset(p->buff, c.byte, 128);
        std::int16_t position = 0;
        ASSERT_EQ(vqpwxsnd(p, &position), 'S');
        settle();
        const auto sent = peer->sent_bytes();
        const std::vector<std::uint8_t> head{SYN, SOH, 0x01, 0xFE};
        ASSERT_GE(sent.size(), 4 + 128 * c.wire.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), sent.begin()));
        for (std::size_t i = 0; i < 128; ++i)
            ASSERT_TRUE(std::equal(c.wire.begin(), c.wire.end(),
                                   sent.begin() + 4 + static_cast<long>(i * c.wire.size())));
        EXPECT_EQ(sent, wx::block(1, std::vector<std::uint8_t>(128, c.byte)));
    }
}

TEST_F(WxTest, ThreeBlocksGoOutWithoutWaitingTheFourthWaits) {
    wx::Receiver far(*machine, *peer);
    far.reply = [](const wx::Receiver::Copy&, int index) -> std::vector<std::uint8_t> {
        if (index < 3) return {};
        return {ACK, 1}; // block 1, late
    };
    far.ask();
    std::int16_t position = 0;
    for (int call = 1; call <= 3; ++call) {
        ASSERT_EQ(vqpwxsnd(p, &position), 'S') << call;
        EXPECT_EQ(count_of(VQS_TXACK), 0) << call;
    }
    ASSERT_EQ(vqpwxsnd(p, &position), 'S');
    EXPECT_EQ(count_of(VQS_TXACK), 1);
    EXPECT_EQ(p->sentblks, 4);
    EXPECT_EQ(p->ackblks, 1);
}

TEST_F(WxTest, SilentReceiverWithFullWindowGetsTenCopiesThenCancel) {
    wx::Receiver far(*machine, *peer);
    far.reply = [](const wx::Receiver::Copy&, int) { return std::vector<std::uint8_t>{}; };
    far.ask();
    std::int16_t position = 0;
    for (int call = 1; call <= 3; ++call) ASSERT_EQ(vqpwxsnd(p, &position), 'S');
    EXPECT_EQ(vqpwxsnd(p, &position), 'R');
    settle();
    std::vector<int> numbers;
    for (const auto& c : far.copies) numbers.push_back(c.number);
    std::vector<int> expected{1, 2, 3};
    expected.insert(expected.end(), 10, 4);
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(far.cans, 4);
    EXPECT_EQ(values_of(VQS_TXACK), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(p->init, 1);
}

TEST_F(WxTest, ReplySequenceArithmetic) {
    const struct {
        const char* name;
        std::int16_t ackblks, sentblks; // before the call, which sends block sentblks + 1
        std::vector<std::uint8_t> reply;
        std::int16_t result;
        std::int16_t sent_after, acked_after, position;
    } cases[] = {
        {"NAK 2 names block 6 of 5..8", 4, 7, {NAK, 2}, 'E', 5, 5, 5},
        {"ACK 1 names block 5", 4, 4, {ACK, 1}, 'S', 5, 5, 0},
        {"ACK 3 names unsent block 7", 4, 4, {ACK, 3}, 'S', 5, 4, 0},
        {"ACK 0 names the fourth block out", 4, 7, {ACK, 0}, 'S', 8, 8, 0},
        {"NAK 3 names block 7 of 7..10", 6, 9, {NAK, 3}, 'E', 6, 6, 6},
        {"NAK 1 wraps to block 5 of 3..6", 2, 5, {NAK, 1}, 'E', 4, 4, 4},
        {"NAK with far window keeps ackblks", 0, 3, {NAK, 0}, 'E', 3, 0, 3},
        {"two CAN cancel", 4, 7, {CAN, CAN}, 24, 8, 4, 0},
        {"CAN and a sequence byte cancel", 4, 7, {CAN, 2}, 24, 8, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->init = 0;
        p->ackblks = c.ackblks;
        p->sentblks = c.sentblks;
        const auto reply = c.reply;
        // The reply arrives while the block is still on its way out.
        peer->on_byte = [reply](pc::TestPeer& pr, std::uint8_t b) {
            if (b == SYN) pr.inject(std::span<const std::uint8_t>(reply));
        };
        std::int16_t position = 0;
        EXPECT_EQ(vqpwxsnd(p, &position), c.result);
        EXPECT_EQ(p->sentblks, c.sent_after);
        EXPECT_EQ(p->ackblks, c.acked_after);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(p->init, c.result == 24 ? 1 : 0);
        peer->on_byte = nullptr;
        settle();
        vq_purge(1);
    }
}

TEST_F(WxTest, GoBackResendsFromTheNamedBlock) {
    wx::Receiver far(*machine, *peer);
    bool nakked = false;
    far.reply = [&far, &nakked](const wx::Receiver::Copy& copy, int) -> std::vector<std::uint8_t> {
        if (copy.number == 2 && !nakked) { // as if block 2 arrived damaged
            nakked = true;
            return {NAK, 2};
        }
        if (copy.number == (far.expected & 0xFF) && copy.good)
            return {ACK, static_cast<std::uint8_t>(copy.number & 3)};
        return {}; // blocks sent before the NAK was seen
    };
    far.ask();
    const auto file = xpeer::pattern(600, 3);
    std::vector<long> seeks;
    EXPECT_EQ(send_all(file, &seeks), 'S');
    EXPECT_EQ(seeks, std::vector<long>{128});
    EXPECT_EQ(far.data, padded(file));
    EXPECT_EQ(far.eots, 2);
}

TEST_F(WxTest, SilenceWhileTheWindowDrainsIsNeverSuccess) {
    wx::Receiver far(*machine, *peer);
    far.reply = [](const wx::Receiver::Copy&, int) { return std::vector<std::uint8_t>{}; };
    far.ask();
    std::int16_t position = 0;
    ASSERT_EQ(vqpwxsnd(p, &position), 'S');
    ASSERT_EQ(vqpwxsnd(p, &position), 'S');
    position = -1;
    // Blocks 1 and 2 were never acknowledged: the caller must send them again.
    EXPECT_EQ(vqpwxsnd(p, &position), 'E');
    EXPECT_EQ(position, 0);
    EXPECT_EQ(far.eots, 0);

    // A receiver that stays silent ends the transfer with a failure, no EOT sent.
    vqp_setproto(p, VQP_WXMODEM, 1);
    far.ask();
    EXPECT_EQ(send_all(xpeer::pattern(300, 4)), 'R');
    EXPECT_EQ(far.eots, 0);
    EXPECT_TRUE(far.data.empty());
}

TEST_F(WxTest, WholeFilesAndTheEndOfTransmission) {
    const struct {
        const char* name;
        std::size_t size;
        std::vector<std::uint8_t> eot_replies;
        std::int16_t result;
        int eots, cans;
    } cases[] = {
        {"empty file", 0, {NAK, ACK}, 'S', 2, 0},
        {"one byte", 1, {NAK, ACK}, 'S', 2, 0},
        {"five blocks", 640, {NAK, ACK}, 'S', 2, 0},
        {"EOT answered with CAN", 129, {CAN}, 24, 1, 0},
        {"EOTs unanswered", 129, {0, 0, 0, 0}, 24, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vqp_setproto(p, VQP_WXMODEM, 1);
        wx::Receiver far(*machine, *peer);
        far.eot_replies = c.eot_replies;
        far.ask();
        const auto file = xpeer::pattern(c.size, 9);
        EXPECT_EQ(send_all(file), c.result);
        settle();
        EXPECT_EQ(far.data, padded(file));
        EXPECT_EQ(far.eots, c.eots);
        EXPECT_EQ(far.cans, c.cans);
        EXPECT_EQ(p->init, 1);
        peer->on_byte = nullptr;
    }
}

TEST_F(WxTest, ALateBlockReplyIsNotTakenForTheEotAnswer) {
    p->init = 0;
    p->ackblks = 5;
    p->sentblks = 5;
    int eots = 0;
    peer->on_byte = [&eots](pc::TestPeer& pr, std::uint8_t b) {
        if (b != EOT) return;
        ++eots;
        // The first EOT meets a reply to a repeated block still on its way, then the NAK.
        const std::vector<std::uint8_t> answer =
            eots == 1 ? std::vector<std::uint8_t>{ACK, 1, NAK} : std::vector<std::uint8_t>{ACK};
        pr.inject(std::span<const std::uint8_t>(answer));
    };
    std::int16_t position = -1;
    EXPECT_EQ(vqpwxsnd(p, &position), 'S');
    EXPECT_EQ(eots, 2);
    peer->on_byte = nullptr;
}

TEST_F(WxTest, SenderStartHandshakeGivesUpWithoutCancel) {
    std::int16_t position = 0;
    EXPECT_EQ(vqpwxsnd(p, &position), 'R');
    settle();
    EXPECT_TRUE(peer->sent_bytes().empty());
    EXPECT_EQ(p->init, 1);
    EXPECT_EQ(values_of(VQS_TXSTART), std::vector<std::int32_t>{0});

    inject_later({CAN});
    EXPECT_EQ(vqpwxsnd(p, &position), 24);
    settle();
    EXPECT_TRUE(peer->sent_bytes().empty());
}

TEST_F(WxTest, AbortWorksWhileTheLineHoldsTheBlock) {
    inject_later({'W'});
    ASSERT_EQ(vq_sethwflow(1, 0x02), 0); // the peer keeps CTS off: the transmitter is held
    vqp_abort = abort_when_held;
    std::int16_t position = 0;
    EXPECT_EQ(vqpwxsnd(p, &position), -1);
    EXPECT_EQ(p->init, 1);
}

// ---- receiver ----

TEST_F(WxTest, ReceiverUndoesTheEscapes) {
    std::vector<std::uint8_t> data(128);
    const std::uint8_t specials[] = {0x10, 0x11, 0x13, 0x16, 0x12, 0x14, 0x15, 0x50, 0x56};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = specials[i % sizeof specials];
    wx::script(*peer, {{'W', wx::block(1, data)}});
    EXPECT_EQ(vqpwxrec(p), 'S');
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p->buff));
    EXPECT_EQ(p->rec, 2);
    EXPECT_EQ(p->handshake[0], ACK);
    EXPECT_EQ(p->handshake[1], 1);
    EXPECT_EQ(p->init, 0);
}

TEST_F(WxTest, ReceiverOutcomes) {
    auto bad1 = wx::block(1);
    bad1[bad1.size() - 1] ^= 0x01; // CRC low byte (not an escaped one for this data)
    ASSERT_NE(bad1[bad1.size() - 2], DLE);
    auto cut1 = wx::block(1);
    cut1.resize(70); // a block broken off by the start of the next one
    auto cut9 = wx::block(9);
    cut9.resize(40);
    auto no_syn1 = wx::block(1);
    no_syn1.erase(no_syn1.begin()); // its SYN damaged on the way
    const struct {
        const char* name;
        std::vector<wx::Step> steps;
        std::int16_t result;
        std::string sent;
        int data_of; // block whose data must be in buff, 0 for none
    } cases[] = {
        {"a raw SYN inside a block starts a new one",
         {{'W', wx::cat({cut1, wx::block(1)})}},
         'S',
         "WN1",
         1},
        {"blocks sent before the NAK are skipped",
         {{'W', bad1}, {NAK, wx::cat({wx::block(2), wx::block(3), wx::block(4), wx::block(1)})}},
         'S',
         "WN1",
         1},
        // A block beyond the expected one means the expected one was lost (a damaged SYN or
        // SOH): the receiver asks for it again instead of giving up.
        {"a fourth block beyond the expected one is asked for again",
         {{'W', bad1},
          {NAK, wx::cat({wx::block(2), wx::block(3), wx::block(4), wx::block(5)})},
          {NAK, wx::block(1)}},
         'S',
         "WN1N1",
         1},
        {"the first block beyond the expected one is asked for again",
         {{'W', wx::block(2)}, {NAK, wx::block(1)}},
         'S',
         "WN1",
         1},
        {"a damaged SYN: the block after it is beyond",
         {{'W', wx::cat({no_syn1, wx::block(2)})}, {NAK, wx::block(1)}},
         'S',
         "WN1",
         1},
        // Stray bytes get no reply each; after them the line must go quiet, and the receiver
        // asks for the expected block.
        {"stray bytes, then quiet",
         {{'W', wx::cat({{SYN}, {'n', 'o', CAN, 'i', 's', 'e', 0x04, 0x04}})}, {NAK, wx::block(1)}},
         'S',
         "W<11>N1", // the NAK behind an XON: noise may have held the sender with an XOFF
         1},
        // While the sender turns round after the NAK, more trouble gets no second NAK: the
        // sender would go back twice, and the block it sent twice be acknowledged twice.
        {"no second NAK while the sender turns round",
         {{'W', wx::cat({cut1, cut9, wx::block(2), wx::block(3), wx::block(4)})},
          {NAK, wx::block(1)}},
         'S',
         "WN1",
         1},
        {"a lone CAN after the NAK is no reason for another",
         {{'W', bad1}, {NAK, wx::cat({{CAN}, wx::block(1)})}},
         'S',
         "WN1",
         1},
        // The sender waits for the answer to each EOT; a 0x04 with bytes right behind it is
        // data (Windowed XMODEM does not escape it), here the first bytes after a bad copy.
        {"two 0x04 data bytes after a bad copy are no end",
         {{'W', bad1}, {NAK, wx::cat({{EOT, EOT, 'd', 'a', 't', 'a'}, wx::block(1)})}},
         'S',
         "WN1",
         1},
        {"a 0x04 with bytes behind it at the start is no empty file",
         {{'W', wx::cat({{EOT, 'd', 'a', 't', 'a'}, wx::block(1)})}},
         'S',
         "W",
         1},
        {"silence: three W and no cancel", {}, 'T', "WWW", 0},
        {"CAN answers the start", {{'W', {CAN}}}, 24, "W", 0},
        {"an empty file: EOT at once", {{'W', {EOT}}, {NAK, {EOT}}}, 4, "WNA", 0},
        {"a block is returned before the EOT behind it",
         {{'W', wx::cat({wx::block(1), {EOT}})}},
         'S',
         "W",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vqp_setproto(p, VQP_WXMODEM, 1);
        peer->clear_sent();
        std::memset(p->buff, 0, 128);
        wx::script(*peer, c.steps);
        EXPECT_EQ(vqpwxrec(p), c.result);
        settle();
        EXPECT_EQ(wx::shape(peer->sent_bytes()), c.sent);
        if (c.data_of != 0) {
            const auto data = wx::data_of(c.data_of);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), p->buff));
        }
        EXPECT_EQ(p->init, (c.result == 'S') ? 0 : 1);
        vq_purge(1);
    }
}

TEST_F(WxTest, ReceiverReportsEachStartAttempt) {
    EXPECT_EQ(vqpwxrec(p), 'T');
    EXPECT_EQ(values_of(VQS_RXWAIT), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(count_of(VQS_RXBLOCK), 0);
}

TEST_F(WxTest, ReceiverEndings) {
    const struct {
        const char* name;
        std::vector<wx::Step> steps; // the first step's trigger 0 means: at once
        std::int16_t result;
        std::string sent;
    } cases[] = {
        {"EOT is NAKed, the second EOT ACKed", {{0, {EOT}}, {NAK, {EOT}}}, 4, "NA"},
        {"three CAN return without a cancel", {{0, {CAN, CAN, CAN}}}, 24, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->init = 0;
        p->rec = 9;
        p->handshake[0] = 0;
        p->handshake[1] = 0xFF;
        peer->clear_sent();
        std::vector<wx::Step> rest(c.steps.begin() + 1, c.steps.end());
        wx::script(*peer, rest);
        inject_later(c.steps.front().bytes);
        EXPECT_EQ(vqpwxrec(p), c.result);
        settle();
        const auto sent = wx::shape(peer->sent_bytes());
        if (c.result == 4) {
            EXPECT_EQ(sent, c.sent);
        }
        EXPECT_EQ(sent.find('X'), std::string::npos);
        EXPECT_EQ(p->init, 1);
        vq_purge(1);
    }
}

TEST_F(WxTest, ReceiverTakesRepeatsAsDuplicatesAcrossTheWrap) {
    const struct {
        std::uint16_t rec;
        int number;
        std::int16_t result;
        std::uint8_t reply, sequence;
    } cases[] = {
        {256, 255, 'D', ACK, 3}, {257, 254, 'D', ACK, 2}, {5, 3, 'D', ACK, 3},
        {256, 256, 'S', ACK, 0}, {300, 300, 'S', ACK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rec * 1000 + c.number);
        p->init = 0;
        p->rec = c.rec;
        p->handshake[0] = 0;
        p->handshake[1] = 0xFF;
        peer->clear_sent();
        inject_later(wx::block(c.number));
        EXPECT_EQ(vqpwxrec(p), c.result);
        EXPECT_EQ(p->handshake[0], c.reply);
        EXPECT_EQ(p->handshake[1], c.sequence);
        EXPECT_EQ(p->rec, c.result == 'S' ? c.rec + 1 : c.rec);
        vq_purge(1);
    }
}

// Block 1 while block 256 (number 0) is expected lies ahead across the wrap: the expected block
// is asked for again (NAK 0), and the blocks behind the lost one are dropped until it comes.
TEST_F(WxTest, ReceiverAsksAgainForABlockBeyondAcrossTheWrap) {
    p->init = 0;
    p->rec = 256;
    p->handshake[0] = 0;
    p->handshake[1] = 0xFF;
    wx::script(*peer, {{NAK, wx::cat({wx::block(2), wx::block(256)})}});
    inject_later(wx::block(1));
    EXPECT_EQ(vqpwxrec(p), 'S');
    EXPECT_EQ(p->rec, 257);
    EXPECT_EQ(wx::shape(peer->sent_bytes()), "N0");
    const auto data = wx::data_of(256);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p->buff));
}

TEST_F(WxTest, ReceiverLocalAbortCancels) {
    vqp_abort = abort_always;
    EXPECT_EQ(vqpwxrec(p), 24);
    settle();
    EXPECT_EQ(wx::shape(peer->sent_bytes()), "XXX");
    EXPECT_EQ(p->init, 1);
}

} // namespace
