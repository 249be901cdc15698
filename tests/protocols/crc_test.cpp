// CRC-16/XMODEM, CRC-32 and the augmented block check of the XMODEM engines.
#include "vqproto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
const std::uint8_t check_digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Feeds updcrc one byte at a time, as a block engine would, and returns whichever accumulator
// crcmode selects.
std::uint16_t updcrc_over(const std::vector<std::uint8_t>& data, int crcmode) {
    // Zeroing the struct starts both accumulators at 0, matching the 0 seed passed to docrc.
    PROTO p{};
    p.crcmode = static_cast<std::int16_t>(crcmode);
    for (auto b : data) updcrc(&p, b);
    // In CRC mode two zero bytes must follow the data to push its last 16 bits through the
    // register.
    updcrc(&p, 0);
    updcrc(&p, 0);
    return crcmode != 0 ? p.crc16 : p.checksum;
}
} // namespace

TEST(Crc, TablesHoldThePolynomialsAtEntryOne) {
    EXPECT_EQ(crc16_table[0], 0);
    EXPECT_EQ(crc16_table[1], 0x1021);
    EXPECT_EQ(crc16_table[255], 0x1EF0);
    // This table is bit-reflected, so entry 1 is the result of eight right shifts, not the bare
    // polynomial as in the CRC-16 table.
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

TEST(Crc, Crc16CheckValueByTableAndByBits) {
    EXPECT_EQ(docrc(check_digits, 9, 0), 0x31C3);
    EXPECT_EQ(updcrc_over({std::begin(check_digits), std::end(check_digits)}, 1), 0x31C3);
}

TEST(Crc, Crc32CheckValueAfterInversion) {
    // docrc32 returns the raw register: the caller supplies the all-ones seed and the final
    // inversion.
    EXPECT_EQ(~docrc32(check_digits, 9, 0xFFFFFFFFu), 0xCBF43926u);
    // No inversion inside: chaining two halves equals one pass.
    const std::uint32_t half = docrc32(check_digits, 4, 0xFFFFFFFFu);
    EXPECT_EQ(docrc32(check_digits + 4, 5, half), docrc32(check_digits, 9, 0xFFFFFFFFu));
}

TEST(Crc, DataFollowedByItsOwnCrcGivesZero) {
    for (std::size_t len : {std::size_t{1}, std::size_t{128}, std::size_t{1024}}) {
        std::vector<std::uint8_t> data(len + 2);
        for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
        const std::uint16_t crc = docrc(data.data(), static_cast<std::uint16_t>(len), 0);
        // High byte first, as CRC-16/XMODEM shifts; swapped bytes would not cancel to zero.
        data[len] = static_cast<std::uint8_t>(crc >> 8);
        data[len + 1] = static_cast<std::uint8_t>(crc);
        EXPECT_EQ(docrc(data.data(), static_cast<std::uint16_t>(len + 2), 0), 0) << len;
        // The bitwise engine check agrees with the table over any data.
        EXPECT_EQ(updcrc_over({data.begin(), data.begin() + static_cast<long>(len)}, 1), crc);
    }
}

TEST(Crc, ChecksumModeSumsModulo256AndIgnoresTheZeroRounds) {
    std::vector<std::uint8_t> data(128, 0xFF);
    // 128 * 255 = 32640 = 0x7F80, so 0x80 remains.
    EXPECT_EQ(updcrc_over(data, 0), (128 * 0xFF) & 0xFF);
    EXPECT_EQ(updcrc_over({1, 2, 3}, 0), 6);
}
