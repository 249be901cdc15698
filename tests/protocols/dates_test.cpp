// DOS time stamps against seconds since 1970.
#include "vqproto.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
DOSSTAMP stamp_of(int year, int month, int day, int hour, int minute, int second) {
    DOSSTAMP s;
    s.date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    s.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    return s;
}
} // namespace

TEST(Dates, LeapYears) {
    struct Case {
        int year;
        int leap;
    };
    for (const Case c : {Case{2000, 1}, Case{1900, 0}, Case{2100, 0}, Case{2024, 1}, Case{2023, 0},
                         Case{1996, 1}}) {
        EXPECT_EQ(isleap(c.year), c.leap) << c.year;
    }
}

// Unix times from the host's own calendar arithmetic, checked by hand.
TEST(Dates, KnownInstantsBothWays) {
    struct Case {
        std::uint32_t secs;
        int y, mo, d, h, mi, s;
    };
    const Case cases[] = {
        {951825600u, 2000, 2, 29, 12, 0, 0},     // noon of a leap day
        {951868800u, 2000, 3, 1, 0, 0, 0},       // first second of March in a leap year
        {1078099200u, 2004, 3, 1, 0, 0, 0},      // again, four years on
        {1677628800u, 2023, 3, 1, 0, 0, 0},      // March of a common year
        {1704067200u, 2024, 1, 1, 0, 0, 0},      // first second of a year
        {1704067199u, 2023, 12, 31, 23, 59, 58}, // last second of a year (odd second lost)
        {315532800u, 1980, 1, 1, 0, 0, 0},       // the DOS epoch
        {4102444800u, 2100, 1, 1, 0, 0, 0},      // 2100 is not leap
        {4107542400u, 2100, 3, 1, 0, 0, 0},      {1700000000u, 2023, 11, 14, 22, 13, 20},
    };
    for (const Case& c : cases) {
        DOSSTAMP got{};
        secstodate(c.secs, 1970, &got);
        const DOSSTAMP want = stamp_of(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(got.date, want.date) << c.secs;
        EXPECT_EQ(got.time, want.time) << c.secs;
        EXPECT_EQ(datetosecs(&want, 1970), c.secs & ~1u) << c.secs;
    }
}

TEST(Dates, LateHoursAddFullHoursInThirtyTwoBits) {
    for (int hour = 19; hour <= 23; ++hour) {
        const DOSSTAMP s = stamp_of(2024, 1, 1, hour, 0, 0);
        EXPECT_EQ(datetosecs(&s, 1970), 1704067200u + static_cast<std::uint32_t>(hour) * 3600u);
    }
}

TEST(Dates, YearsBefore1980WrapTheSevenBitField) {
    DOSSTAMP s{};
    secstodate(0, 1970, &s);
    EXPECT_EQ(s.date >> 9, 118);
    EXPECT_EQ((s.date >> 5) & 0x0F, 1);
    EXPECT_EQ(s.date & 0x1F, 1);
    EXPECT_EQ(s.time, 0);
}

TEST(Dates, OddSecondsAreLost) {
    DOSSTAMP even{}, odd{};
    secstodate(1700000000u, 1970, &even);
    secstodate(1700000001u, 1970, &odd);
    EXPECT_EQ(even.time, odd.time);
    EXPECT_EQ(datetosecs(&odd, 1970), 1700000000u);
}

TEST(Dates, OutOfRangeMonthDoesNotReadPastTheTable) {
    DOSSTAMP s = stamp_of(2024, 1, 1, 0, 0, 0);
    s.date = static_cast<std::uint16_t>((s.date & ~(0x0F << 5)) | (15 << 5));
    // Month 15 counts as the whole year's months: still a sane value past 1 January.
    EXPECT_GT(datetosecs(&s, 1970), 1704067200u);
}
