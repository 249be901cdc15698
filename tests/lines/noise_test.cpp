// Deterministic faults: the settings grammar, reproducibility under a seed, the cut.
#include "lines_util.h"

#include <gtest/gtest.h>

using namespace linetest;
using pc::lines::NoiseSettings;

namespace {

// Checks how a settings string is parsed and what the line wrapper built from the result does to
// traffic. The fault tests go through run(), which sends one fixed byte pattern both ways over a
// FakeLine and returns what came out together with the wrapper's counters. The cut test drives the
// wrapper by hand, as it needs a client attached. In both, a raw pointer to the FakeLine is taken
// before ownership moves, and stderr is read only after the wrapper is gone.
TEST(NoiseGrammarTest, SettingsAndTheWrappedLine) {
    struct Case {
        std::string text;
        std::string line;
        std::uint64_t seed;
        double flip, drop;
        std::uint64_t cut;
        pc::lines::NoiseDirection dir;
    } cases[] = {
        {"seed=7,flip=1e-4,drop=0.5,cable:COM1", "cable:COM1", 7, 1e-4, 0.5, 0,
         pc::lines::NoiseDirection::both},
        {"cut=100,dir=rx,exec:sz -b a,b", "exec:sz -b a,b", 1, 0, 0, 100,
         pc::lines::NoiseDirection::rx},
        {"seed=0x10,dir=tx,exec:env A=1 cat", "exec:env A=1 cat", 16, 0, 0, 0,
         pc::lines::NoiseDirection::tx},
        {"pty", "pty", 1, 0, 0, 0, pc::lines::NoiseDirection::both},
    };
    // The line begins at the first item that is not a setting and runs to the end, so the comma in
    // "a,b" and the = in "env A=1 cat" stay in it. A field not given keeps its default: seed 1,
    // rates and cut 0, both directions.
    for (const Case& c : cases) {
        NoiseSettings s;
        std::string line, error;
        ASSERT_TRUE(pc::lines::parse_noise(c.text, s, line, error)) << c.text << ": " << error;
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(s.seed, c.seed);
        EXPECT_EQ(s.flip, c.flip);
        EXPECT_EQ(s.drop, c.drop);
        EXPECT_EQ(s.cut, c.cut);
        EXPECT_EQ(s.dir, c.dir);
    }
    struct Bad {
        std::string text, error;
    } bad[] = {
        {"seed=7", "noise: no line to wrap (noise:SETTINGS,LINE)"},
        {"seed=7,", "noise: no line to wrap (noise:SETTINGS,LINE)"},
        {"flip=2,pty", "noise: bad value in \"flip=2\""},
        {"drop=-0.1,pty", "noise: bad value in \"drop=-0.1\""},
        {"seed=x,pty", "noise: bad value in \"seed=x\""},
        {"dir=up,pty", "noise: bad value in \"dir=up\""},
        {"burstlen=0,pty", "noise: bad value in \"burstlen=0\""},
        {"loss=1,pty", "noise: unknown setting \"loss\""},
    };
    // An item shaped name=value with an unknown name is an error and is not taken as the line, so
    // a mistyped setting cannot pass for a line name.
    for (const Bad& b : bad) {
        NoiseSettings s;
        std::string line, error;
        EXPECT_FALSE(pc::lines::parse_noise(b.text, s, line, error)) << b.text;
        EXPECT_EQ(error, b.error);
    }
}

struct Outcome {
    std::string received, sent;
    pc::lines::NoiseCounts counts;
};

// 20000 bytes each way through noise on a fake line.
Outcome run(const NoiseSettings& settings) {
    auto fake = std::make_unique<FakeLine>();
    FakeLine* inner = fake.get();
    ::testing::internal::CaptureStderr();
    Outcome r;
    {
        auto line = pc::lines::wrap_noise(settings, std::move(fake), "noise", nullptr);
        std::string data;
        // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, 256 steps
        // in a row give 256 different bytes.
        for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>(i * 7));
        inner->inject(data);
        take(*line, r.received);
        send(*line, data);
        r.sent = inner->sent;
        r.counts = pc::lines::noise_counts(*line);
    }
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, pc::lines::noise_summary(r.counts) + "\n");
    return r;
}

TEST(NoiseTest, SameSeedSameFaultsOtherSeedOtherFaults) {
    NoiseSettings s;
    s.seed = 7;
    s.flip = s.drop = s.dup = s.burst = 0.01;
    Outcome a = run(s), b = run(s);
    EXPECT_EQ(a.received, b.received);
    EXPECT_EQ(a.sent, b.sent);
    EXPECT_GT(a.counts.flips, 0u);
    EXPECT_GT(a.counts.drops, 0u);
    EXPECT_GT(a.counts.dups, 0u);
    EXPECT_GT(a.counts.bursts, 0u);
    EXPECT_EQ(a.counts.bytes, 40000u);
    // Each fault changes the length by a known amount.
    EXPECT_EQ(a.received.size() + a.sent.size(),
              40000 - a.counts.drops + a.counts.dups + 8 * a.counts.bursts);
    s.seed = 8;
    Outcome c = run(s);
    EXPECT_NE(a.received, c.received);
    EXPECT_NE(a.sent, c.sent);
}

TEST(NoiseTest, OneDirectionOnlyAndTheCleanCase) {
    std::string clean;
    for (int i = 0; i < 20000; ++i) clean.push_back(static_cast<char>(i * 7));
    NoiseSettings s;
    s.flip = 0.05;
    s.dir = pc::lines::NoiseDirection::rx;
    Outcome rx = run(s);
    EXPECT_NE(rx.received, clean);
    EXPECT_EQ(rx.sent, clean);
    // Only the direction under noise is counted, hence half of the 40000.
    EXPECT_EQ(rx.counts.bytes, 20000u);
    s.dir = pc::lines::NoiseDirection::tx;
    Outcome tx = run(s);
    EXPECT_EQ(tx.received, clean);
    EXPECT_NE(tx.sent, clean);
    Outcome none = run(NoiseSettings{});
    EXPECT_EQ(none.received, clean);
    EXPECT_EQ(none.sent, clean);
    EXPECT_EQ(pc::lines::noise_summary(none.counts),
              "noise: 0 flips, 0 drops, 0 duplicates, 0 bursts in 40000 bytes");
}

TEST(NoiseTest, CutKillsTheLineAfterNBytes) {
    auto fake = std::make_unique<FakeLine>();
    FakeLine* inner = fake.get();
    NoiseSettings s;
    s.cut = 5;
    ::testing::internal::CaptureStderr();
    {
        auto line = pc::lines::wrap_noise(s, std::move(fake), "noise", nullptr);
        Recorder rec;
        line->attach(&rec);
        send(*line, "abc");
        inner->inject("defgh");
        std::string got;
        take(*line, got);
        EXPECT_EQ(inner->sent, "abc");
        EXPECT_EQ(got, "de"); // bytes 4 and 5; then the cable is pulled
        EXPECT_EQ(rec.closed, 1);
        EXPECT_EQ(line->inputs(), pc::ModemInputs{});
        // Past the cut, bytes are lost both ways, yet can_transmit() stays true, so a sender is
        // not left waiting on a dead line.
        send(*line, "more");
        inner->inject("more");
        take(*line, got);
        EXPECT_EQ(inner->sent, "abc");
        EXPECT_EQ(got, "de");
        EXPECT_TRUE(line->can_transmit());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "noise: 0 flips, 0 drops, 0 duplicates, 0 bursts in 5 bytes, then cut\n");
}

} // namespace
