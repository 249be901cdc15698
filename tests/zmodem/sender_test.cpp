// ZMODEM sender against a scripted receiver: handshake, block lengths, windows, repositioning,
// skip, file CRC, end of file, end of batch.
#include "zmtest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace zmt;

namespace {

class ZmSender : public ZmodemTest {
  protected:
    // ---- the scripted receiver ----
    std::uint16_t buflen = 0;
    std::uint8_t flags = CANFDX | CANOVIO | CANFC32;
    struct Received {
        std::string name;
        Bytes data;
    };
    std::vector<Received> received;
    std::int32_t rpos = 0;
    bool accepting = false;
    bool want_info = false;
    bool answer_zfin = true;
    bool ack_zcrcq = true;
    int damaged_zrposes = 0;            // so many ZRPOS answers to rejected data go out damaged
    bool zrpos_for_wrong_zdata = false; // a ZDATA at another position is answered with ZRPOS
    std::function<bool(const Frame&)> on_zfin;     // true: answered by the test
    std::function<bool(const Frame&)> on_offer;    // true: answered by the test
    std::function<bool(const Frame&)> reject_data; // true: ZRPOS instead
    std::function<bool(const Frame&)> on_zeof;     // true: answered by the test
    std::function<void(const Frame&)> on_other;    // any other header

    void SetUp() override {
        ZmodemTest::SetUp();
        responder = [this](const Frame& f) { receive(f); };
    }

    void hex(std::uint8_t type, const Bytes& d) { send(Enc::hex_header(type, d)); }

    void receive(const Frame& f) {
        if (f.kind == Frame::Kind::data) {
            if (want_info) {
                want_info = false;
                received.push_back({reinterpret_cast<const char*>(f.data.data()), {}});
                if (on_offer && on_offer(f)) return;
                rpos = 0;
                hex(ZRPOS, pos4(0));
                return;
            }
            if (!accepting) return;
            if (reject_data && reject_data(f)) {
                accepting = false;
                if (damaged_zrposes > 0) {
                    --damaged_zrposes;
                    send(Enc::hex_header(ZRPOS, pos4(rpos), false, /*bad_crc=*/true));
                } else {
                    hex(ZRPOS, pos4(rpos));
                }
                return;
            }
            received.back().data.insert(received.back().data.end(), f.data.begin(), f.data.end());
            rpos += static_cast<std::int32_t>(f.data.size());
            if ((f.end == ZCRCQ && ack_zcrcq) || f.end == ZCRCW) hex(ZACK, pos4(rpos));
            if (f.end == ZCRCE || f.end == ZCRCW) accepting = false;
            return;
        }
        if (f.kind != Frame::Kind::header) return;
        switch (f.type) {
        case ZRQINIT:
            hex(ZRINIT, {static_cast<std::uint8_t>(buflen), static_cast<std::uint8_t>(buflen >> 8),
                         0, flags});
            break;
        case ZFILE:
            want_info = true;
            break;
        case ZDATA:
            accepting = pos_of(f.d.data()) == rpos;
            if (!accepting && zrpos_for_wrong_zdata) hex(ZRPOS, pos4(rpos));
            break;
        case ZEOF:
            if (on_zeof && on_zeof(f)) break;
            if (pos_of(f.d.data()) == rpos)
                hex(ZRINIT, {static_cast<std::uint8_t>(buflen),
                             static_cast<std::uint8_t>(buflen >> 8), 0, flags});
            break;
        case ZFIN:
            if (on_zfin && on_zfin(f)) break;
            if (answer_zfin) hex(ZFIN, pos4(0));
            break;
        default:
            if (on_other) on_other(f);
            break;
        }
    }

    // ---- running the sender ----
    std::vector<std::string> names;
    void run(std::int32_t speed = 115200) {
        std::vector<char*> list;
        for (std::string& n : names) list.push_back(n.data());
        static char empty[] = "";
        list.push_back(empty);
        vqzm_send(p, speed, list.data());
        drain();
    }
    // The scripted receiver and the list of names as before a batch: one more case of a table
    // runs on the same fixture.
    void restart() {
        dec.frames.clear();
        received.clear();
        names.clear();
        rpos = 0;
    }
    std::string add_file(const std::string& name, const Bytes& content) {
        write_file(name, content);
        names.push_back(path(name));
        return path(name);
    }

    std::vector<const Frame*> data_frames() const {
        std::vector<const Frame*> out;
        for (const Frame& f : dec.frames)
            if (f.kind == Frame::Kind::data) out.push_back(&f);
        return out;
    }
    std::string ends() const {
        std::string s;
        for (const Frame* f : data_frames()) s += static_cast<char>(f->end);
        return s;
    }
    bool cancelled() const {
        for (const Frame& f : dec.frames)
            if (f.kind == Frame::Kind::cancel) return true;
        return false;
    }
};

TEST_F(ZmSender, BatchArrivesWithInfoBlockAndEndsWithZfin) {
    Bytes big = pattern(5000, 3);
    add_file("Empty.BIN", {});
    add_file("small", pattern(10, 2));
    add_file("big", big);
    run();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].name, "Empty.BIN") << "names go out as they are stored";
    EXPECT_TRUE(received[0].data.empty());
    EXPECT_EQ(received[1].data, pattern(10, 2));
    EXPECT_EQ(received[2].data, big);
    EXPECT_EQ(headers(ZFIN).size(), 1u);
    EXPECT_EQ(zbatchok, 1);
    // The receiver announced CANFC32: every binary header is CRC-32.
    for (const Frame& f : dec.frames) {
        if (f.kind == Frame::Kind::header && f.encoding != 'B') {
            EXPECT_EQ(f.encoding, 'C');
        }
    }
    // After ZFIN the sender closes with "OO".
    std::string tail = peer->sent_string();
    EXPECT_EQ(tail.substr(tail.size() - 2), "OO");
    EXPECT_EQ(count_status(ZMSG_SENDFILE), 3);
}

TEST_F(ZmSender, Crc16WhenTheReceiverCannotDoCrc32) {
    flags = CANFDX | CANOVIO;
    add_file("a", pattern(300));
    run();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, pattern(300));
    for (const Frame& f : dec.frames) {
        if (f.kind == Frame::Kind::header && f.encoding != 'B') {
            EXPECT_EQ(f.encoding, 'A');
        }
    }
}

TEST_F(ZmSender, BlockLengthBySpeed) {
    struct Case {
        std::int32_t speed;
        std::uint16_t buflen;
        int length;
    } cases[] = {
        {1200, 0, 256},  {2399, 0, 256},  {2400, 0, 512},   {4800, 0, 512},
        {4801, 0, 1024}, {9600, 0, 1024}, {9600, 512, 512}, {2400, 256, 256},
    };
    for (const Case& c : cases) {
        dec.frames.clear();
        received.clear();
        names.clear();
        buflen = c.buflen;
        add_file("f", pattern(3000));
        run(c.speed);
        auto frames = data_frames();
        ASSERT_GE(frames.size(), 3u) << c.speed;
        // frames[0] is the file-information block.
        EXPECT_EQ(static_cast<int>(frames[1]->data.size()), c.length) << c.speed;
        EXPECT_EQ(blocklength, c.length) << c.speed;
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].data, pattern(3000)) << c.speed;
    }
}

TEST_F(ZmSender, BufferLengthFromZrinit) {
    struct Case {
        std::uint16_t buflen;
        std::uint16_t maxlength;
        std::uint16_t recvratio;
    } cases[] = {{1500, 1024, 476}, {2048, 1024, 0}, {512, 512, 0}, {0, 1024, 0}};
    for (const Case& c : cases) {
        buflen = c.buflen;
        run(); // an empty list: the handshake only
        EXPECT_EQ(rxbuflen, c.buflen);
        EXPECT_EQ(maxlength, c.maxlength) << c.buflen;
        EXPECT_EQ(recvratio, c.recvratio) << c.buflen;
    }
    EXPECT_TRUE(headers(ZFILE).empty());
    EXPECT_TRUE(headers(ZFIN).empty()) << "an empty list ends without ZFIN";
}

// A receiver buffer is a window: the sender sends it in quarters (512 of 2048 bytes), asks for
// a ZACK (ZCRCQ) at every half and goes on; it stops to wait (ZCRCW, then a new ZDATA) only when
// a whole buffer is unanswered.
TEST_F(ZmSender, WindowsOfTheReceiverBuffer) {
    struct Case {
        bool acks_zcrcq;
        const char* ends;
        std::vector<std::int32_t> frames; // ZDATA positions
    } cases[] = {{true, "kijijijijih", {0}}, {false, "kijikijikih", {0, 2048, 4096}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acks_zcrcq);
        restart();
        buflen = 2048;
        ack_zcrcq = c.acks_zcrcq;
        Bytes content = pattern(5000);
        add_file("w", content);
        run();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].data, content);
        EXPECT_EQ(ends(), c.ends) << "the info block, then the data";
        std::vector<std::int32_t> frames;
        for (const Frame* f : headers(ZDATA)) frames.push_back(pos_of(f->d.data()));
        EXPECT_EQ(frames, c.frames);
    }
}

TEST_F(ZmSender, ZeroBufferAfterAWindowedBatchStreams) {
    buflen = 2048;
    run();
    buflen = 0;
    add_file("s", pattern(5000));
    run();
    EXPECT_EQ(ends(), "kiiiih");
}

TEST_F(ZmSender, EmptyAndBlockMultipleFiles) {
    add_file("empty", {});
    add_file("two", pattern(2048));
    run();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].data, pattern(2048));
    auto frames = data_frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(frames[1]->data.empty());
    EXPECT_EQ(frames[1]->end, ZCRCE);
    EXPECT_EQ(frames[3]->data.size(), 1024u);
    EXPECT_EQ(frames[4]->data.size(), 1024u);
    EXPECT_EQ(frames[4]->end, ZCRCE) << "a full last subpacket ends the frame";
    auto zeof = headers(ZEOF);
    ASSERT_EQ(zeof.size(), 2u);
    EXPECT_EQ(pos_of(zeof[0]->d.data()), 0);
    EXPECT_EQ(pos_of(zeof[1]->d.data()), 2048);
}

TEST_F(ZmSender, RepeatedZrposHalvesTheBlockAndTheThirteenthRepetitionFails) {
    struct Case {
        int zrpos; // data-phase ZRPOS for position 0 (repetitions = zrpos - 1)
        int blocklength;
        bool ok;
    } cases[] = {{1, 1024, true}, {5, 1024, true}, {6, 512, true}, {7, 256, true},
                 {10, 32, true},  {13, 32, true},  {14, 0, false}};
    for (const Case& c : cases) {
        dec.frames.clear();
        received.clear();
        names.clear();
        rpos = 0;
        blocklength = 1024;
        int rejects = 0;
        reject_data = [&](const Frame&) { return rpos == 0 && rejects++ < c.zrpos; };
        Bytes content = pattern(8000, 5);
        add_file("r", content);
        run();
        EXPECT_EQ(zbatchok == 1, c.ok) << c.zrpos;
        EXPECT_EQ(cancelled(), !c.ok) << c.zrpos;
        if (c.ok) {
            EXPECT_EQ(blocklength, c.blocklength) << c.zrpos;
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].data, content) << c.zrpos;
            // The first subpacket after a ZRPOS waits for its ZACK.
            auto frames = data_frames();
            EXPECT_EQ(frames.back()->end, ZCRCE);
        }
    }
}

TEST_F(ZmSender, FirstSubpacketAfterZrposWaits) {
    int rejects = 0;
    reject_data = [&](const Frame&) { return rpos == 3072 && rejects++ == 0; };
    add_file("q", pattern(8000));
    run();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, pattern(8000));
    // The initial ZRPOS does not make the first subpacket wait; the later one does.
    std::vector<std::pair<std::int32_t, std::uint8_t>> firsts; // ZDATA position, first end
    bool next = false;
    for (const Frame& f : dec.frames) {
        if (f.kind == Frame::Kind::header && f.type == ZDATA) {
            firsts.push_back({pos_of(f.d.data()), 0});
            next = true;
        } else if (f.kind == Frame::Kind::data && next) {
            firsts.back().second = f.end;
            next = false;
        }
    }
    ASSERT_GE(firsts.size(), 2u);
    EXPECT_EQ(firsts[0], (std::pair<std::int32_t, std::uint8_t>{0, ZCRCG}));
    EXPECT_EQ(firsts[1], (std::pair<std::int32_t, std::uint8_t>{3072, ZCRCW}));
}

// A ZRPOS damaged on its way while data streams is taken as the request to resynchronise it
// most likely was: a new frame at the sender's position, which the receiver out of step answers
// with its own position at once. Answered with ZNAK instead, a receiver waiting for data would
// wait out its time-out (lrzsz's rz: 10 s).
TEST_F(ZmSender, DamagedZrposWhileStreamingResynchronisesAtOnce) {
    int rejects = 0;
    reject_data = [&](const Frame&) { return rpos == 2048 && rejects++ == 0; };
    damaged_zrposes = 1;
    zrpos_for_wrong_zdata = true;
    const Bytes content = pattern(20000, 8);
    add_file("d", content);
    const std::uint64_t start = machine->now_ns();
    run();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, content);
    EXPECT_EQ(zbatchok, 1);
    EXPECT_TRUE(headers(ZNAK).empty());
    EXPECT_LT(machine->now_ns() - start, 2'000'000'000u) << "no time-out on either side";
    // After the damaged header: a ZDATA at the sender's position, then one at the receiver's.
    auto zdata = headers(ZDATA);
    ASSERT_GE(zdata.size(), 3u);
    EXPECT_GT(pos_of(zdata[1]->d.data()), 2048);
    EXPECT_EQ(pos_of(zdata[2]->d.data()), 2048);
}

// A receiver that missed a frame's header hunts in silence until its own time-out: a ZEOF
// that meets silence is sent once more, and only a second silence fails the file.
TEST_F(ZmSender, SilenceAfterZeofAsksOnceMore) {
    for (int silences : {1, 2}) {
        SCOPED_TRACE(silences);
        restart();
        statuses().clear();
        int left = silences;
        on_zeof = [&](const Frame&) { return left-- > 0; }; // true: no answer
        add_file("s", pattern(3000));
        run();
        EXPECT_EQ(headers(ZEOF).size(), 2u);
        EXPECT_EQ(zbatchok == 1, silences == 1);
        EXPECT_EQ(cancelled(), silences == 2);
    }
}

// Receivers that keep answering without getting anywhere: every exchange of the sender ends
// after a bounded number of headers, with the cancel sequence and "Transfer Cancelled".
TEST_F(ZmSender, EndlessAnswersEndTheBatch) {
    struct Case {
        const char* what;
        int header;          // the header sent over and over
        std::size_t at_most; // of that exchange's own headers
    } cases[] = {{"ZRINIT for every ZFIN", ZFIN, ZHEADERLIMIT},
                 {"ZACK for every ZEOF", ZEOF, ZHEADERLIMIT + 1},
                 {"ZNAK for every offer", ZFILE, ZHEADERLIMIT + 1},
                 {"ZNAK for every ZEOF and ZNAK", ZNAK, ZHEADERLIMIT + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        statuses().clear();
        on_zfin = nullptr;
        on_zeof = nullptr;
        on_offer = nullptr;
        on_other = nullptr;
        switch (c.header) {
        case ZFIN:
            on_zfin = [&](const Frame&) {
                hex(ZRINIT, {0, 0, 0, flags});
                return true;
            };
            break;
        case ZEOF:
            on_zeof = [&](const Frame& f) {
                hex(ZACK, f.d);
                return true;
            };
            break;
        case ZFILE:
            on_offer = [&](const Frame&) {
                hex(ZNAK, pos4(0));
                return true;
            };
            break;
        default:
            on_zeof = [&](const Frame&) {
                hex(ZNAK, pos4(0));
                return true;
            };
            on_other = [&](const Frame& f) {
                if (f.type == ZNAK) hex(ZNAK, pos4(0));
            };
            break;
        }
        add_file("f", pattern(3000));
        run();
        EXPECT_LE(headers(c.header).size(), c.at_most);
        EXPECT_TRUE(cancelled());
        EXPECT_EQ(count_status(ZMSG_CANCELLED), 1);
        EXPECT_EQ(zbatchok, 0);
    }
}

// A receiver that asks for control characters escaped (lrzsz's rz -e) gets none bare, in
// headers and data alike; the file arrives unchanged.
TEST_F(ZmSender, EscapesEveryControlCharacterWhenAsked) {
    flags = CANFDX | CANOVIO | CANFC32 | ESCCTL;
    Bytes all(4096);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
    add_file("ctl", all);
    run();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, all);
    EXPECT_EQ(zbatchok, 1);
    // From the first binary header on, a control character goes out only as the escape prefix
    // or as the XON behind a subpacket that waits for its ZACK.
    const Bytes wire = peer->sent_bytes();
    const Bytes zbin32 = {'*', 0x18, 'C'};
    auto from = std::search(wire.begin(), wire.end(), zbin32.begin(), zbin32.end());
    ASSERT_NE(from, wire.end());
    bool escaped = false;
    for (auto it = from; it != wire.end(); ++it) {
        const std::uint8_t b = *it;
        const bool control = (b & 0x60) == 0 || b == 0x7F || b == 0xFF;
        if (!escaped && control && b != 0x18 && b != 0x11)
            ADD_FAILURE() << "bare " << int(b) << " at " << (it - wire.begin());
        escaped = !escaped && b == 0x18;
    }
}

TEST_F(ZmSender, SkippedFilesAndTheLastOneSkipped) {
    on_offer = [&](const Frame&) {
        if (received.back().name == "skip1" || received.back().name == "skip2") {
            hex(ZSKIP, pos4(0));
            return true;
        }
        return false;
    };
    add_file("skip1", pattern(100));
    add_file("keep", pattern(100));
    add_file("skip2", pattern(100));
    run();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(received[0].data.empty());
    EXPECT_EQ(received[1].data, pattern(100));
    EXPECT_EQ(headers(ZDATA).size(), 1u);
    EXPECT_EQ(headers(ZFIN).size(), 1u) << "a skipped last file is followed by ZFIN";
}

TEST_F(ZmSender, ARepeatedZrinitBringsTheOfferAgain) {
    struct Case {
        int zrinits; // sent in answer to the first offer instead of ZRPOS
        std::size_t offers;
    } cases[] = {{1, 1}, {2, 2}};
    for (const Case& c : cases) {
        dec.frames.clear();
        received.clear();
        names.clear();
        int offers = 0;
        on_offer = [&](const Frame&) {
            if (++offers > 1) return false;
            Bytes zrinit = Enc::hex_header(ZRINIT, {0, 0, 0, flags});
            Bytes answer;
            for (int i = 0; i < c.zrinits; ++i)
                answer.insert(answer.end(), zrinit.begin(), zrinit.end());
            if (c.zrinits == 1) // a stale ZRINIT, then the real answer
                answer = cat({answer, Enc::hex_header(ZRPOS, pos4(0))});
            send(answer);
            rpos = 0;
            return true;
        };
        add_file("o", pattern(500));
        run();
        EXPECT_EQ(headers(ZFILE).size(), c.offers) << c.zrinits;
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().data, pattern(500)) << c.zrinits;
        EXPECT_EQ(zbatchok, 1) << c.zrinits;
    }
}

TEST_F(ZmSender, FileCrcOnRequestKeepsTheOffer) {
    Bytes content = pattern(2500, 9);
    int offers = 0;
    on_offer = [&](const Frame&) {
        if (++offers == 1) {
            hex(ZCRC, pos4(0));
            return true;
        }
        if (offers == 2) {
            hex(ZSKIP, pos4(0));
            return true;
        }
        return false;
    };
    on_other = [&](const Frame& f) {
        if (f.type == ZCRC) hex(ZNAK, pos4(0)); // makes the sender repeat its offer
    };
    add_file("c", content);
    run();
    auto crc = headers(ZCRC);
    ASSERT_EQ(crc.size(), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(pos_of(crc[0]->d.data())), ~crc32(content));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].name, "c") << "the repeated offer carries the same block";
    auto info = data_frames();
    EXPECT_EQ(info[0]->data, info[1]->data);
    EXPECT_EQ(headers(ZFILE).size(), 2u);
    EXPECT_EQ(pos_of(headers(ZFILE)[1]->d.data()), pos_of(headers(ZFILE)[0]->d.data()));
    EXPECT_EQ(headers(ZFILE)[0]->d[3], ZCRESUM);
}

TEST_F(ZmSender, ZrposInAnswerToZeofSendsTheDataAgain) {
    Bytes content = pattern(1500, 4);
    bool once = false;
    on_zeof = [&](const Frame&) {
        if (once) return false;
        once = true;
        rpos = 100;
        received.back().data.resize(100);
        hex(ZRPOS, pos4(100));
        return true;
    };
    add_file("e", content);
    run();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, content);
    auto zdata = headers(ZDATA);
    ASSERT_GE(zdata.size(), 2u);
    EXPECT_EQ(pos_of(zdata[1]->d.data()), 100);
    EXPECT_EQ(headers(ZEOF).size(), 2u);
}

TEST_F(ZmSender, AnotherSenderOnTheLine) {
    responder = [this](const Frame& f) {
        if (f.kind == Frame::Kind::header && f.type == ZRQINIT) hex(ZRQINIT, pos4(0));
    };
    add_file("x", pattern(10));
    run();
    EXPECT_TRUE(headers(ZFILE).empty());
    EXPECT_EQ(headers(ZRQINIT).size(), 1u) << "nothing more is sent";
}

TEST_F(ZmSender, HandshakeAnswersChallengeAndCountsTimeouts) {
    int n = 0;
    responder = [&](const Frame& f) {
        if (f.kind == Frame::Kind::header && f.type == ZRQINIT && n++ == 0)
            hex(ZCHALLENGE, {1, 2, 3, 4});
        else if (f.kind == Frame::Kind::header && f.type == ZACK)
            ; // stay silent: the sender times out and asks again
        else if (f.kind == Frame::Kind::header && f.type == ZRQINIT)
            hex(ZRINIT, {0, 0, 0, 0});
    };
    run();
    auto ack = headers(ZACK);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0]->d, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(count_status(ZMSG_TIMEOUT), 1);
}

// A file that cannot be sent is left out with code 19 and the batch still ends with ZFIN, also
// when it was the last (or only) one: the receiver is not left to time out and cancel.
TEST_F(ZmSender, FilesThatCannotBeSentAreLeftOutAndTheBatchEnds) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    const std::string big = path("big");
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0x80000000LL), 0) << "a sparse file of 2 GiB";
    ::close(fd);
    struct Case {
        const char* what;
        std::vector<std::string> list;
        std::vector<std::int32_t> left_out;
        std::size_t sent;
    } cases[] = {
        {"only entry missing", {path("missing")}, {0}, 0},
        {"last entries missing, a FIFO, 2 GiB",
         {add_file("a", pattern(10)), path("missing"), path("fifo"), big},
         {1, 2, 3},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        statuses().clear();
        dec.frames.clear();
        received.clear();
        names = c.list;
        ::alarm(20);
        run();
        ::alarm(0);
        std::vector<std::int32_t> noopen;
        for (const Status& st : statuses())
            if (st.code == ZMSG_NOOPEN) noopen.push_back(static_cast<std::int32_t>(st.value));
        EXPECT_EQ(noopen, c.left_out);
        EXPECT_EQ(received.size(), c.sent);
        EXPECT_EQ(headers(ZFIN).size(), 1u);
        EXPECT_EQ(zbatchok, 1);
    }
}

// A receiver asks for the CRC of as many bytes as it holds: the answer covers that many (the
// whole file for 0 or a length at or past its end), so a part of this file can be told from
// another file.
TEST_F(ZmSender, CrcRequestCoversTheLengthAsked) {
    const Bytes content = pattern(5000, 3);
    const std::int32_t asks[] = {0, 1, 100, 4999, 5000, 6000};
    std::size_t at = 0;
    on_offer = [&](const Frame&) {
        if (at < std::size(asks)) {
            hex(ZCRC, pos4(asks[at++]));
            return true;
        }
        hex(ZSKIP, pos4(0));
        return true;
    };
    on_other = [&](const Frame& f) {
        if (f.type == ZCRC) hex(ZNAK, pos4(0)); // the offer again, for the next request
    };
    add_file("c", content);
    run();
    auto crc = headers(ZCRC);
    ASSERT_EQ(crc.size(), std::size(asks));
    for (std::size_t i = 0; i < std::size(asks); ++i) {
        const std::int32_t n = asks[i] > 0 && asks[i] < 5000 ? asks[i] : 5000;
        EXPECT_EQ(static_cast<std::uint32_t>(pos_of(crc[i]->d.data())),
                  ~crc32(Bytes(content.begin(), content.begin() + n)))
            << asks[i];
    }
}

// A ZRPOS past the end of the file means the receiver holds something else (a longer, older
// file): the data goes out from the start instead of leaving that file longer.
TEST_F(ZmSender, ZrposPastTheEndSendsFromTheStart) {
    const Bytes content = pattern(3000, 5);
    on_offer = [&](const Frame&) {
        rpos = 0;
        hex(ZRPOS, pos4(9000));
        return true;
    };
    add_file("p", content);
    run();
    auto zdata = headers(ZDATA);
    ASSERT_FALSE(zdata.empty());
    EXPECT_EQ(pos_of(zdata[0]->d.data()), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, content);
    EXPECT_EQ(zbatchok, 1);
}

TEST_F(ZmSender, AbortedOfferEndsWithTheCancelSequence) {
    on_offer = [&](const Frame&) {
        hex(ZABORT, pos4(0));
        return true;
    };
    add_file("a", pattern(10));
    add_file("b", pattern(10));
    run();
    EXPECT_TRUE(cancelled());
    EXPECT_EQ(headers(ZFILE).size(), 1u);
    EXPECT_EQ(zbatchok, 0);
}

TEST_F(ZmSender, SeekBeyondTheFileIsAPositioningError) {
    on_offer = [&](const Frame&) {
        hex(ZRPOS, pos4(-5));
        return true;
    };
    add_file("a", pattern(10));
    run();
    EXPECT_EQ(count_status(ZMSG_POSERR), 1);
    EXPECT_EQ(headers(ZFERR).size(), 1u);
    EXPECT_TRUE(cancelled());
}

} // namespace

namespace {

bool abort_now = false;
std::int16_t abort_from_flag() {
    return abort_now ? 1 : 0;
}

// ESC at the sender: whether the key is seen while waiting for an answer or while the transmit
// ring is full of data, the receiver is told with the cancel sequence and code 8 reports it.
TEST_F(ZmSender, LocalAbortCancelsTheReceiver) {
    struct Case {
        const char* what;
        std::size_t after_subpackets; // the key is down once this many subpackets arrived
    } cases[] = {{"while streaming", 3}, {"during the handshake", 0}};
    add_file("big", pattern(60000, 4));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dec.frames.clear();
        statuses().clear();
        received.clear();
        zsendstuck = 0;
        abort_now = c.after_subpackets == 0;
        std::size_t seen = 0;
        responder = [&](const Frame& f) {
            if (f.kind == Frame::Kind::data && ++seen > c.after_subpackets + 1) abort_now = true;
            receive(f);
        };
        vqp_abort = abort_from_flag;
        run();
        vqp_abort = dummyabort;
        abort_now = false;
        EXPECT_TRUE(cancelled()) << "the cancel sequence reached the line";
        EXPECT_EQ(count_status(ZMSG_CANCELLED), 1);
        EXPECT_EQ(zbatchok, 0);
        EXPECT_LT(data_frames().size(), 50u) << "the file is not sent through";
    }
}

} // namespace

namespace {

// VQ_ZRESUME=off: every offer is plain binary, for receivers that resume blindly.
class ZmSenderNoResume : public ZmSender {
  protected:
    void configure(pc::MachineConfig& cfg) override { cfg.zmodem_resume = false; }
};

TEST_F(ZmSenderNoResume, OffersWithoutCrashRecovery) {
    add_file("a", pattern(10));
    add_file("b", pattern(2000));
    run();
    auto offers = headers(ZFILE);
    ASSERT_EQ(offers.size(), 2u);
    for (const Frame* f : offers) EXPECT_EQ(f->d[3], ZCBIN);
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(ZmSender, OffersCrashRecoveryByDefault) {
    add_file("a", pattern(10));
    run();
    auto offers = headers(ZFILE);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0]->d[3], ZCRESUM);
}

} // namespace
