// The XMODEM block engine against scripted far ends on the virtual clock.
#include "fixture.h"
#include "xpeer.h"

#include <cstring>
#include <fstream>

using xpeer::encode_block;
using xpeer::script;
using xpeer::SEC;
using xpeer::Step;

namespace {
std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<std::uint8_t> block(int number, bool crc = true, std::size_t size = 128) {
    return encode_block(number, xpeer::pattern(size, static_cast<unsigned>(number)), crc);
}

// A far end that answers each 128-byte CRC block copy (133 bytes on the line) with the next of
// `replies`; 0: no answer to that copy.
std::function<void(pc::TestPeer&, std::uint8_t)> reply_per_copy(std::vector<std::uint8_t> replies) {
    return [n = std::size_t{0}, copy = std::size_t{0}, replies](pc::TestPeer& pr,
                                                                std::uint8_t) mutable {
        if (++n % 133 != 0 || copy >= replies.size()) return;
        if (replies[copy] != 0) pr.inject(replies[copy]);
        ++copy;
    };
}

// The library's bytes with block bodies shown as "[n]": SOH/STX blocks are recognised by size.
std::string shape(const std::vector<std::uint8_t>& sent, int crc_bytes) {
    std::string out;
    for (std::size_t i = 0; i < sent.size();) {
        const std::uint8_t b = sent[i];
        if ((b == SOH || b == STX) && i + 2 < sent.size()) {
            const std::size_t len =
                3 + (b == STX ? 1024 : 128) + static_cast<std::size_t>(crc_bytes);
            out += (b == STX ? "[K" : "[") + std::to_string(sent[i + 1]) + "]";
            i += len;
            continue;
        }
        switch (b) {
        case ACK:
            out += "A";
            break;
        case NAK:
            out += "N";
            break;
        case CAN:
            out += "X";
            break;
        case EOT:
            out += "E";
            break;
        default:
            out += static_cast<char>(b);
            break;
        }
        ++i;
    }
    return out;
}
} // namespace

class Receiver : public ProtoTest {
  protected:
    void SetUp() override {
        ProtoTest::SetUp();
        vqp_setproto(p, VQP_XMODEM, 1);
    }
};

TEST_F(Receiver, OutcomesOfOneCall) {
    auto bad_complement = block(1);
    bad_complement[2] ^= 0x01;
    auto bad_crc = block(1);
    bad_crc.back() ^= 0x80;
    auto short_block = block(1);
    short_block.resize(60); // the rest never comes: a time-out inside the block
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::int16_t result;
        std::string sent; // shape of what the library sent
        int errors;
    };
    const Case cases[] = {
        {"good block, no ACK yet", {{'C', block(1)}}, 'S', "C", 0},
        {"bad complement", {{'C', bad_complement}, {NAK, block(1)}}, 'S', "CN", 1},
        {"bad crc", {{'C', bad_crc}, {NAK, block(1)}}, 'S', "CN", 1},
        {"short block", {{'C', short_block}, {NAK, block(1)}}, 'S', "CN", 1},
        // Behind the NAK that asks for the second EOT nothing is sent: an owed ACK sent again
        // there would be taken for the answer to the second EOT.
        {"EOT EOT", {{'C', {EOT}}, {NAK, {EOT}}}, 4, "CNA", 0},
        {"CAN CAN CAN", {{'C', {CAN}}, {NAK, {CAN}}, {NAK, {CAN}}}, 24, "CNCNC", 0},
        {"CAN silence CAN", {{'C', {CAN}}, {NAK, {}}, {'C', {}}, {'C', {CAN}}}, 24, "CNCC", 0},
        {"other character resets CAN count",
         {{'C', {CAN}},
          {NAK, {CAN}},
          {NAK, {'x'}},
          {'C', {}}, // the pass goes on after the stray byte until the line is quiet
          {'C', {CAN}},
          {NAK, {CAN}},
          {NAK, {CAN}}},
         24,
         "CNCNCCNCNC",
         0},
        // Bytes that start no block are skipped without a reply; after them the line must go
        // quiet before the receiver asks again.
        {"a modem's result line before the first block",
         {{'C', cat({text("\r\nCONNECT 9600\r\n"), block(1)})}},
         'S',
         "C",
         0},
        {"ten stray bytes, then quiet", {{'C', text("xxxxxxxxxx")}, {'C', block(1)}}, 'S', "CC", 0},
        {"a lone CAN among stray bytes is one of them",
         {{'C', text("x\x18y")}, {'C', block(1)}},
         'S',
         "CC",
         0},
        {"three CANs behind stray bytes cancel", {{'C', text("xy\x18\x18\x18")}}, 24, "C", 0},
        {"an EOT among stray bytes is one of them",
         {{'C', text("x\x04")}, {'C', block(1)}},
         'S',
         "CC",
         0},
        {"the rest of a damaged block",
         {{'C', bad_crc}, {NAK, cat({text("tail"), block(1)})}},
         'S',
         "CN",
         1},
        {"no block start", {}, 'T', "CCCCCCCCCCXXX", 0},
        // A sender that vanishes after one EOT or CAN: the silences count as attempts.
        {"EOT then silence", {{'C', {EOT}}}, 'T', "CNXXX", 0},
        {"CAN then silence", {{'C', {CAN}}}, 'T', "CNCCCCCCCCCCXXX", 0},
        {"out of sequence", {{'C', block(3)}}, -1, "CXXX", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqp_setproto(p, VQP_XMODEM, 1);
        peer->clear_sent();
        script(*peer, c.steps);
        const std::int16_t r = vqpxmrec(p);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(shape(peer->sent_bytes(), 2), c.sent);
        EXPECT_EQ(p->errors, c.errors);
        EXPECT_EQ(p->init, r == 'S' ? 0 : 1);
        if (r == 'S') {
            EXPECT_EQ(p->rec, 2);
            EXPECT_EQ(p->rbsize, 128);
            EXPECT_EQ(p->handshake[0], ACK);
            EXPECT_EQ(std::memcmp(p->buff, xpeer::pattern(128, 1).data(), 128), 0);
        }
        machine->advance(30 * SEC); // let the line settle between cases
        vq_purge(1);
    }
}

// A sender whose first EOT went unanswered (the NAK lost) sends it again after its own time-out.
TEST_F(Receiver, EotSilenceEot) {
    p->init = 0;
    p->rec = 2;
    p->handshake[0] = ACK;
    script(*peer, {{ACK, {EOT}}});
    machine->schedule(machine->now_ns() + 12 * SEC, [this] { peer->inject(EOT); });
    EXPECT_EQ(vqpxmrec(p), 4);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "ANA");
}

TEST_F(Receiver, TenBadCopiesEndWithRetriesAndCancel) {
    auto bad = block(1);
    bad[5] ^= 0xFF;
    std::vector<Step> steps{{'C', bad}};
    for (int i = 0; i < 9; ++i) steps.push_back({NAK, bad});
    script(*peer, steps);
    EXPECT_EQ(vqpxmrec(p), 'R');
    EXPECT_EQ(p->errors, 10);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "CNNNNNNNNNXXX");
    EXPECT_EQ(p->handshake[0], CAN);
    EXPECT_EQ(p->init, 1);
    EXPECT_EQ(values_of(VQS_RXBLOCK), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(Receiver, AckGoesOutAtTheNextCallAndDuplicatesAreDropped) {
    script(*peer, {{'C', block(1)}, {ACK, block(1)}, {ACK, block(2)}});
    EXPECT_EQ(vqpxmrec(p), 'S');
    machine->advance(5 * SEC);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "C"); // never acknowledged while the caller works
    EXPECT_EQ(vqpxmrec(p), 'D');
    EXPECT_EQ(p->rec, 2);
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(p->rec, 3);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "CAA");
}

// Stray bytes while an ACK is owed may be the sender's next block with its start damaged: they
// are answered with a NAK once the line is quiet, never with the ACK again (the sender would go
// on past a block the receiver does not hold).
TEST_F(Receiver, StrayBytesAfterAnAcceptedBlockAreAnsweredWithNak) {
    script(*peer, {{'C', block(1)}, {ACK, text("?garbled block 2?")}, {NAK, block(2)}});
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(p->rec, 3);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "CAN");
    EXPECT_EQ(p->errors, 0);
}

// The ACK goes out once: a wait that ends in silence asks with NAK. A sender whose answer was
// damaged (lrzsz's sx then waits for a NAK), or whose next block was lost, sends again.
TEST_F(Receiver, SilenceAfterAnAckIsAnsweredWithNak) {
    script(*peer, {{'C', block(1)}, {ACK, {}}, {NAK, block(2)}});
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "CAN");
    EXPECT_EQ(p->rec, 3);
}

// A bad copy is answered only once the line is quiet: what still comes of a copy read out of
// step (here with a SOH in it) is not taken for the start of the next one.
TEST_F(Receiver, BadCopyIsAnsweredOnceTheLineIsQuiet) {
    auto bad = block(1);
    bad[60] ^= 0xFF;
    const auto rest = cat({{SOH}, xpeer::pattern(40, 9)});
    peer->on_byte = [&, nakked = false](pc::TestPeer& pr, std::uint8_t b) mutable {
        if (b == 'C') {
            pr.inject(std::span<const std::uint8_t>(bad));
            machine->schedule(machine->now_ns() + 3 * xpeer::MS,
                              [&pr, rest] { pr.inject(std::span<const std::uint8_t>(rest)); });
        } else if (b == NAK && !nakked) {
            nakked = true;
            machine->schedule(machine->now_ns() + 20 * xpeer::MS, [&pr] {
                const auto good = block(1);
                pr.inject(std::span<const std::uint8_t>(good));
            });
        }
    };
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(p->errors, 1);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "CN");
    EXPECT_EQ(std::memcmp(p->buff, xpeer::pattern(128, 1).data(), 128), 0);
}

// Bytes inserted into a copy (a burst of noise) shift its end: the receiver reads a block's
// worth and takes two of the sender's data bytes for the check, which now and then (1 in 65 536)
// match. The rest of the copy is then right behind them. A sender waits for the answer after
// each copy, so a copy with bytes waiting behind its check was longer than a block.
TEST_F(Receiver, ACopyWithBytesRightBehindItsCheckIsAskedForAgain) {
    auto data = xpeer::pattern(128, 5);
    const std::vector<std::uint8_t> burst = {0x8a, 0x91, 0x2c, 0x21, 0xfe, 0x07};
    constexpr long at = 40;
    std::vector<std::uint8_t> as_read(data.begin(), data.begin() + at);
    as_read.insert(as_read.end(), burst.begin(), burst.end());
    as_read.insert(as_read.end(), data.begin() + at, data.begin() + 122);
    const std::uint16_t check = docrc(as_read.data(), 128, 0);
    data[122] = static_cast<std::uint8_t>(check >> 8); // the two bytes read as the check match
    data[123] = static_cast<std::uint8_t>(check);
    const auto good = encode_block(1, data, true);
    auto noisy = good;
    noisy.insert(noisy.begin() + 3 + at, burst.begin(), burst.end());
    script(*peer, {{'C', noisy}, {NAK, good}});
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(std::memcmp(p->buff, data.data(), 128), 0);
    EXPECT_EQ(p->errors, 1);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "CN");
}

TEST_F(Receiver, BlockNumbersAcross256) {
    struct Case {
        int number;
        std::int16_t result;
    };
    for (const Case c : {Case{0, 'D'}, Case{1, 'S'}, Case{5, -1}, Case{255, -1}}) {
        SCOPED_TRACE(c.number);
        p->init = 0;
        p->rec = 257;
        p->handshake[0] = ACK;
        script(*peer, {{ACK, block(c.number)}});
        EXPECT_EQ(vqpxmrec(p), c.result);
        EXPECT_EQ(p->rec, c.result == 'S' ? 258 : 257);
        machine->advance(30 * SEC);
        vq_purge(1);
    }
}

TEST_F(Receiver, TakesSizeFromHeaderAndChecksumWhenAsked) {
    vqp_setproto(p, VQP_XMODEM, 0);
    script(*peer, {{NAK, block(1, false, 1024)}, {ACK, block(2, false, 128)}});
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(p->rbsize, 1024);
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(p->rbsize, 128);
    EXPECT_EQ(p->errors, 0);
}

TEST_F(Receiver, YmodemExpectsBlockZeroFirst) {
    vqp_setproto(p, VQP_YMODEM, 0);
    script(*peer, {{'C', block(0)}});
    EXPECT_EQ(vqpxmrec(p), 'S');
    EXPECT_EQ(p->rec, 1);
}

TEST_F(Receiver, ZeroTimeoutMeansThreeSecondsPerCharacter) {
    for (int timeout : {0, 1}) {
        SCOPED_TRACE(timeout);
        vqp_setproto(p, VQP_XMODEM, 1);
        p->timeout = static_cast<std::uint8_t>(timeout);
        const auto whole = block(1);
        const std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 40);
        const std::vector<std::uint8_t> tail(whole.begin() + 40, whole.end());
        // A pause of 2.5 s inside the block: fine with 3 s, a bad copy with 1 s.
        peer->on_byte = [&, head, tail, whole, started = false](pc::TestPeer& pr,
                                                                std::uint8_t b) mutable {
            if (b == 'C' && !started) {
                started = true;
                pr.inject(std::span<const std::uint8_t>(head));
                machine->schedule(machine->now_ns() + 2 * SEC + SEC / 2,
                                  [&pr, tail] { pr.inject(std::span<const std::uint8_t>(tail)); });
            } else if (b == NAK) {
                pr.inject(std::span<const std::uint8_t>(whole));
            }
        };
        EXPECT_EQ(vqpxmrec(p), 'S');
        EXPECT_EQ(p->errors, timeout == 0 ? 0 : 1);
        if (timeout == 0) {
            EXPECT_EQ(p->timeout, 3);
        }
        machine->advance(30 * SEC);
        vq_purge(1);
    }
}

TEST_F(Receiver, AbortCancels) {
    vqp_abort = []() -> std::int16_t { return 1; };
    EXPECT_EQ(vqpxmrec(p), -1);
    EXPECT_EQ(shape(peer->sent_bytes(), 2), "XXX");
    EXPECT_EQ(p->init, 1);
    EXPECT_EQ(p->handshake[0], CAN);
}

class Sender : public ProtoTest {
  protected:
    void SetUp() override {
        ProtoTest::SetUp();
        vqp_setproto(p, VQP_XMODEM, 1);
        std::memcpy(p->buff, xpeer::pattern(1024, 7).data(), 1024);
    }
    void start_with(std::uint8_t c) {
        machine->schedule(machine->now_ns() + xpeer::MS, [this, c] { peer->inject(c); });
    }
};

TEST_F(Sender, StartCharacterChoosesTheCheck) {
    struct Case {
        std::uint8_t start;
        std::int16_t crcmode;
        std::size_t block_bytes;
    };
    for (const Case c : {Case{NAK, 0, 132}, Case{'C', 1, 133}}) {
        SCOPED_TRACE(c.start);
        vqp_setproto(p, VQP_XMODEM, c.start == NAK ? 1 : 0); // the receiver decides, not us
        peer->clear_sent();
        start_with(c.start);
        peer->on_byte = [n = std::size_t{0}, c](pc::TestPeer& pr, std::uint8_t) mutable {
            if (++n == c.block_bytes) pr.inject(ACK);
        };
        EXPECT_EQ(vqpxmsnd(p), 'S');
        EXPECT_EQ(p->crcmode, c.crcmode);
        EXPECT_EQ(peer->sent_bytes(), encode_block(1, xpeer::pattern(128, 7), c.crcmode == 1));
        EXPECT_EQ(p->rec, 2);
        EXPECT_EQ(p->init, 0);
    }
}

TEST_F(Sender, OutcomesOfOneCall) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> replies; // one per block copy sent
        std::int16_t result;
        int copies;
        bool cancelled; // eight CAN after the copies
    };
    const Case cases[] = {
        {"acknowledged", {ACK}, 'S', 1, false},
        {"NAK, garbage, then ACK", {NAK, 'x', ACK}, 'S', 3, false},
        {"silence then ACK", {0, ACK}, 'S', 2, false},
        {"one CAN cancels", {NAK, CAN}, 24, 2, false},
        {"ten failures", {NAK, NAK, NAK, NAK, NAK, NAK, NAK, NAK, NAK, NAK}, 'R', 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqp_setproto(p, VQP_XMODEM, 1);
        peer->clear_sent();
        start_with('C');
        peer->on_byte = reply_per_copy(c.replies);
        EXPECT_EQ(vqpxmsnd(p), c.result);
        const auto sent = peer->sent_bytes();
        EXPECT_EQ(sent.size(), c.copies * 133u + (c.cancelled ? 8u : 0u));
        if (c.cancelled) {
            EXPECT_EQ(sent.back(), CAN);
        }
        EXPECT_EQ(p->init, c.result == 'S' ? 0 : 1);
        EXPECT_EQ(values_of(VQS_TXACK).back(), c.copies - 1);
        reports().clear();
        machine->advance(30 * SEC);
        vq_purge(1);
    }
}

// Noise is not an answer: neither a burst that comes instead of the ACK nor bytes left waiting
// from before the copy cost a copy of the block (ten of them used to end the transfer).
TEST_F(Sender, NoiseAroundTheAnswerCostsNoCopy) {
    const std::vector<std::uint8_t> burst = text("\x8a\x91,!\xfe\x07\x00\x42\x33\x13\x99\x77q");
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale bytes before the copy" : "a burst before the ACK");
        vqp_setproto(p, VQP_XMODEM, 1);
        p->init = 0;
        p->rec = 1;
        p->crcmode = 1;
        peer->clear_sent();
        if (stale) {
            peer->inject(std::span<const std::uint8_t>(burst));
            machine->advance(10 * xpeer::MS);
        }
        peer->on_byte = [n = 0, stale, burst](pc::TestPeer& pr, std::uint8_t) mutable {
            if (++n != 133) return;
            if (!stale) pr.inject(std::span<const std::uint8_t>(burst));
            pr.inject(ACK);
        };
        EXPECT_EQ(vqpxmsnd(p), 'S');
        EXPECT_EQ(peer->sent_bytes().size(), 133u);
        EXPECT_EQ(values_of(VQS_TXACK), std::vector<std::int32_t>{0});
        reports().clear();
        machine->advance(30 * SEC);
        vq_purge(1);
    }
}

TEST_F(Sender, StartHandshakeGivesUpWithoutCancelling) {
    EXPECT_EQ(vqpxmsnd(p), 'R');
    EXPECT_TRUE(peer->sent_bytes().empty());
    EXPECT_EQ(values_of(VQS_TXSTART),
              (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(p->init, 1);
    start_with(CAN);
    EXPECT_EQ(vqpxmsnd(p), 24);
    EXPECT_TRUE(peer->sent_bytes().empty());
}

TEST_F(Sender, BlockSizeByProtocolAndNumber) {
    struct Case {
        std::uint8_t protocol;
        bool init; // false: block 1 of a running transfer
        std::uint8_t header;
        int number;
    };
    for (const Case c : {Case{VQP_XMODEM, true, SOH, 1}, Case{VQP_XMODEM1K, true, STX, 1},
                         Case{VQP_YMODEM, true, SOH, 0}, Case{VQP_YMODEM, false, STX, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.protocol) * 10 + c.init);
        vqp_setproto(p, c.protocol, 1);
        if (!c.init) {
            p->init = 0;
            p->rec = 1;
            p->crcmode = 1;
        } else {
            start_with('C');
        }
        peer->clear_sent();
        const std::size_t len = (c.header == STX ? 1024u : 128u) + 5u;
        peer->on_byte = [n = std::size_t{0}, len](pc::TestPeer& pr, std::uint8_t) mutable {
            if (++n == len) pr.inject(ACK);
        };
        EXPECT_EQ(vqpxmsnd(p), 'S');
        const auto sent = peer->sent_bytes();
        ASSERT_EQ(sent.size(), len);
        EXPECT_EQ(sent[0], c.header);
        EXPECT_EQ(sent[1], c.number);
        machine->advance(30 * SEC);
        vq_purge(1);
    }
}

// A long block whose ACK was lost is held by the receiver: it is sent again whole however often
// it fails, and only the buffers after it go out as 128-byte blocks. Cut up, its first 128
// bytes would be taken for a repeat and the other seven for new data.
TEST_F(Sender, LongBlocksGiveWayOnlyAfterTheBlockInTrouble) {
    const auto data = xpeer::pattern(3072, 7);
    {
        std::ofstream f(path("f"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), 3072);
    }
    struct Case {
        const char* name;
        int failed_copies; // of block 1 after the first copy, whose ACK is lost
        std::vector<int> sizes;
    };
    std::vector<int> trouble(6, 1024);
    trouble.insert(trouble.end(), 16, 128);
    const Case cases[] = {
        {"one lost ACK", 0, {1024, 1024, 1024, 1024}},
        {"lost ACK, then four damaged copies", 4, trouble},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqp_setproto(p, VQP_XMODEM1K, 1);
        xpeer::RemoteReceiver remote(*machine, *peer, true, false);
        remote.lose_ack = [](const xpeer::RemoteReceiver::Copy& copy) { return copy.index == 0; };
        const int failed = c.failed_copies;
        remote.reply = [failed](const xpeer::RemoteReceiver::Copy& copy) -> std::uint8_t {
            return copy.index >= 1 && copy.index <= failed ? NAK : ACK;
        };
        vqxm_send(p, path("f").c_str());
        EXPECT_TRUE(remote.done);
        ASSERT_EQ(remote.files.size(), 1u);
        EXPECT_EQ(remote.files[0], data);
        std::vector<int> sizes;
        for (const auto& copy : remote.copies) sizes.push_back(copy.size);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(count_of(VQS_EOTACK), 1);
        reports().clear();
        machine->advance(30 * SEC);
        vq_purge(1);
    }
}

TEST_F(Sender, EndOfTransmission) {
    struct Case {
        std::vector<std::uint8_t> replies;
        std::int16_t result;
        std::size_t eots;
        bool cancelled;
    };
    // 0: no answer to that EOT. A receiver that answers goes on being asked (11 EOTs in all);
    // one that has gone quiet (it ended behind an answer its pty lost) is asked twice.
    const Case cases[] = {
        {{ACK}, 'S', 1, false},
        {{NAK, ACK}, 'S', 2, false},
        {{NAK, CAN}, 24, 2, false},
        {{0, ACK}, 'S', 2, false},
        {{NAK, NAK, NAK, NAK, NAK, 0, NAK, ACK}, 'S', 8, false},
        {{NAK, NAK, NAK, NAK, NAK, NAK, NAK, NAK, NAK, NAK, NAK}, 24, 11, true},
        {{}, 24, 2, true},
    };
    for (const Case& c : cases) {
        peer->clear_sent();
        p->init = 0;
        peer->on_byte = [i = std::size_t{0}, c](pc::TestPeer& pr, std::uint8_t b) mutable {
            if (b != EOT || i >= c.replies.size()) return;
            if (c.replies[i] != 0) pr.inject(c.replies[i]);
            ++i;
        };
        const std::uint64_t start = machine->now_ns();
        EXPECT_EQ(vqxteot(p), c.result);
        std::vector<std::uint8_t> want(c.eots, EOT);
        if (c.cancelled) want.insert(want.end(), {CAN, CAN, CAN});
        EXPECT_EQ(peer->sent_bytes(), want);
        EXPECT_EQ(p->init, 1);
        if (c.replies.empty()) {
            EXPECT_LT(machine->now_ns() - start, 21 * SEC);
        }
        machine->advance(1 * SEC);
        vq_purge(1);
    }
}

// The empty block 0 that ends a YMODEM batch: sent again when the receiver answers otherwise
// than ACK, and once more after silence.
TEST_F(Sender, BatchEndIsNotWaitedForLong) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> replies; // one per copy; 0: none
        std::int16_t result;
        int copies;
    };
    const Case cases[] = {
        {"acknowledged", {ACK}, 'S', 1},     {"NAK then ACK", {NAK, ACK}, 'S', 2},
        {"answers lost", {}, 'T', 2},        {"first copy lost", {0, ACK}, 'S', 2},
        {"NAK then silence", {NAK}, 'T', 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqp_setproto(p, VQP_YMODEM, 1);
        std::memset(p->buff, 0, 128);
        peer->clear_sent();
        start_with('C');
        peer->on_byte = reply_per_copy(c.replies);
        const std::uint64_t start = machine->now_ns();
        EXPECT_EQ(_vqx_sendend(p), c.result);
        EXPECT_EQ(peer->sent_bytes().size(), c.copies * 133u);
        EXPECT_EQ(peer->sent_bytes()[1], 0); // block number 0
        EXPECT_LT(machine->now_ns() - start, 7 * SEC);
        machine->advance(1 * SEC);
        vq_purge(1);
    }
}

// A cancel on a timed line: the receiver must be able to see it.
class SenderCancel : public Sender {
  protected:
    SenderCancel() { pacing = pc::Pacing::timed; }
    static inline bool stop = false;
    void SetUp() override {
        Sender::SetUp();
        stop = false;
        vqp_abort = []() -> std::int16_t { return stop ? 1 : 0; };
    }
    // Times of the bytes sent from the `first`, relative to `since`.
    std::vector<std::uint64_t> times_from(std::size_t first, std::uint64_t since) const {
        std::vector<std::uint64_t> t;
        for (std::size_t i = first; i < peer->sent().size(); ++i)
            t.push_back(peer->sent()[i].time_ns - since);
        return t;
    }
};

// Esc pressed while a block is on its way: the block goes out whole, the receiver answers it
// (and, as lrzsz's receivers do, empties its input), and only then come the CANs.
TEST_F(SenderCancel, AfterTheBlockInFlightAndItsAnswer) {
    start_with('C');
    std::uint64_t answered = 0;
    peer->on_byte = [&, n = 0](pc::TestPeer& pr, std::uint8_t) mutable {
        if (++n == 50) stop = true;
        if (n == 133) {
            answered = machine->now_ns();
            pr.inject(ACK);
        }
    };
    EXPECT_EQ(vqpxmsnd(p), -1);
    const auto sent = peer->sent_bytes();
    ASSERT_EQ(sent.size(), 133u + 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 133),
              encode_block(1, xpeer::pattern(128, 7), true));
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin() + 133, sent.end()),
              std::vector<std::uint8_t>(8, CAN));
    ASSERT_NE(answered, 0u);
    const auto cans = times_from(133, answered);
    EXPECT_GT(cans.front(), 200 * xpeer::MS); // the line was let go quiet first
    EXPECT_LT(cans.back(), 1 * SEC);
    EXPECT_EQ(p->init, 1);
}

// The CANs go out again while the receiver keeps asking (it did not see them), three bursts at
// most; a receiver that answers with its own CAN, or goes quiet, has stopped.
TEST_F(SenderCancel, RepeatedWhileTheReceiverTalks) {
    struct Case {
        const char* name;
        std::uint8_t answer; // to the last CAN of each burst; 0: none
        std::size_t cans;
    };
    for (const Case c :
         {Case{"quiet", 0, 8}, Case{"asks again", 'C', 24}, Case{"answers with CAN", CAN, 8}}) {
        SCOPED_TRACE(c.name);
        p->init = 1;
        peer->clear_sent();
        stop = true; // Esc during the start handshake
        peer->on_byte = [&, n = std::size_t{0}](pc::TestPeer& pr, std::uint8_t b) mutable {
            if (b == CAN && ++n % 8 == 0 && c.answer != 0) pr.inject(c.answer);
        };
        const std::uint64_t start = machine->now_ns();
        EXPECT_EQ(vqpxmsnd(p), -1);
        EXPECT_EQ(peer->sent_bytes(), std::vector<std::uint8_t>(c.cans, CAN));
        EXPECT_LT(machine->now_ns() - start, 6 * SEC);
        stop = false;
        machine->advance(1 * SEC);
        vq_purge(1);
    }
}

// A transmitter held for good by flow control neither hangs the engine nor the abort key.
TEST_F(Sender, HeldLineEndsAndAbortStillWorks) {
    start_with('C');
    machine->advance(10 * xpeer::MS);
    ASSERT_EQ(vq_sethwflow(1, 0x02), 0); // the peer keeps CTS off: the transmitter is held
    p->init = 0;
    EXPECT_EQ(vqpxmsnd(p), 'R');
    p->init = 0;
    static int polls;
    polls = 0;
    vqp_abort = []() -> std::int16_t { return ++polls > 50 ? 1 : 0; };
    EXPECT_EQ(vqpxmsnd(p), -1);
}

TEST_F(Sender, StartCharacterAlreadyWaitingIsTakenStaleBytesAreNot) {
    struct Case {
        const char* waiting;
        std::int16_t result; // no start character comes later
        int block_bytes;
    };
    // Two CANs among them are a cancel (rb refuses a file it has right behind its ACK).
    for (const Case c : {Case{"C", 'S', 133}, Case{"xy\x15", 'S', 132}, Case{"Cxy", 'R', 0},
                         Case{"\x18\x18\x18\x08\x08", 24, 0},
                         Case{"\x18"
                              "x\x18"
                              "C",
                              'S', 133}}) {
        SCOPED_TRACE(c.waiting);
        vqp_setproto(p, VQP_XMODEM, 1);
        peer->inject(c.waiting);
        machine->advance(10 * xpeer::MS);
        peer->clear_sent();
        peer->on_byte = [n = 0, c](pc::TestPeer& pr, std::uint8_t) mutable {
            if (++n == c.block_bytes) pr.inject(ACK);
        };
        EXPECT_EQ(vqpxmsnd(p), c.result);
        EXPECT_EQ(peer->sent_bytes().size(), static_cast<std::size_t>(c.block_bytes));
        machine->advance(30 * SEC);
        vq_purge(1);
    }
}
