#include "server/files/CMyReferenceNumbers.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace {

// Each bit but the download bit must be as likely 0 as 1 in every draw: a
// counter, a constant or a short random part would let a peer behind the same
// address guess another client's number in a few thousand handshakes.
TEST(CMyReferenceNumbers, EveryBitButTheDownloadBitIsRandom) {
    constexpr int kDraws = 4000;
    for (bool download : {true, false}) {
        SCOPED_TRACE(download ? "download" : "upload");
        std::array<int, 32> ones{};
        std::set<uint32_t> seen;
        for (int n = 0; n < kDraws; ++n) {
            TRefNum ref = CMyReferenceNumbers::Next(download);
            ASSERT_EQ(CMyReferenceNumbers::IsDownload(ref), download);
            uint32_t key = CMyReferenceNumbers::Key(ref);
            EXPECT_NE(key, 0u);
            seen.insert(key);
            for (int bit = 0; bit < 32; ++bit) ones[size_t(bit)] += (key >> bit) & 1;
        }
        // Bit 24 is the lowest bit of the first byte: the download bit.
        EXPECT_EQ(ones[24], download ? kDraws : 0);
        for (int bit = 0; bit < 32; ++bit) {
            if (bit == 24) continue;
            EXPECT_GT(ones[size_t(bit)], kDraws * 4 / 10) << "bit " << bit;
            EXPECT_LT(ones[size_t(bit)], kDraws * 6 / 10) << "bit " << bit;
        }
        EXPECT_GT(seen.size(), size_t(kDraws - 5)) << "draws hardly ever repeat";
    }
}

}  // namespace
