/*
 * Checks the four-byte reference numbers by drawing many from one object: a kind bit and random
 * bits in the first two bytes, a 16-bit counter in the last two.
 */
#include "server/files/CMyReferenceNumbers.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(CMyReferenceNumbers, CarriesTheKindBitAndTheCounter) {
    CMyReferenceNumbers numbers;
    std::set<uint32_t> randomHalves;
    for (uint32_t n = 1; n <= 200; ++n) {
        bool download = n % 2 == 0;
        TRefNum ref = numbers.Next(download);
        EXPECT_EQ(CMyReferenceNumbers::IsDownload(ref), download);
        EXPECT_EQ(ref[2] | ref[3] << 8, int(n)) << "low byte of the counter first";
        // Masking out bit 0, the kind, keeps its alternation from passing as randomness; 15 bits
        // remain.
        randomHalves.insert(uint32_t(ref[0] & 0xFE) | uint32_t(ref[1]) << 8);
    }
    EXPECT_GT(randomHalves.size(), 150u) << "the random half varies";
}

TEST(CMyReferenceNumbers, TheCounterSkipsZeroAndStartsAgainAfterAReset) {
    CMyReferenceNumbers numbers;
    for (int n = 0; n < 65535; ++n) numbers.Next(true);
    // The 65535 calls before used up each nonzero value, so the counter would now be 0 and gives 1
    // instead.
    TRefNum wrapped = numbers.Next(true);
    EXPECT_EQ(wrapped[2] | wrapped[3] << 8, 1);
    numbers.Reset();
    TRefNum afterReset = numbers.Next(false);
    EXPECT_EQ(afterReset[2] | afterReset[3] << 8, 2);
}

}  // namespace
