// ZMODEM framing layer: escape coding, headers, subpackets, the header hunt, per-speed timing.
#include "zmtest.h"

#include <cstring>

using namespace zmt;

namespace {

// Shared helper for tests that compare what the library puts on the line with bytes given
// literally or built by the reference encoder Enc.
class ZmFraming : public ZmodemTest {
  protected:
    // The peer's record is cleared first, so the result holds only what this action sent; drain()
    // comes before the read so that bytes still queued for the line are counted. Frames gathered
    // in dec are left alone, which is why tests clear dec.frames themselves.
    Bytes sent_after(const std::function<void()>& action) {
        peer->clear_sent();
        action();
        drain();
        return peer->sent_bytes();
    }
};

// `in` goes to the library in one zsendbytes call and `out` is the exact line image expected. One
// call matters, since the rule for 0x0F looks at the byte before it.
struct EscapeCase {
    const char* what;
    Bytes in;
    Bytes out;
};

// An escaped byte goes out as 0x18 and then the byte XOR 0x40, so 0x11 becomes 0x18 0x51 and 0x91
// becomes 0x18 0xD1. 0x0F and 0x8F are escaped only right behind 0x40. In the case 0x40 0x18 0x0F
// the byte before 0x0F is 0x18, so 0x0F goes out bare.
TEST_F(ZmFraming, EscapeCodingOfOneCall) {
    const EscapeCase cases[] = {
        {"flow and escape bytes, both halves",
         {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x98},
         {0x18, 0x50, 0x18, 0x51, 0x18, 0x53, 0x18, 0x58, 0x18, 0xD0, 0x18, 0xD1, 0x18, 0xD3, 0x18,
          0xD8}},
        {"CR, DEL, 0xFF and other controls pass",
         {0x0D, 0x7F, 0xFF, 0x00, 0x8D, 0x12},
         {0x0D, 0x7F, 0xFF, 0x00, 0x8D, 0x12}},
        {"0x0F and 0x8F after @", {0x40, 0x0F, 0x40, 0x8F}, {0x40, 0x18, 0x4F, 0x40, 0x18, 0xCF}},
        {"0x0F at the start or after another byte",
         {0x0F, 0x41, 0x0F, 0x8F},
         {0x0F, 0x41, 0x0F, 0x8F}},
        {"0x0D after @ is not escaped", {0x40, 0x0D, 0x40, 0x8D}, {0x40, 0x0D, 0x40, 0x8D}},
        {"an escaped byte is what came before", {0x40, 0x18, 0x0F}, {0x40, 0x18, 0x58, 0x0F}},
        {"empty", {}, {}},
    };
    for (const EscapeCase& c : cases) {
        Bytes got = sent_after(
            [&] { zsendbytes(p, c.in.data(), static_cast<std::uint16_t>(c.in.size())); });
        EXPECT_EQ(got, c.out) << c.what;
    }
}

// A receiver's ZRINIT may ask for more than the basic set: ESCCTL every control character
// (C0, C1, DEL and 0xFF), ESC8 those with bit 7 set. Every byte still reads back unchanged.
TEST_F(ZmFraming, EscapingAskedForByTheReceiver) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto c0 = [](int c) { return c < 0x20; };
    auto c1 = [](int c) { return c >= 0x80 && c < 0xA0; };
    struct Case {
        const char* what;
        std::uint8_t flags;
        // True for a byte value that may appear on the line without a prefix under these flags.
        // The sets are spelled out here rather than taken from the library, so an error in its
        // table shows up.
        std::function<bool(int)> bare_allowed; // besides ZDLE, the escape prefix itself
    } cases[] = {
        {"basic", 0,
         [](int c) { return (c & 0x7F) != 0x10 && (c & 0x7F) != 0x11 && (c & 0x7F) != 0x13; }},
        {"ESCCTL", ESCCTL, [&](int c) { return !c0(c) && !c1(c) && c != 0x7F && c != 0xFF; }},
        {"ESC8", ESC8,
         [&](int c) {
             // ESC8 adds to the basic set and does not replace it: 0x10, 0x11 and 0x13 are still
             // refused bare, while other C0 controls such as 0x01 may pass.
             return !c1(c) && c != 0xFF && (c & 0x7F) != 0x10 && (c & 0x7F) != 0x11 &&
                    (c & 0x7F) != 0x13;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zsetescape(c.flags);
        Bytes buf(all);
        buf.resize(all.size() + 5);
        // The kind of header decides which CRC the subpackets behind it carry, so a CRC-32 header
        // has to go first. Its frame is then dropped, leaving the subpacket's frame as the one
        // back() finds.
        sent_after([&] { sendheader32(p, ZDATA); });
        dec.frames.clear();
        Bytes wire = sent_after([&] { senddata32(p, buf.data(), 256, ZCRCE); });
        bool escaped = false;
        for (std::uint8_t b : wire) {
            // The byte behind a prefix is exempt, as it is the coded half of a pair; the prefix
            // itself is skipped by the 0x18 test.
            if (!escaped && b != 0x18 && !c.bare_allowed(b)) ADD_FAILURE() << "bare " << int(b);
            // A 0x18 opens a pair only when it is not itself the second byte of one, so the flag
            // falls back to false after each pair.
            escaped = !escaped && b == 0x18;
        }
        ASSERT_FALSE(dec.frames.empty());
        EXPECT_TRUE(dec.frames.back().crc_ok);
        EXPECT_EQ(dec.frames.back().data, all);
        // The same bytes are fed back to the library, so its reader is checked against its own
        // sender as well as against dec.
        inject(wire);
        std::vector<std::uint8_t> rx(ZMAXSPLEN + 5);
        EXPECT_EQ(receiveda32(p, rx.data(), ZMAXSPLEN), GOTCRCE);
        EXPECT_EQ(Bytes(rx.begin(), rx.begin() + rxcount), all);
    }
    // The escape setting outlasts the calls that use it. Going back to 0 must also undo the wider
    // sets, shown by 0x00 and 0x01 going out bare again.
    zsetescape(0);
    EXPECT_EQ(sent_after([&] { zsendbytes(p, all.data(), 2); }), (Bytes{0x00, 0x01}));
}

// The CR and LF that end a hex header are taken with it (also with bit 7 set), so a subpacket
// behind a hex header starts where it should; anything else behind the header stays unread.
TEST_F(ZmFraming, HexHeaderTakesItsLineEnd) {
    // The first 18 bytes are four of lead-in (two asterisks, 0x18 and B) and 14 hex digits for the
    // type, four data bytes and two CRC bytes. Each case then supplies its own line end.
    Bytes body = Enc::hex_header(ZSINIT, {0, 0, 0, ESCCTL}); // ZSINIT, ZF0 = ESCCTL
    body.resize(18);                                         // without CR LF XON
    struct Case {
        const char* what;
        Bytes end;
        // With CR LF XON the header read takes CR and LF, and the XON is skipped as flow control
        // by the escaped read, so x comes next. An LF without a CR in front is not a line end and
        // is returned as data.
        int next; // what the next read of escaped data gives
    } cases[] = {
        {"CR LF XON", {'\r', '\n', 0x11, 'x'}, 'x'},
        {"with bit 7", {0x8D, 0x8A, 'x'}, 'x'},
        {"no line end", {'x'}, 'x'},
        {"LF alone stays", {'\n', 'x'}, '\n'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inject(cat({body, c.end}));
        EXPECT_EQ(zgetheader(p), ZSINIT);
        EXPECT_EQ(rxhdr[ZF0], ESCCTL);
        EXPECT_EQ(zgetzdl(p), c.next);
        // Drops what the case left unread, which would otherwise run into the next header.
        vq_purge(1);
    }
}

// Sent in one call, these two bytes would go out as 0x40 0x18 0x4F. Split over two calls, the 0x0F
// is bare because the byte before it is not carried over.
TEST_F(ZmFraming, EscapeStateStartsAfreshInEachCall) {
    const std::uint8_t at = 0x40, si = 0x0F;
    Bytes got = sent_after([&] {
        zsendbytes(p, &at, 1);
        zsendbytes(p, &si, 1);
    });
    EXPECT_EQ(got, (Bytes{0x40, 0x0F}));
}

TEST_F(ZmFraming, EveryByteValueSurvivesASubpacketRoundTrip) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (bool c32 : {false, true}) {
        Bytes buf(all);
        buf.resize(all.size() + 5);
        sent_after([&] { (c32 ? sendheader32 : sendheader16)(p, ZDATA); });
        Bytes wire =
            sent_after([&] { (c32 ? senddata32 : senddata16)(p, buf.data(), 256, ZCRCE); });
        // Nothing that a line could eat goes out bare.
        for (std::size_t i = 0; i < wire.size(); ++i) {
            // No tracking of pairs is needed: an escaped flow byte shows up as 0x51, 0x53, 0xD1 or
            // 0xD3, so one of these four values anywhere, check bytes included, was sent bare.
            if (wire[i] == 0x11 || wire[i] == 0x13 || wire[i] == 0x91 || wire[i] == 0x93)
                ADD_FAILURE() << "bare flow byte at " << i;
        }
        ASSERT_FALSE(dec.frames.empty());
        const Frame& f = dec.frames.back();
        EXPECT_EQ(f.kind, Frame::Kind::data);
        EXPECT_TRUE(f.crc_ok) << "crc32=" << c32;
        EXPECT_EQ(f.data, all);
        // And the library reads its own output back.
        inject(wire);
        std::vector<std::uint8_t> rx(ZMAXSPLEN + 5);
        // The reader is called directly and no header is injected, so the CRC width comes from the
        // function chosen here and not from receivedata.
        EXPECT_EQ((c32 ? receiveda32 : receiveda16)(p, rx.data(), ZMAXSPLEN), GOTCRCE);
        ASSERT_EQ(rxcount, 256);
        EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 256), all);
        dec.frames.clear();
    }
}

TEST_F(ZmFraming, HexHeadersOnTheWire) {
    struct Case {
        std::uint8_t type;
        Bytes d;
        // The digits are type, four data bytes and CRC-16: 01, 00080027 and 5775 for ZRINIT. An
        // empty text means that only the reference encoder is compared.
        std::string text; // after "**" ZDLE "B"
        bool xon;
    } cases[] = {
        {ZRINIT, {0x00, 0x08, 0x00, 0x27}, "01000800275775", true},
        {ZRPOS, {0x78, 0x56, 0x34, 0x12}, "09785634127886", true},
        {ZRQINIT, {0, 0, 0, 0}, "00000000000000", true},
        {ZACK, {0, 0, 0, 0}, "", false},
        {ZFIN, {0, 0, 0, 0}, "", false},
    };
    for (const Case& c : cases) {
        // The data bytes sit at txhdr[1] to txhdr[4]; the type is passed to the sender as an
        // argument.
        std::memcpy(txhdr + 1, c.d.data(), 4);
        Bytes got = sent_after([&] { zsendhexheader(p, c.type); });
        Bytes want = Enc::hex_header(c.type, c.d);
        // Checks the reference encoder against literal bytes first, so that it and the library
        // cannot agree on the same mistake unnoticed.
        if (!c.text.empty()) {
            Bytes lit{'*', '*', 0x18, 'B'};
            lit.insert(lit.end(), c.text.begin(), c.text.end());
            lit.insert(lit.end(), {'\r', '\n', 0x11});
            EXPECT_EQ(want, lit) << "reference encoder";
        }
        EXPECT_EQ(got, want) << "type " << int(c.type);
        // ZACK and ZFIN end without the XON that the other types here carry.
        EXPECT_EQ(got.back() == 0x11, c.xon) << "type " << int(c.type);
    }
}

// The position goes low byte first, so 0x12345678 is sent as 0x78 0x56 0x34 0x12. The third byte
// tells the encodings apart: 0x41 has two check bytes behind the data, 0x43 has four.
TEST_F(ZmFraming, BinaryHeadersOnTheWire) {
    std::memcpy(txhdr + 1, pos4(0x12345678).data(), 4);
    EXPECT_EQ(sent_after([&] { sendheader16(p, ZDATA); }),
              (Bytes{0x2A, 0x18, 0x41, 0x0A, 0x78, 0x56, 0x34, 0x12, 0x96, 0x54}));
    EXPECT_EQ(sent_after([&] { sendheader32(p, ZDATA); }),
              (Bytes{0x2A, 0x18, 0x43, 0x0A, 0x78, 0x56, 0x34, 0x12, 0x72, 0xB7, 0xBB, 0x02}));
    // Data bytes that need escaping are escaped inside the header too.
    std::memcpy(txhdr + 1, pos4(0x13111018).data(), 4);
    // 0x13111018 is sent as 0x18, 0x10, 0x11, 0x13, so each of its four data bytes takes an escape
    // pair.
    for (bool c32 : {false, true}) {
        Bytes got = sent_after([&] { (c32 ? sendheader32 : sendheader16)(p, ZDATA); });
        EXPECT_EQ(got, Enc::bin_header(ZDATA, pos4(0x13111018), c32));
    }
}

TEST_F(ZmFraming, ReadsHeadersOfEveryEncoding) {
    struct Case {
        const char* what;
        Bytes wire;
        int result;
        // The cases depend on their order. A binary header sets receivedata to the reader for its
        // CRC, while a hex header leaves it as it was: the hex ZACK still finds receiveda32 from
        // the case before, and the binary CRC-16 header switches it back.
        ZRECVFUNC reader_after;
    } cases[] = {
        {"hex", Enc::hex_header(ZRPOS, pos4(0x1234)), ZRPOS, receiveda16},
        {"binary crc-32", Enc::bin_header(ZDATA, pos4(0x13111018), true), ZDATA, receiveda32},
        {"hex keeps crc-32", Enc::hex_header(ZACK, pos4(7)), ZACK, receiveda32},
        {"binary crc-16", Enc::bin_header(ZDATA, pos4(0x00181100), false), ZDATA, receiveda16},
        {"garbage first", cat({{'x', '\r', '\n', '*', 'y'}, Enc::hex_header(ZFIN, pos4(0))}), ZFIN,
         receiveda16},
        {"bad crc", Enc::hex_header(ZRINIT, {0, 8, 0, 0x27}, false, true), ZBADHDR, receiveda16},
        {"upper-case digits", Enc::hex_header(ZRPOS, {0xAB, 0, 0, 0}, true), ZBADHDR, receiveda16},
    };
    p->harderr = 100;
    for (const Case& c : cases) {
        inject(c.wire);
        EXPECT_EQ(zgetheader(p), c.result) << c.what;
        EXPECT_EQ(receivedata, c.reader_after) << c.what;
        vq_purge(1);
    }
}

TEST_F(ZmFraming, BadHexHeaderLeavesItsBytesInRxhdr) {
    p->harderr = 100;
    inject(Enc::hex_header(ZRINIT, {0x00, 0x08, 0x00, 0x27}, false, true));
    EXPECT_EQ(zgetheader(p), ZBADHDR);
    // The four data bytes are stored even though the CRC fails, and only rxhdr[0] marks the header
    // as bad, so a caller must look at the result before using the rest.
    EXPECT_EQ(Bytes(rxhdr + 1, rxhdr + 5), (Bytes{0x00, 0x08, 0x00, 0x27}));
    EXPECT_EQ(rxhdr[0], ZBADHDR);
}

TEST_F(ZmFraming, HeaderHuntEndings) {
    struct Case {
        const char* what;
        Bytes wire;
        int result;
        // How many ZMSG_BADHEADER statuses the hunt reports: one when the garbage limit ends it,
        // none for a cancel or a time-out.
        int code9;
    } cases[] = {
        {"four CAN cancel", {'x', 0x18, 0x18, 0x18, 0x18}, ZHCANCEL, 0},
        {"three CAN and a letter are garbage",
         {0x18, 0x18, 0x18, 'x', 0x18, 0x18, 0x18, 'y'},
         ZHTIMEOUT,
         0},
        {"a CAN after * is the ZDLE: five needed",
         {'*', 0x18, 0x18, 0x18, 0x18, 0x18},
         ZHCANCEL,
         0},
        {"*+4 CAN is not yet a cancel", {'*', 0x18, 0x18, 0x18, 0x18}, ZHTIMEOUT, 0},
        {"silence", {}, ZHTIMEOUT, 0},
        {"garbage limit", Bytes(50, 'g'), ZHGARBAGE, 1},
        {"one byte short of the limit", Bytes(49, 'g'), ZHTIMEOUT, 0},
    };
    // With a limit of 50, the fiftieth garbage byte ends the hunt with ZHGARBAGE, while 49 bytes
    // followed by silence end in a time-out.
    p->harderr = 50;
    p->timeout = 10;
    for (const Case& c : cases) {
        statuses().clear();
        inject(c.wire);
        EXPECT_EQ(zgetheader(p), c.result) << c.what;
        EXPECT_EQ(count_status(ZMSG_BADHEADER), c.code9) << c.what;
        vq_purge(1);
    }
}

TEST_F(ZmFraming, GarbageBudgetIsPerHunt) {
    p->harderr = 50;
    // 49 and 40 garbage bytes make 89, well over the limit of 50, so the second header is found
    // only if the count starts again with each zgetheader call.
    inject(cat({Bytes(49, 'g'), Enc::hex_header(ZRINIT, {0, 8, 0, 0x27}), Bytes(40, 'g'),
                Enc::hex_header(ZFIN, pos4(0))}));
    EXPECT_EQ(zgetheader(p), ZRINIT);
    EXPECT_EQ(zgetheader(p), ZFIN);
}

// 0x18 0x58 gives 0x18 by XOR with 0x40, while l and m stand for 0x7F and 0xFF. A run of up to
// five 0x18 still acts as one prefix, so the k behind it is an end code; a sixth makes it a
// cancel. A skipped flow byte with nothing behind it ends in a time-out.
TEST_F(ZmFraming, EscapedByteDecoding) {
    struct Case {
        Bytes wire;
        int result;
    } cases[] = {
        {{0x18, 'l'}, 0x7F},
        {{0x18, 'm'}, 0xFF},
        {{0x18, 0x58}, 0x18},
        {{0x18, 0xD1}, 0x91},
        {{0x18, 0x20}, ZRBAD},
        {{0x18, 0x65}, ZRBAD},
        {{0x18, 'h'}, GOTCRCE},
        {{0x18, 'i'}, GOTCRCG},
        {{0x18, 'j'}, GOTCRCQ},
        {{0x18, 'k'}, GOTCRCW},
        {{0x18, 0x18, 0x18, 0x18, 0x18, 'k'}, GOTCRCW},
        {{0x18, 0x18, 0x18, 0x18, 0x18, 0x18}, GOTCAN},
        // Bare XON and XOFF are flow control (a sender escapes them in data): not data.
        {{0x11, 'a'}, 'a'},
        {{0x13, 0x91, 0x93, 0x18, 'h'}, GOTCRCE},
        {{0x11}, ZRTIMEOUT},
        {{}, ZRTIMEOUT},
    };
    for (const Case& c : cases) {
        inject(c.wire);
        EXPECT_EQ(zgetzdl(p), c.result) << testing::PrintToString(c.wire);
        vq_purge(1);
    }
}

TEST_F(ZmFraming, TimedReadSkipsFlowBytes) {
    inject(Bytes{0x11, 0x13, 0x91, 0x93, 'Z'});
    EXPECT_EQ(ztimedread(p), 'Z');
    // The second read finds the line empty, which shows that the four flow bytes were consumed and
    // not put aside.
    EXPECT_EQ(ztimedread(p), ZRTIMEOUT);
}

TEST_F(ZmFraming, SubpacketsOfEveryEndTypeAndLength) {
    const std::uint8_t ends[] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};
    const std::size_t lengths[] = {0, 1, 100, 1023, 1024};
    std::vector<std::uint8_t> buf(ZMAXSPLEN + 5);
    for (bool c32 : {false, true})
        for (std::uint8_t end : ends)
            for (std::size_t n : lengths) {
                Bytes data = pattern(n, static_cast<unsigned>(n + end));
                // Nothing is purged between cases, so a reader that left check bytes behind would
                // spoil the data of the next subpacket.
                inject(Enc::subpacket(data, end, c32));
                int r = (c32 ? receiveda32 : receiveda16)(p, buf.data(), ZMAXSPLEN);
                // An end code comes back with GOTOR added, which keeps it apart from a data byte
                // of the same value. rxcount counts the data only, and is 0 for an empty
                // subpacket.
                EXPECT_EQ(r, GOTOR | end) << "crc32=" << c32 << " n=" << n;
                EXPECT_EQ(rxcount, static_cast<int>(n));
                EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), data);
            }
}

TEST_F(ZmFraming, SubpacketOnePastTheMaximum) {
    std::vector<std::uint8_t> buf(64 + 5);
    for (bool c32 : {false, true}) {
        statuses().clear();
        // The limit is inclusive: 64 bytes fit a maximum of 64, and the 65th makes the result
        // ZRBAD.
        inject(Enc::subpacket(pattern(64), ZCRCW, c32));
        EXPECT_EQ((c32 ? receiveda32 : receiveda16)(p, buf.data(), 64), GOTCRCW);
        vq_purge(1);
        inject(Enc::subpacket(pattern(65), ZCRCW, c32));
        EXPECT_EQ((c32 ? receiveda32 : receiveda16)(p, buf.data(), 64), ZRBAD);
        ASSERT_EQ(count_status(ZMSG_LONGPACKET), 1);
        // The status carries the maximum that was exceeded, not the length that arrived.
        EXPECT_EQ(statuses().back().value, 64);
        vq_purge(1);
    }
}

TEST_F(ZmFraming, BadSubpackets) {
    std::vector<std::uint8_t> buf(ZMAXSPLEN + 5);
    Bytes data = pattern(200);
    const Bytes head(data.begin(), data.begin() + 10);
    const Bytes rest(30, 'q'); // what follows on the line
    // After a wrong CRC the subpacket's end is known, so the 30 bytes behind it stay readable.
    // After a bad escape or an end code among the check bytes the end is lost, and the rest of the
    // line is thrown away.
    enum Left { kept, purged, none };
    struct Case {
        const char* what;
        Bytes wire;
        int result;
        int status; // status code expected, 0 none
        Left left;  // what happens to the bytes after the bad part
    } cases[] = {
        {"crc-16 wrong", cat({Enc::subpacket(data, ZCRCG, false, true), rest}), ZRBAD, 0, kept},
        {"bad escape", cat({head, {0x18, 0x20}, rest}), ZRBAD, 0, purged},
        {"end code in place of a check byte", cat({head, {0x18, 'h', 0x01, 0x18, 'k'}, rest}),
         ZRBAD, 0, purged},
        {"cancel", cat({head, Bytes(6, 0x18), rest}), GOTCAN, ZMSG_CANCELLED, kept},
        {"time-out in the data", head, ZRTIMEOUT, 0, none},
        {"time-out in the check bytes", cat({head, {0x18, 'h', 0x01}}), ZRTIMEOUT, 0, none},
    };
    for (const Case& c : cases) {
        statuses().clear();
        inject(c.wire);
        // Lets the injected bytes arrive before the read; bytes still on their way would escape a
        // purge and upset the count below.
        settle();
        EXPECT_EQ(receiveda16(p, buf.data(), ZMAXSPLEN), c.result) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(count_status(c.status), 1) << c.what;
        }
        if (c.left != none) {
            EXPECT_EQ(vq_icnt(1), c.left == kept ? 30 : 0) << c.what;
        }
        vq_purge(1);
    }
    // A subpacket with a bad CRC-32.
    inject(Enc::subpacket(data, ZCRCE, true, true));
    EXPECT_EQ(receiveda32(p, buf.data(), ZMAXSPLEN), ZRBAD);
}

TEST_F(ZmFraming, LostCarrierWhileReadingASubpacket) {
    std::vector<std::uint8_t> buf(ZMAXSPLEN + 5);
    // 0x80 is the carrier detect bit of the modem status. Once it is watched and drops, a
    // subpacket read and a header hunt both end, each with its own carrier code.
    p->sigtowatch = 0x80;
    peer->set_dcd(false);
    EXPECT_EQ(receiveda16(p, buf.data(), ZMAXSPLEN), ZRCARRIER);
    EXPECT_EQ(count_status(ZMSG_CARRIER), 1);
    EXPECT_EQ(zgetheader(p), ZHCARRIER);
}

// A complete header is already waiting, yet the abort wins over it.
TEST_F(ZmFraming, AbortWhileHunting) {
    vqp_abort = []() -> std::int16_t { return 1; };
    inject(Enc::hex_header(ZRINIT, {0, 8, 0, 0x27}));
    EXPECT_EQ(zgetheader(p), ZHABORT);
}

// The upper bound of each class belongs to it: 300 is still in the slowest, 301 in the next. From
// class to class the time-out halves and the garbage limit doubles; zero and negative speeds take
// the slowest class.
TEST_F(ZmFraming, SpeedClasses) {
    struct Case {
        std::int32_t speed;
        int timeout;
        int harderr;
    } cases[] = {
        {0, 192, 600},    {300, 192, 600},    {301, 96, 1200},  {600, 96, 1200},
        {601, 48, 2400},  {1200, 48, 2400},   {1201, 24, 4800}, {2400, 24, 4800},
        {2401, 12, 9600}, {115200, 12, 9600}, {-5, 192, 600},
    };
    for (const Case& c : cases) {
        vqzinit(p, c.speed);
        EXPECT_EQ(p->timeout, c.timeout) << c.speed;
        EXPECT_EQ(p->harderr, c.harderr) << c.speed;
    }
}

TEST_F(ZmFraming, CancelSequenceAndAttentionString) {
    EXPECT_EQ(sent_after([&] { zsendcan(1); }),
              (Bytes{0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8, 8, 8, 8}));
    const std::uint8_t s[] = {'a', 0xDD, 'b', 0xDE, 0x18, 0};
    Bytes got = sent_after([&] { zputstr(p, s); });
    // The zeros are removed so that the comparison sees only the characters of the string.
    std::erase(got, 0); // the character sent under the break
    EXPECT_EQ(got, (Bytes{'a', 'b', 0x18})) << "0xDD and 0xDE are not sent, nothing is escaped";
    EXPECT_FALSE(peer->breaks().empty()) << "0xDD sends a break";
    EXPECT_EQ(swap(0x1234), 0x3412);
}

TEST_F(ZmFraming, PausesFollowNonDataHeadersAndZcrcw) {
    vqz_pause_seconds = 1;
    // Three data bytes and five to spare, the same margin the larger buffers of these tests have.
    std::uint8_t buf[8] = {1, 2, 3};
    struct Case {
        const char* what;
        std::function<void()> send;
        bool pauses;
    } cases[] = {
        {"ZDATA header", [&] { sendheader16(p, ZDATA); }, false},
        {"ZFILE header", [&] { sendheader32(p, ZFILE); }, true},
        {"ZCRCG subpacket", [&] { senddata16(p, buf, 3, ZCRCG); }, false},
        {"ZCRCW subpacket", [&] { senddata32(p, buf, 3, ZCRCW); }, true},
    };
    for (const Case& c : cases) {
        std::uint64_t t0 = machine->now_ns();
        c.send();
        // Time is read from the simulated machine's clock, so a pause counts as one when a full
        // second of it passes during the call.
        EXPECT_EQ(machine->now_ns() - t0 >= 1'000'000'000ull, c.pauses) << c.what;
    }
}

// VQ_ZPAUSE reaches the library through the platform's configuration.
class ZmFramingPauseSetting : public ZmFraming {
  protected:
    void configure(pc::MachineConfig& cfg) override { cfg.zmodem_pause_seconds = 7; }
};

TEST_F(ZmFramingPauseSetting, PauseLengthComesFromThePlatform) {
    // Starts from a value other than the configured 7, so the result can only come from reading
    // the setting.
    vqz_pause_seconds = 1;
    vqz_read_pause_setting();
    EXPECT_EQ(vqz_pause_seconds, 7u);
}

TEST_F(ZmFraming, FileCrcOfAWholeFile) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1024}, std::size_t{3000}}) {
        Bytes content = pattern(n, 7);
        write_file("f", content);
        int fd = dos_open(path("f").c_str(), DOS_RDONLY);
        ASSERT_GE(fd, 0);
        std::memcpy(p->buff, "keep", 4);
        // zfilecrc32 returns the CRC before its final inversion, hence the ~ to compare it with
        // the finished CRC. The file must also be back at offset 0 afterwards, ready to be sent
        // from the start.
        EXPECT_EQ(~zfilecrc32(p, fd), crc32(content)) << n;
        EXPECT_EQ(dos_lseek(fd, 0, DOS_SEEK_CUR), 0);
        EXPECT_EQ(std::memcmp(p->buff, "keep", 4), 0) << "the block at the head of buff survives";
        dos_close(fd);
    }
}

TEST_F(ZmFraming, FullRingHeldByFlowControlGivesUp) {
    // CTS off with hardware flow: nothing leaves, the ring fills, sendchar must not hang.
    ASSERT_EQ(vq_sethwflow(1, 0x0A), 0);
    peer->set_cts(false);
    int failures = 0;
    // The first characters still fit the ring and succeed; failures begin once it is full. After
    // that zsendstuck stays set and later reads see it.
    for (int i = 0; i < 200; ++i) failures += sendchar(1, 'x') != 0;
    EXPECT_GT(failures, 0);
    EXPECT_EQ(zsendstuck, ZSEND_STUCK);
    EXPECT_EQ(ztimedread(p), ZRTIMEOUT) << "reads end at once after the line stuck";
}

TEST_F(ZmFraming, AbortKeyWorksWhileTheRingIsFull) {
    ASSERT_EQ(vq_sethwflow(1, 0x0A), 0);
    peer->set_cts(false);
    vqp_abort = []() -> std::int16_t { return 1; };
    for (int i = 0; i < 200; ++i) sendchar(1, 'x');
    EXPECT_EQ(zsendstuck, ZSEND_ABORTED);
    // The abort function is put back before the hunt, so ZHABORT can only come from the abort
    // remembered in zsendstuck.
    vqp_abort = dummyabort;
    EXPECT_EQ(zgetheader(p), ZHABORT);
    // The cancel sequence takes the place of the queued data, which no longer matters.
    peer->clear_sent();
    // The cancel is queued while CTS is still off, and the line is released afterwards. A few
    // earlier characters may go out ahead of it, so the test looks at the last 16 bytes and only
    // limits the total to below 64 of the 200 offered.
    zsendcan(1);
    peer->set_cts(true);
    drain();
    Bytes got = peer->sent_bytes();
    const Bytes cancel{0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8, 8, 8, 8};
    ASSERT_GE(got.size(), cancel.size());
    EXPECT_TRUE(std::equal(cancel.begin(), cancel.end(), got.end() - 16));
    EXPECT_LT(got.size(), 64u) << "the queued data was dropped";
}

} // namespace
