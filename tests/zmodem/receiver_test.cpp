// ZMODEM receiver against a scripted sender: batches, resume, skip, rewrite, error recovery,
// ZSINIT, ZFREECNT, ZCOMMAND, the ZFIN exchange and received names that must be refused.
#include "zmtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <ctime>

using namespace zmt;

namespace {

constexpr std::uint32_t MTIME = 1700000000; // even: DOS keeps seconds / 2

class ZmReceiver : public ZmodemTest {
  protected:
    // ---- the scripted sender ----
    struct TxFile {
        std::string name;
        Bytes data;
        std::uint8_t conv = 0;
        std::int64_t announced = -1; // -1: the data's length
        Bytes info{};                // the file-information block as sent; empty: built
    };
    std::vector<TxFile> files;
    std::size_t subpacket_length = 1024; // data bytes per subpacket
    std::size_t next = 0;
    bool eof_sent = false;
    bool c32 = true;
    bool send_oo = true;
    std::uint64_t oo_delay_ns = 0; // from our ZFIN to the "OO"
    // The answer to ZCRC: the CRC of as many bytes as asked for (the whole file for 0 or a
    // length past its end), as the register or its complement; a wrong one; or the CRC of the
    // whole file whatever is asked (a sender that cannot tell about a part).
    enum class CrcForm { reg, complement, wrong, whole } crc_form = CrcForm::reg;
    std::vector<std::int32_t> crc_asked;         // the lengths in the ZCRC requests
    Bytes before_first_offer;                    // e.g. a ZSINIT, sent once
    std::function<bool(const Frame&)> on_zrpos;  // true: answered by the test
    std::function<bool(const Frame&)> on_header; // true: answered by the test

    void SetUp() override {
        ZmodemTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        responder = [this](const Frame& f) { answer(f); };
    }

    static Bytes info_block(const TxFile& f) {
        if (!f.info.empty()) return f.info;
        std::string s = f.name;
        s.push_back('\0');
        s += std::to_string(f.announced >= 0 ? f.announced
                                             : static_cast<std::int64_t>(f.data.size()));
        char oct[32];
        std::snprintf(oct, sizeof oct, " %o 0", MTIME);
        s += oct;
        s.push_back('\0');
        return Bytes(s.begin(), s.end());
    }

    Bytes offer_bytes(std::size_t i) const {
        return cat({Enc::bin_header(ZFILE, {0, 0, 0, files[i].conv}, c32),
                    Enc::subpacket(info_block(files[i]), ZCRCW, c32)});
    }

    void offer() {
        if (!before_first_offer.empty()) {
            send(before_first_offer);
            before_first_offer.clear();
            return;
        }
        if (next < files.size())
            send(offer_bytes(next));
        else
            send(Enc::hex_header(ZFIN, pos4(0)));
    }

    Bytes data_from(std::size_t i, std::int32_t from) const {
        const Bytes& d = files[i].data;
        Bytes out = Enc::bin_header(ZDATA, pos4(from), c32);
        std::size_t at = static_cast<std::size_t>(from);
        do {
            std::size_t n = std::min<std::size_t>(subpacket_length, d.size() - at);
            bool last = at + n >= d.size();
            Bytes chunk(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
            Bytes sp = Enc::subpacket(chunk, last ? ZCRCE : ZCRCG, c32);
            out.insert(out.end(), sp.begin(), sp.end());
            at += n;
        } while (at < d.size());
        Bytes eof = Enc::bin_header(ZEOF, pos4(static_cast<std::int32_t>(d.size())), c32);
        out.insert(out.end(), eof.begin(), eof.end());
        return out;
    }

    void answer(const Frame& f) {
        if (f.kind != Frame::Kind::header) return;
        if (on_header && on_header(f)) return;
        switch (f.type) {
        case ZRINIT:
            if (eof_sent) {
                ++next;
                eof_sent = false;
            }
            offer();
            break;
        case ZSKIP:
            ++next;
            eof_sent = false;
            offer();
            break;
        case ZRPOS:
            if (on_zrpos && on_zrpos(f)) break;
            send(data_from(next, pos_of(f.d.data())));
            eof_sent = true;
            break;
        case ZCRC: {
            const Bytes& all = files[next].data;
            const std::int32_t asked = pos_of(f.d.data());
            crc_asked.push_back(asked);
            const auto size = static_cast<std::int32_t>(all.size());
            const bool part = asked > 0 && asked < size && crc_form != CrcForm::whole;
            std::uint32_t reg = ~crc32(part ? Bytes(all.begin(), all.begin() + asked) : all);
            if (crc_form == CrcForm::complement)
                reg = ~reg;
            else if (crc_form == CrcForm::wrong)
                reg ^= 0x100;
            send(Enc::hex_header(ZCRC, pos4(static_cast<std::int32_t>(reg))));
            break;
        }
        case ZFIN:
            if (send_oo)
                machine->schedule(machine->now_ns() + oo_delay_ns + 1000, [this] {
                    peer->inject(Bytes{'O', 'O'});
                });
            break;
        default:
            break;
        }
    }

    void run() {
        vqzm_recv(p, 115200, dirstr().c_str());
        drain();
    }

    // The scripted sender back at its first file, and the frames seen so far forgotten: one
    // more case of a table runs on the same fixture.
    void restart() {
        next = 0;
        eof_sent = false;
        dec.frames.clear();
    }

    std::time_t mtime_of(const std::string& name) const {
        struct stat st {};
        if (stat(path(name).c_str(), &st) != 0) return 0;
        return st.st_mtime;
    }
    std::vector<std::int32_t> values(int code) const {
        std::vector<std::int32_t> v;
        for (const Status& s : statuses())
            if (s.code == code) v.push_back(static_cast<std::int32_t>(s.value));
        return v;
    }
};

TEST_F(ZmReceiver, BatchArrivesWithTimes) {
    for (bool crc32mode : {true, false}) {
        c32 = crc32mode;
        restart();
        files = {{"empty", {}},
                 {"small.txt", pattern(10)},
                 {"big", pattern(5000, 2)},
                 {"dir/Name.txt", pattern(1024, 3)}};
        run();
        EXPECT_EQ(read_file("empty"), Bytes{});
        EXPECT_EQ(read_file("small.txt"), pattern(10));
        EXPECT_EQ(read_file("big"), pattern(5000, 2));
        EXPECT_EQ(read_file("Name.txt"), pattern(1024, 3)) << "the directory part is dropped";
        for (const char* n : {"empty", "small.txt", "big", "Name.txt"})
            EXPECT_EQ(mtime_of(n), static_cast<std::time_t>(MTIME)) << n;
        EXPECT_EQ(zbatchok, 1);
        // The first ZRINIT announces a 2048-byte buffer and CRC-32.
        auto zrinit = headers(ZRINIT);
        ASSERT_FALSE(zrinit.empty());
        EXPECT_EQ(zrinit[0]->d, (Bytes{0x00, 0x08, 0x00, 0x27}));
        // The batch ends with one ZFIN answered by "OO".
        EXPECT_EQ(headers(ZFIN).size(), 1u);
        for (const char* n : {"empty", "small.txt", "big", "Name.txt"})
            std::filesystem::remove(path(n));
    }
    EXPECT_EQ(count_status(ZMSG_RECVFILE), 8);
}

TEST_F(ZmReceiver, ABlockWithoutTerminatorsTakesNothingOfEarlierData) {
    // The second block is the bare name: no NUL, no length. What the buffer held before
    // (the digits of the first file's data) must not become part of it.
    Bytes digits(1024, '7');
    files = {{"first", digits}, {"second", pattern(10, 2), 0, -1, Bytes{'s', 'e', 'c'}}};
    run();
    EXPECT_EQ(read_file("first"), digits);
    EXPECT_EQ(read_file("sec"), pattern(10, 2));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(ZmReceiver, ResumesAShorterFileWithZcresum) {
    Bytes full = pattern(4000, 6);
    write_file("r", Bytes(full.begin(), full.begin() + 1500));
    files = {{"r", full, ZCRESUM}};
    run();
    EXPECT_EQ(read_file("r"), full);
    EXPECT_EQ(crc_asked, (std::vector<std::int32_t>{1500})) << "the prefix is checked first";
    auto zrpos = headers(ZRPOS);
    ASSERT_FALSE(zrpos.empty());
    EXPECT_EQ(pos_of(zrpos[0]->d.data()), 1500);
    EXPECT_EQ(count_status(ZMSG_RESTART), 1);
    auto progress = values(ZMSG_RECEIVED);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 1500 + 1024) << "positions count from the start of the file";
    EXPECT_EQ(progress.back(), 4000);
}

// Crash recovery keeps only a prefix the sender confirms: an older, shorter, different file of
// the same name is written anew, never given the tail of the new file.
TEST_F(ZmReceiver, ResumesOnlyAVerifiedPrefix) {
    struct Case {
        const char* what;
        bool prefix; // the existing file is the first part of the one sent
        CrcForm form;
        bool resumed;
    } cases[] = {
        {"a part of the file, confirmed", true, CrcForm::reg, true},
        {"a part of the file, confirmed as the usual CRC", true, CrcForm::complement, true},
        {"an older, different file", false, CrcForm::reg, false},
        {"a part, but the sender tells only its whole file", true, CrcForm::whole, false},
        {"a part, but the sender's CRC differs", true, CrcForm::wrong, false},
    };
    const Bytes full = pattern(4000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        statuses().clear();
        crc_asked.clear();
        crc_form = c.form;
        write_file("r", c.prefix ? Bytes(full.begin(), full.begin() + 2500) : pattern(2500, 99));
        files = {{"r", full, ZCRESUM}};
        run();
        EXPECT_EQ(read_file("r"), full);
        EXPECT_EQ(crc_asked, (std::vector<std::int32_t>{2500}));
        auto zrpos = headers(ZRPOS);
        ASSERT_FALSE(zrpos.empty());
        EXPECT_EQ(pos_of(zrpos[0]->d.data()), c.resumed ? 2500 : 0);
        EXPECT_EQ(count_status(ZMSG_RESTART), c.resumed ? 1 : 0);
        EXPECT_EQ(zbatchok, 1);
    }
}

TEST_F(ZmReceiver, SkipsAnIdenticalFile) {
    struct Case {
        const char* what;
        CrcForm form;
        bool skipped;
    } cases[] = {
        {"sender answers with the CRC register", CrcForm::reg, true},
        {"sender answers with the complemented CRC", CrcForm::complement, true},
        {"sender's CRC differs", CrcForm::wrong, false},
    };
    Bytes content = pattern(3000, 8);
    for (const Case& c : cases) {
        restart();
        statuses().clear();
        crc_form = c.form;
        std::filesystem::remove(path("other"));
        write_file("same", content);
        auto before = std::filesystem::last_write_time(path("same")) - std::chrono::hours(1000);
        std::filesystem::last_write_time(path("same"), before);
        files = {{"same", content, ZCRESUM}, {"other", pattern(20)}};
        run();
        EXPECT_EQ(read_file("same"), content) << c.what;
        EXPECT_EQ(std::filesystem::last_write_time(path("same")) == before, c.skipped)
            << c.what << ": a skipped file is not touched";
        EXPECT_EQ(headers(ZCRC).size(), 1u) << c.what;
        EXPECT_EQ(headers(ZSKIP).size(), c.skipped ? 1u : 0u) << c.what;
        EXPECT_EQ(count_status(ZMSG_RECVFILE), c.skipped ? 1 : 2) << c.what;
        EXPECT_EQ(read_file("other"), pattern(20)) << c.what;
        EXPECT_EQ(zbatchok, 1) << c.what;
    }
}

TEST_F(ZmReceiver, RewritesWhenNotResumingOrDifferent) {
    struct Case {
        const char* what;
        Bytes existing;
        Bytes sent;
        std::uint8_t conv;
    } cases[] = {
        {"ZF0 0, old file longer", pattern(5000, 1), pattern(2000, 2), 0},
        {"ZF0 0, old file shorter", pattern(100, 1), pattern(2000, 2), 0},
        {"resume asked, same length, other content", pattern(2000, 1), pattern(2000, 2), ZCRESUM},
        {"resume asked, old file longer", pattern(3000, 1), pattern(2000, 2), ZCRESUM},
    };
    for (const Case& c : cases) {
        next = 0;
        eof_sent = false;
        write_file("w", c.existing);
        files = {{"w", c.sent, c.conv}};
        run();
        EXPECT_EQ(read_file("w"), c.sent) << c.what;
        EXPECT_EQ(zbatchok, 1) << c.what;
    }
}

TEST_F(ZmReceiver, WrongPositionZdataGetsAttentionAndZrpos) {
    // The sender announces an attention string, then starts its data at the wrong place once.
    before_first_offer = cat({Enc::bin_header(ZSINIT, {0, 0, 0, 0}, c32),
                              Enc::subpacket({'A', 'T', 'N', 0}, ZCRCW, c32)});
    bool once = true;
    on_header = [&](const Frame& f) {
        if (f.type == ZACK) {
            offer(); // ZSINIT acknowledged: now the file
            return true;
        }
        return false;
    };
    on_zrpos = [&](const Frame& f) {
        if (once && pos_of(f.d.data()) == 0) {
            once = false;
            send(Enc::bin_header(ZDATA, pos4(700), c32));
            return true;
        }
        return false;
    };
    files = {{"p", pattern(3000)}};
    run();
    EXPECT_EQ(read_file("p"), pattern(3000));
    ASSERT_EQ(count_status(ZMSG_POSERR), 1);
    EXPECT_EQ(values(ZMSG_POSERR)[0], 0);
    std::string sent = peer->sent_string();
    std::size_t atn = sent.find("ATN");
    ASSERT_NE(atn, std::string::npos) << "the attention string goes out";
    EXPECT_EQ(sent.compare(atn + 3, 4,
                           "**\x18"
                           "B"),
              0)
        << "followed by ZRPOS";
    EXPECT_EQ(sent.substr(atn + 7, 2), "09");
    EXPECT_EQ(headers(ZRPOS).size(), 2u);
}

TEST_F(ZmReceiver, WrongPositionZeofIsIgnored) {
    bool once = true;
    on_zrpos = [&](const Frame&) {
        if (!once) return false;
        once = false;
        send(cat({Enc::bin_header(ZEOF, pos4(999), c32), data_from(0, 0)}));
        eof_sent = true;
        return true;
    };
    files = {{"z", pattern(2500)}};
    run();
    EXPECT_EQ(read_file("z"), pattern(2500));
    EXPECT_EQ(headers(ZRPOS).size(), 1u) << "nothing is sent for the stale ZEOF";
}

TEST_F(ZmReceiver, ErrorAllowance) {
    struct Case {
        int bad;
        bool ok;
    } cases[] = {{10, true}, {11, false}};
    for (const Case& c : cases) {
        restart();
        statuses().clear();
        std::filesystem::remove(path("e"));
        int bad = 0;
        on_zrpos = [&](const Frame& f) {
            if (bad == c.bad) return false;
            ++bad;
            send(cat({Enc::bin_header(ZDATA, pos4(pos_of(f.d.data())), c32),
                      Enc::subpacket(pattern(512), ZCRCG, c32, true)}));
            return true;
        };
        files = {{"e", pattern(2000)}};
        run();
        EXPECT_EQ(zbatchok == 1, c.ok) << c.bad;
        EXPECT_EQ(read_file("e") == pattern(2000), c.ok) << c.bad;
        EXPECT_EQ(headers(ZRPOS).size(), static_cast<std::size_t>(c.ok ? c.bad + 1 : c.bad))
            << c.bad;
        // A failed file ends the batch with the cancel sequence and "Transfer Cancelled", so
        // neither the sender nor the user is left to guess.
        EXPECT_EQ(std::any_of(dec.frames.begin(), dec.frames.end(),
                              [](const Frame& f) { return f.kind == Frame::Kind::cancel; }),
                  !c.ok)
            << c.bad;
        EXPECT_EQ(count_status(ZMSG_CANCELLED) > 0, !c.ok) << c.bad;
    }
}

TEST_F(ZmReceiver, GoodSubpacketRestoresTheAllowance) {
    // Ten errors, a good subpacket, ten more errors, then the rest: the file arrives.
    int calls = 0;
    on_zrpos = [&](const Frame& f) {
        ++calls;
        std::int32_t at = pos_of(f.d.data());
        if ((calls >= 1 && calls <= 10) || (calls >= 12 && calls <= 20)) {
            send(cat({Enc::bin_header(ZDATA, pos4(at), c32),
                      Enc::subpacket(pattern(64), ZCRCG, c32, true)}));
            return true;
        }
        if (calls == 11) { // a good subpacket, then the first error of the next ten
            Bytes one(files[0].data.begin(), files[0].data.begin() + 1024);
            send(cat({Enc::bin_header(ZDATA, pos4(0), c32), Enc::subpacket(one, ZCRCG, c32),
                      Enc::subpacket(pattern(64), ZCRCG, c32, true)}));
            return true;
        }
        return false;
    };
    files = {{"g", pattern(3000)}};
    run();
    EXPECT_EQ(read_file("g"), pattern(3000));
    EXPECT_EQ(zbatchok, 1);
}

// A sender that escapes every control character (lrzsz's sz -e) announces it with a ZSINIT sent
// as a hex header: the subpacket with the attention string follows the header's CR, LF and
// XON, which must not be taken for its first bytes.
TEST_F(ZmReceiver, ZsinitSentInHexIsTaken) {
    for (bool hex : {true, false}) {
        SCOPED_TRACE(hex ? "hex ZSINIT" : "binary ZSINIT");
        restart();
        std::filesystem::remove(path("e"));
        const Bytes zsinit = hex ? Enc::hex_header(ZSINIT, {0, 0, 0, ESCCTL})
                                 : Enc::bin_header(ZSINIT, {0, 0, 0, ESCCTL}, c32);
        // A hex header announces a CRC-16 subpacket.
        before_first_offer = cat({zsinit, Enc::subpacket({'A', 'T', 0}, ZCRCW, c32 && !hex)});
        on_header = [&](const Frame& f) {
            if (f.type != ZACK || eof_sent) return false;
            offer(); // ZSINIT acknowledged: now the file
            return true;
        };
        files = {{"e", pattern(3000)}};
        run();
        EXPECT_EQ(headers(ZNAK).size(), 0u);
        EXPECT_EQ(headers(ZACK).size(), 1u) << "the ZSINIT is acknowledged at once";
        EXPECT_EQ(read_file("e"), pattern(3000));
    }
}

// The receiver announces a 2048-byte buffer, so it takes subpackets of 2048 bytes; it also
// takes the 8192-byte ones of 8K ZMODEM (lrzsz's sz -8 sends them whatever the buffer); one
// byte more is too long for it.
TEST_F(ZmReceiver, SubpacketsAsLongAsTheAnnouncedBufferAndEightK) {
    for (std::size_t length : {2048, 8192}) {
        SCOPED_TRACE(length);
        restart();
        statuses().clear();
        std::filesystem::remove(path("long"));
        subpacket_length = length;
        files = {{"long", pattern(20000, 5)}};
        run();
        EXPECT_EQ(read_file("long"), pattern(20000, 5));
        EXPECT_EQ(count_status(ZMSG_LONGPACKET), 0);
        EXPECT_EQ(headers(ZRPOS).size(), 1u);
    }

    restart();
    statuses().clear();
    std::filesystem::remove(path("long"));
    bool once = true;
    on_zrpos = [&](const Frame&) {
        if (!once) return false;
        once = false;
        send(cat({Enc::bin_header(ZDATA, pos4(0), c32),
                  Enc::subpacket(Bytes(files[0].data.begin(), files[0].data.begin() + 8193), ZCRCG,
                                 c32)}));
        return true;
    };
    subpacket_length = 1024;
    run();
    EXPECT_EQ(count_status(ZMSG_LONGPACKET), 1);
    EXPECT_EQ(values(ZMSG_LONGPACKET)[0], 8192);
    EXPECT_EQ(read_file("long"), pattern(20000, 5)) << "taken again from position 0";
}

// Senders that keep answering without getting anywhere: the receiver gives up after a bounded
// number of headers and says so, instead of answering for ever.
TEST_F(ZmReceiver, EndlessAnswersEndTheBatch) {
    struct Case {
        const char* what;
        bool after_a_file; // the endless answers start once the first file is in
        Bytes answer;      // sent for every header the receiver sends
    } cases[] = {
        {"ZRQINIT for every ZRINIT", false, Enc::hex_header(ZRQINIT, pos4(0))},
        {"damaged headers for every ZRINIT", true,
         Enc::hex_header(ZFILE, pos4(0), false, /*bad_crc=*/true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        statuses().clear();
        std::filesystem::remove(path("f"));
        on_header = [&](const Frame& f) {
            if (c.after_a_file && !(f.type == ZRINIT && eof_sent)) return false;
            send(c.answer);
            return true;
        };
        files = {{"f", pattern(100)}, {"g", pattern(100)}};
        run();
        EXPECT_LE(headers(ZRINIT).size(), static_cast<std::size_t>(ZHEADERLIMIT + 2));
        EXPECT_EQ(count_status(ZMSG_TIMEOUT), 1);
        EXPECT_EQ(zbatchok, 0);
        if (c.after_a_file) {
            EXPECT_EQ(read_file("f"), pattern(100));
            EXPECT_EQ(count_status(ZMSG_CANCELLED), 1);
        } else {
            EXPECT_EQ(count_status(ZMSG_INITTIMEOUT), 1);
        }
    }
}

// A ZACK for a ZCRCW subpacket lost on its way: the sender waits for it in silence, and the
// receiver says it again after a quiet moment instead of both waiting out ten seconds.
TEST_F(ZmReceiver, LostAckOfAWaitingSubpacketIsRepeated) {
    bool once = true;
    on_zrpos = [&](const Frame&) {
        if (!once) return false;
        once = false;
        Bytes first(files[0].data.begin(), files[0].data.begin() + 1024);
        // A sender puts an XON behind a ZCRCW subpacket: it is no sign of life.
        send(cat({Enc::bin_header(ZDATA, pos4(0), c32), Enc::subpacket(first, ZCRCW, c32),
                  Bytes{0x11}}));
        return true;
    };
    int acks = 0;
    on_header = [&](const Frame& f) {
        if (f.type != ZACK) return false;
        if (++acks == 1) return true; // lost
        send(data_from(0, 1024));
        eof_sent = true;
        return true;
    };
    files = {{"w", pattern(3000)}};
    const std::uint64_t start = machine->now_ns();
    run();
    EXPECT_EQ(read_file("w"), pattern(3000));
    EXPECT_EQ(acks, 2);
    EXPECT_LT(machine->now_ns() - start, 5'000'000'000u) << "no ten-second wait";
}

// After a damaged subpacket the sender's backlog arrives before its answer to the ZRPOS: data it
// had sent already, many KiB over a USB adapter or a pty. That is more than one hunt's garbage
// limit, but no reason to ask again (the sender would go back twice). A sender that never heard
// the ZRPOS streams on, and is asked again.
TEST_F(ZmReceiver, SendersBacklogAfterAnErrorIsNotAskedForTwice) {
    struct Case {
        std::size_t backlog; // bytes of stale subpackets behind the damaged one
        int deaf;            // ZRPOS at 1024 the sender misses
        std::size_t asked;   // ZRPOS at 1024 the receiver sends
    } cases[] = {{20000, 0, 1}, {40000, 1, 2}};
    for (const Case& c : cases) {
        restart();
        std::filesystem::remove(path("b"));
        files = {{"b", pattern(8000)}};
        Bytes stale;
        while (stale.size() < c.backlog)
            stale = cat({stale, Enc::subpacket(pattern(1024), ZCRCG, c32)});
        int missed = 0;
        on_zrpos = [&](const Frame& f) {
            const std::int32_t at = pos_of(f.d.data());
            if (at == 0) {
                Bytes first(files[0].data.begin(), files[0].data.begin() + 1024);
                send(cat({Enc::bin_header(ZDATA, pos4(0), c32), Enc::subpacket(first, ZCRCG, c32),
                          Enc::subpacket(pattern(1024), ZCRCG, c32, true), stale}));
                return true;
            }
            if (missed < c.deaf) { // lost on the way: the stale bytes go on
                ++missed;
                return true;
            }
            return false;
        };
        run();
        EXPECT_EQ(read_file("b"), pattern(8000)) << c.backlog;
        std::size_t asked = 0;
        for (const Frame* f : headers(ZRPOS)) asked += pos_of(f->d.data()) == 1024;
        EXPECT_EQ(asked, c.asked) << c.backlog;
    }
}

// lrzsz's sz answers a ZRPOS with a frame whose first subpacket ends with ZCRCW, and waits for
// its ZACK. When that answer is damaged so that the receiver cannot see where it ends (the
// subpacket's end, the ZDATA header), both sides wait: the receiver asks again after a short
// quiet, not after its full time-out.
TEST_F(ZmReceiver, QuietAfterADamagedAnswerIsAskedAgainSoon) {
    struct Case {
        const char* what;
        bool header_ok;
        bool end_ok;
    } cases[] = {{"subpacket end", true, false}, {"ZDATA header", false, true}};
    for (const Case& c : cases) {
        restart();
        std::filesystem::remove(path("q"));
        files = {{"q", pattern(4096)}};
        int answers = 0;
        on_zrpos = [&](const Frame& f) {
            const std::int32_t at = pos_of(f.d.data());
            const Bytes& d = files[0].data;
            if (at == 0) {
                Bytes first(d.begin(), d.begin() + 1024);
                send(cat({Enc::bin_header(ZDATA, pos4(0), c32), Enc::subpacket(first, ZCRCG, c32),
                          Enc::subpacket(pattern(1024), ZCRCG, c32, true)}));
                return true;
            }
            if (++answers > 1) return false;
            Bytes header = Enc::bin_header(ZDATA, pos4(at), c32);
            if (!c.header_ok) header[1] ^= 0x08; // its ZDLE: no header is seen at all
            Bytes sub = Enc::subpacket(Bytes(d.begin() + at, d.begin() + at + 512), ZCRCW, c32);
            if (!c.end_ok) sub.resize(512); // its end and check lost: a ZDLE became another byte
            send(cat({header, sub, Bytes{0x11}}));
            return true; // and waits for the ZACK
        };
        const std::uint64_t start = machine->now_ns();
        run();
        EXPECT_EQ(read_file("q"), pattern(4096)) << c.what;
        EXPECT_EQ(answers, 2) << c.what;
        EXPECT_LT(machine->now_ns() - start, 4'000'000'000u) << c.what << ": no ten-second wait";
    }
}

// Stale ZEOF headers count as no error, but a stream of them does not hold the receiver.
TEST_F(ZmReceiver, EndlessStaleZeofsEndTheFile) {
    on_zrpos = [&](const Frame&) {
        for (int i = 1; i <= 200; ++i)
            machine->schedule(machine->now_ns() + static_cast<std::uint64_t>(i) * 100'000'000,
                              [this] { inject(Enc::bin_header(ZEOF, pos4(999), c32)); });
        return true;
    };
    files = {{"z", pattern(2500)}};
    const std::uint64_t start = machine->now_ns();
    run();
    EXPECT_LT(machine->now_ns() - start, 5'000'000'000u) << "gave up within a few stale headers";
    EXPECT_EQ(count_status(ZMSG_CANCELLED), 1);
    EXPECT_EQ(zbatchok, 0);
}

TEST_F(ZmReceiver, FreeSpaceOnRequest) {
    // Before the first file the answer is the usual ZRINIT; after ZSINIT it is a ZACK with
    // the free space.
    int zrinits = 0;
    on_header = [&](const Frame& f) {
        if (f.type == ZRINIT && zrinits++ == 0) {
            send(Enc::hex_header(ZFREECNT, pos4(0)));
            return true;
        }
        if (f.type == ZRINIT && zrinits == 2) {
            send(
                cat({Enc::bin_header(ZSINIT, {0, 0, 0, 0}, c32), Enc::subpacket({0}, ZCRCW, c32)}));
            return true;
        }
        if (f.type == ZACK && zrinits == 2) {
            ++zrinits;
            send(Enc::hex_header(ZFREECNT, pos4(0)));
            return true;
        }
        if (f.type == ZACK && zrinits == 3) {
            ++zrinits;
            send(Enc::hex_header(ZFIN, pos4(0)));
            return true;
        }
        return false;
    };
    run();
    auto zrinit = headers(ZRINIT);
    ASSERT_GE(zrinit.size(), 2u);
    EXPECT_EQ(zrinit[1]->d, (Bytes{0x00, 0x08, 0x00, 0x27}));
    auto ack = headers(ZACK);
    ASSERT_EQ(ack.size(), 2u);
    EXPECT_EQ(pos_of(ack[0]->d.data()), 0);
    std::uint32_t free_bytes = diskfree();
    EXPECT_GT(free_bytes, 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(pos_of(ack[1]->d.data())), free_bytes);
}

TEST_F(ZmReceiver, CommandsAreAcknowledgedNeverRun) {
    std::string marker = path("ran");
    std::string cmd = "touch " + marker;
    Bytes block(cmd.begin(), cmd.end());
    block.push_back(0);
    int zrinits = 0;
    on_header = [&](const Frame& f) {
        if (f.type == ZRINIT && zrinits++ == 0) {
            send(cat(
                {Enc::bin_header(ZCOMMAND, {0, 0, 0, 0}, c32), Enc::subpacket(block, ZCRCW, c32)}));
            return true;
        }
        if (f.type == ZCOMPL) {
            send(Enc::hex_header(ZFIN, pos4(0)));
            return true;
        }
        return false;
    };
    run();
    EXPECT_EQ(headers(ZCOMPL).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ZmReceiver, ZfinFirstIsNotAnswered) {
    files = {};
    run();
    EXPECT_TRUE(headers(ZFIN).empty());
    EXPECT_EQ(zbatchok, 0);
}

TEST_F(ZmReceiver, ZfinAfterAFileRepeatsUntilOo) {
    // A sender of ours answers only after the pause behind its own ZFIN (VQ_ZPAUSE, one second
    // by default): a second ZFIN would be left on the line, unread.
    struct Case {
        bool oo;
        unsigned pause;
        std::uint64_t delay_ns;
        std::size_t zfins;
    } cases[] = {{true, 0, 0, 1}, {true, 1, 1'050'000'000, 1}, {false, 0, 0, 3}};
    for (const Case& c : cases) {
        restart();
        send_oo = c.oo;
        vqz_pause_seconds = c.pause;
        oo_delay_ns = c.delay_ns;
        files = {{"f", pattern(10)}};
        run();
        EXPECT_EQ(headers(ZFIN).size(), c.zfins) << c.oo << c.pause;
        EXPECT_EQ(read_file("f"), pattern(10));
        std::filesystem::remove(path("f"));
    }
}

TEST_F(ZmReceiver, SenderThatHangsUpAfterZfinIsNotWaitedFor) {
    // A program on a pty often flushes its "OO" away as it ends; what the line shows is the
    // far end going, its carrier dropping. Without carrier at the start nothing is watched.
    struct Case {
        bool carrier;
        std::size_t zfins;
    } cases[] = {{true, 1}, {false, 3}};
    for (const Case& c : cases) {
        restart();
        send_oo = false;
        vqz_pause_seconds = 1;
        peer->set_dcd(c.carrier);
        std::uint64_t zfin_at = 0;
        on_header = [&](const Frame& f) {
            if (f.type != ZFIN || zfin_at != 0) return false;
            zfin_at = machine->now_ns();
            machine->schedule(zfin_at + 50'000'000, [this] { peer->set_dcd(false); });
            return true;
        };
        files = {{"f", pattern(10)}};
        run();
        EXPECT_EQ(headers(ZFIN).size(), c.zfins) << c.carrier;
        if (c.carrier) {
            EXPECT_LT(machine->now_ns() - zfin_at, 200'000'000u);
        }
        EXPECT_EQ(read_file("f"), pattern(10));
        EXPECT_EQ(p->sigtowatch, 0) << "the watch ends with the exchange";
        std::filesystem::remove(path("f"));
    }
}

TEST_F(ZmReceiver, InitialisationTimeout) {
    responder = nullptr;
    run();
    EXPECT_EQ(count_status(ZMSG_TIMEOUT), 1);
    EXPECT_EQ(count_status(ZMSG_INITTIMEOUT), 1);
    EXPECT_EQ(headers(ZRINIT).size(), 4u);
}

TEST_F(ZmReceiver, NoNextFileAfterAFileCancels) {
    bool done = false;
    on_header = [&](const Frame& f) {
        if (f.type == ZRINIT && eof_sent) done = true;
        return done; // silence after the first file
    };
    files = {{"f", pattern(10)}};
    run();
    EXPECT_EQ(read_file("f"), pattern(10));
    EXPECT_EQ(count_status(ZMSG_CANCELLED), 1);
    EXPECT_TRUE(std::any_of(dec.frames.begin(), dec.frames.end(),
                            [](const Frame& f) { return f.kind == Frame::Kind::cancel; }));
}

TEST_F(ZmReceiver, UnsafeNamesAreSkipped) {
    // The receive directory sits inside a parent that a hostile name aims at.
    std::filesystem::create_directory(dir / "in");
    write_file("outside", pattern(100, 1));
    files = {
        {"..", pattern(10), 0},
        {".", pattern(10), 0},
        {"", pattern(10), 0},
        {"x/..", pattern(10), 0},
        {"a\\..", pattern(10), 0},
        {"../outside", pattern(10, 3), 0}, // only its base name counts: lands inside
        {"ok", pattern(10, 5), 0},
    };
    std::string in = (dir / "in").string() + "/";
    vqzm_recv(p, 115200, in.c_str());
    drain();
    EXPECT_EQ(read_file("outside"), pattern(100, 1)) << "nothing written outside";
    EXPECT_EQ(read_file("in/outside"), pattern(10, 3));
    EXPECT_EQ(read_file("in/ok"), pattern(10, 5)) << "the batch goes on after a refusal";
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_TRUE(e.path().filename() == "in" || e.path().filename() == "outside") << e.path();
    EXPECT_EQ(count_status(ZMSG_CREATERR), 5);
    EXPECT_EQ(headers(ZSKIP).size(), 5u);
    EXPECT_EQ(zbatchok, 1);
}

TEST_F(ZmReceiver, NeverWritesThroughASymlink) {
    struct Case {
        const char* what;
        std::size_t length;
        std::uint8_t conv;
    } cases[] = {
        {"resume would append", 300, ZCRESUM},
        {"rewrite would truncate", 50, 0},
        {"same length would compare, then rewrite", 100, 0},
    };
    std::filesystem::create_directory(dir / "in");
    write_file("outside", pattern(100, 1));
    std::filesystem::create_symlink(dir / "outside", dir / "in" / "link");
    std::string in = (dir / "in").string() + "/";
    for (const Case& c : cases) {
        next = 0;
        eof_sent = false;
        files = {{"link", pattern(c.length, 2), c.conv}};
        vqzm_recv(p, 115200, in.c_str());
        drain();
        EXPECT_EQ(read_file("outside"), pattern(100, 1)) << c.what;
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "in" / "link")) << c.what;
        EXPECT_TRUE(headers(ZDATA).empty()) << c.what;
    }
}

// Names are kept whole up to what the host keeps (long names sharing a prefix, names in two
// cases stay apart); a longer one, or a directory and name too long together, is refused and
// the batch goes on. Nothing is ever written under a shortened name.
TEST_F(ZmReceiver, LongNamesAreKeptWholeOrRefused) {
    const std::string a = "measurement-series-2026-december-run-01.dat";
    const std::string b = "measurement-series-2026-december-run-02.dat";
    const std::string max(VQ_NAME_MAX, 'm');
    files = {{a, pattern(4000, 1)},        {b, pattern(3000, 2)}, {"Case.dat", pattern(10, 3)},
             {"case.dat", pattern(20, 4)}, {max, pattern(10, 5)}, {max + "x", pattern(10, 6)},
             {"after", pattern(10, 7)}};
    run();
    EXPECT_EQ(read_file(a), pattern(4000, 1));
    EXPECT_EQ(read_file(b), pattern(3000, 2));
    EXPECT_EQ(read_file("Case.dat"), pattern(10, 3));
    EXPECT_EQ(read_file("case.dat"), pattern(20, 4));
    EXPECT_EQ(read_file(max), pattern(10, 5));
    EXPECT_EQ(read_file("after"), pattern(10, 7));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 6u) << "nothing under a shortened name";
    EXPECT_EQ(count_status(ZMSG_RESTART), 0);
    ASSERT_EQ(count_status(ZMSG_CREATERR), 1);
    EXPECT_EQ(values(ZMSG_CREATERR)[0], ENAMETOOLONG);
    EXPECT_EQ(headers(ZSKIP).size(), 1u);
    EXPECT_EQ(zbatchok, 1);
}

// Two offers of one name in one batch: the second never lands in the first one's file (unless
// it is the same file, which is skipped as identical). Two names that the file system takes for
// one file (a hard link here, as a FAT disk does with A.DAT and a.dat) count as one.
TEST_F(ZmReceiver, TwoOffersNeverLandInOneFile) {
    files = {{"dup", pattern(3000, 1), ZCRESUM}, {"dup", pattern(5000, 2), ZCRESUM},
             {"dup", pattern(3000, 1), 0},       {"d1/same", pattern(700, 3)},
             {"d2/same", pattern(700, 4)},       {"last", pattern(10, 5)}};
    run();
    EXPECT_EQ(read_file("dup"), pattern(3000, 1));
    EXPECT_EQ(read_file("same"), pattern(700, 3));
    EXPECT_EQ(read_file("last"), pattern(10, 5));
    EXPECT_EQ(values(ZMSG_CREATERR), (std::vector<std::int32_t>{EEXIST, EEXIST}));
    EXPECT_EQ(headers(ZSKIP).size(), 3u) << "two refused, one identical";
    EXPECT_EQ(count_status(ZMSG_RESTART), 0) << "no resuming into a file of this batch";
    EXPECT_EQ(zbatchok, 1);

    std::filesystem::remove(path("dup"));
    std::filesystem::remove(path("same"));
    std::filesystem::remove(path("last"));
    next = 0;
    eof_sent = false;
    statuses().clear();
    dec.frames.clear();
    write_file("Name.dat", pattern(100, 6));
    std::filesystem::create_hard_link(path("Name.dat"), path("name.dat"));
    files = {{"Name.dat", pattern(200, 7)}, {"name.dat", pattern(300, 8)}};
    run();
    EXPECT_EQ(read_file("Name.dat"), pattern(200, 7));
    EXPECT_EQ(values(ZMSG_CREATERR), (std::vector<std::int32_t>{EEXIST}));
}

// A FIFO, a device link or a directory where a file would go is refused at once, without
// opening it (a FIFO would hold open() until a writer came), and the batch goes on.
TEST_F(ZmReceiver, SpecialFilesAreRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "adir");
    for (std::uint8_t conv : {std::uint8_t{0}, ZCRESUM}) {
        next = 0;
        eof_sent = false;
        statuses().clear();
        files = {{"fifo", pattern(10, 1), conv},
                 {"adir", pattern(10, 2), conv},
                 {"ok", pattern(10, 3), conv}};
        ::alarm(20);
        run();
        ::alarm(0);
        EXPECT_EQ(read_file("ok"), pattern(10, 3));
        EXPECT_EQ(values(ZMSG_CREATERR), (std::vector<std::int32_t>{ENXIO, EISDIR}));
        EXPECT_EQ(zbatchok, 1);
        struct stat st {};
        ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        std::filesystem::remove(path("ok"));
    }
}

} // namespace

namespace {

// A sender with a window: after ZRPOS it sends ZDATA and one ZCRCG subpacket, then waits to be
// told that the receiver has it before the frame goes on. The receiver must say so (ZACK) rather
// than sit out its time-out and ask again with ZRPOS.
TEST_F(ZmReceiver, SenderWaitingInsideAFrameHearsTheReceiverPosition) {
    Bytes full = pattern(5000, 11);
    std::int32_t from = 0;
    bool waiting = false;
    on_zrpos = [&](const Frame& f) {
        if (waiting) return false; // asked again: the whole rest in the usual way
        from = pos_of(f.d.data());
        Bytes first(full.begin() + from, full.begin() + from + 1024);
        send(cat({Enc::bin_header(ZDATA, pos4(from), c32), Enc::subpacket(first, ZCRCG, c32)}));
        waiting = true;
        return true;
    };
    on_header = [&](const Frame& f) {
        if (!waiting || f.type != ZACK || pos_of(f.d.data()) != from + 1024) return false;
        waiting = false;
        Bytes rest;
        for (std::size_t at = static_cast<std::size_t>(from) + 1024; at < full.size(); at += 1024) {
            std::size_t n = std::min<std::size_t>(1024, full.size() - at);
            Bytes chunk(full.begin() + static_cast<long>(at),
                        full.begin() + static_cast<long>(at + n));
            Bytes sp = Enc::subpacket(chunk, at + n == full.size() ? ZCRCE : ZCRCG, c32);
            rest.insert(rest.end(), sp.begin(), sp.end());
        }
        send(cat({rest, Enc::bin_header(ZEOF, pos4(static_cast<std::int32_t>(full.size())), c32)}));
        eof_sent = true;
        return true;
    };
    for (std::uint8_t conv : {std::uint8_t{0}, ZCRESUM}) { // written anew, and resumed
        write_file("w", Bytes(full.begin(), full.begin() + 1000));
        waiting = false;
        dec.frames.clear();
        next = 0;
        eof_sent = false;
        files = {{"w", full, conv}};
        run();
        EXPECT_EQ(read_file("w"), full) << int{conv};
        EXPECT_EQ(headers(ZRPOS).size(), 1u) << "no time-out, no second request";
        EXPECT_EQ(zbatchok, 1);
    }
}

// A sender whose bytes sit in buffers on the way has sent the whole file long before the
// receiver reads it, and gives up when it hears nothing for 60 seconds. A long streamed frame
// must therefore be acknowledged now and then.
TEST_F(ZmReceiver, LongStreamedFrameKeepsTheSenderInTouch) {
    constexpr std::size_t pieces = 200, piece = 256;
    constexpr std::uint64_t spacing_ns = 500'000'000; // the line delivers one piece per 0.5 s
    Bytes full = pattern(pieces * piece, 12);
    files = {{"slow", full}};
    std::uint64_t last_heard = 0;
    bool gone = false;
    std::vector<std::int32_t> acks;
    on_header = [&](const Frame& f) {
        std::uint64_t now = machine->now_ns();
        if (now - last_heard > 60'000'000'000ull) gone = true;
        last_heard = now;
        if (f.type == ZACK) acks.push_back(pos_of(f.d.data()));
        return gone;
    };
    on_zrpos = [&](const Frame& f) {
        std::int32_t from = pos_of(f.d.data());
        std::uint64_t at = machine->now_ns() + 1000;
        machine->schedule(at, [this, from] { inject(Enc::bin_header(ZDATA, pos4(from), c32)); });
        for (std::size_t i = static_cast<std::size_t>(from) / piece; i < pieces; ++i) {
            Bytes chunk(full.begin() + static_cast<long>(i * piece),
                        full.begin() + static_cast<long>((i + 1) * piece));
            Bytes sp = Enc::subpacket(chunk, i + 1 == pieces ? ZCRCE : ZCRCG, c32);
            if (i + 1 == pieces) {
                Bytes eof =
                    Enc::bin_header(ZEOF, pos4(static_cast<std::int32_t>(full.size())), c32);
                sp.insert(sp.end(), eof.begin(), eof.end());
            }
            at += spacing_ns;
            machine->schedule(at, [this, sp] { inject(sp); });
        }
        eof_sent = true;
        return true;
    };
    run();
    EXPECT_EQ(read_file("slow"), full);
    EXPECT_FALSE(gone) << "the sender heard from the receiver in time";
    EXPECT_EQ(zbatchok, 1);
    ASSERT_FALSE(acks.empty());
    EXPECT_TRUE(std::is_sorted(acks.begin(), acks.end()));
    EXPECT_EQ(acks.back() % static_cast<std::int32_t>(piece), 0) << "positions of whole pieces";
}

// ESC at the receiver: the sender is told with the cancel sequence, and code 8 reports it.
bool abort_now = false;
std::int16_t abort_from_flag() {
    return abort_now ? 1 : 0;
}

TEST_F(ZmReceiver, LocalAbortCancelsTheSender) {
    struct Case {
        const char* what;
        int stop_after_data_bytes; // -1: during the handshake, before any offer is taken
    } cases[] = {{"during the data of a file", 2048}, {"before the first offer", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dec.frames.clear();
        statuses().clear();
        next = 0;
        eof_sent = false;
        zsendstuck = 0;
        abort_now = c.stop_after_data_bytes < 0;
        files = {{"big", pattern(20000, 13)}};
        vqp_abort = abort_from_flag;
        std::size_t data_bytes = 0;
        on_zrpos = [&](const Frame& f) {
            // The data arrives piece by piece; the key is pressed part-way.
            Bytes all = data_from(next, pos_of(f.d.data()));
            std::uint64_t at = machine->now_ns() + 1000;
            for (std::size_t i = 0; i < all.size(); i += 512) {
                Bytes part(all.begin() + static_cast<long>(i),
                           all.begin() + static_cast<long>(std::min(all.size(), i + 512)));
                at += 100'000'000;
                machine->schedule(at, [this, part, &data_bytes, &c] {
                    inject(part);
                    data_bytes += part.size();
                    if (static_cast<int>(data_bytes) >= c.stop_after_data_bytes) abort_now = true;
                });
            }
            return true;
        };
        run();
        vqp_abort = dummyabort;
        abort_now = false;
        EXPECT_TRUE(std::any_of(dec.frames.begin(), dec.frames.end(), [](const Frame& f) {
            return f.kind == Frame::Kind::cancel;
        })) << "the cancel sequence reached the line";
        EXPECT_EQ(count_status(ZMSG_CANCELLED), 1);
        EXPECT_EQ(zbatchok, 0);
        EXPECT_NE(read_file("big"), pattern(20000, 13));
        std::filesystem::remove(path("big"));
    }
}

// The pauses of an attention string (0xDE, a second each) do not hide ESC: 31 of them would
// otherwise hold the receiver half a minute with the key unanswered.
TEST_F(ZmReceiver, EscDuringAttentionPausesStopsAtOnce) {
    vqz_pause_seconds = 1;
    Bytes pauses(31, 0xDE);
    pauses.push_back(0);
    before_first_offer =
        cat({Enc::bin_header(ZSINIT, {0, 0, 0, 0}, c32), Enc::subpacket(pauses, ZCRCW, c32)});
    on_header = [&](const Frame& f) {
        if (f.type != ZACK) return false;
        offer();
        return true;
    };
    bool once = true;
    on_zrpos = [&](const Frame& f) {
        if (!once) return false;
        once = false; // one bad subpacket: the receiver answers with the attention string
        send(cat({Enc::bin_header(ZDATA, pos4(pos_of(f.d.data())), c32),
                  Enc::subpacket(pattern(512), ZCRCG, c32, true)}));
        machine->schedule(machine->now_ns() + 2'000'000'000, [] { abort_now = true; });
        return true;
    };
    files = {{"a", pattern(3000)}};
    vqp_abort = abort_from_flag;
    const std::uint64_t start = machine->now_ns();
    run();
    vqp_abort = dummyabort;
    abort_now = false;
    EXPECT_LT(machine->now_ns() - start, 4'000'000'000u);
    EXPECT_EQ(count_status(ZMSG_CANCELLED), 1);
    EXPECT_TRUE(std::any_of(dec.frames.begin(), dec.frames.end(),
                            [](const Frame& f) { return f.kind == Frame::Kind::cancel; }));
}

} // namespace
