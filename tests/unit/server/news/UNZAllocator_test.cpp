// The block allocator against a model: every allocation is the first fit
// from the bitmap's start, whatever the search hint says, through frees,
// reuse and growth; and a full category is searched from its hint, not from
// its first byte, also once the file is reopened.
#include "server/news/UNZAllocator.h"

#include <random>

#include "server/news/CNZStore.h"
#include "tests/unit/server/news/CNZTestFile.h"

namespace {

using namespace UNZFormat;

struct SBitmap {
    uint64_t offset = 0;  // of its first byte in the file
    uint64_t bytes = 0;
};

SBitmap BitmapOf(CNZStore& store) {
    const SNZHeader& h = store.Header();
    return {store.OffsetOf(h.bitmapStart), uint64_t(h.bitmapLength) * h.blockSize};
}

bool InUse(const std::vector<uint8_t>& file, const SBitmap& map, uint64_t bit) {
    return file[map.offset + bit / 8] & (0x80u >> (bit % 8));
}

// The model: the first run of n clear bits counted from the bitmap's first
// byte, as a block number; 0 when the bitmap holds none (it grows then).
uint32_t FirstFit(const std::vector<uint8_t>& file, const SBitmap& map, uint32_t n) {
    uint64_t run = 0;
    for (uint64_t bit = 0; bit < map.bytes * 8; ++bit) {
        run = InUse(file, map, bit) ? 0 : run + 1;
        if (run == n) return uint32_t(bit - n + 2);
    }
    return 0;
}

// What lets a reader start at the hint: no clear bit before its byte.
bool NothingFreeBeforeTheHint(const std::vector<uint8_t>& file, CNZStore& store) {
    const SBitmap map = BitmapOf(store);
    const uint64_t before = std::min<uint64_t>((store.Header().searchHint - 1) & ~3u, map.bytes);
    for (uint64_t byte = 0; byte < before; ++byte)
        if (file[map.offset + byte] != 0xFF) return false;
    return true;
}

TEST(UNZAllocator, EveryAllocationIsTheFirstFitFromTheBitmapsStart) {
    CMemoryStorage storage(NewImage());
    // Single blocks until the bitmap has grown past 32 blocks with nothing
    // free below its old place: each growth frees the old bitmap's blocks,
    // which the next allocations take first.
    uint32_t grew = 0;
    for (bool checkNext = false;;) {
        CNZStore store(storage);
        if (store.Header().bitmapLength > 34) break;
        const uint32_t length = store.Header().bitmapLength;
        const uint32_t expected = checkNext ? FirstFit(storage.bytes, BitmapOf(store), 1) : 0;
        const uint32_t got = UNZFile::AllocBlocks(store, 1);
        if (checkNext) {
            ASSERT_EQ(got, expected) << "after growing to " << length << " blocks";
            ASSERT_TRUE(NothingFreeBeforeTheHint(storage.bytes, store)) << length << " blocks";
        }
        checkNext = store.Header().bitmapLength != length;
        grew += checkNext;
    }
    EXPECT_GT(grew, 32u);

    // Then runs of every size (records, data parts, index lists, now and
    // then a long one that makes the bitmap grow again) and frees of whole
    // runs and of pieces of them, each allocation checked.
    std::mt19937 random(22);
    const uint32_t sizes[] = {1, 1, 1, 1, 2, 3, 8, 40, 1, 1, 2, 900, 1, 1, 1500};
    std::vector<UNZFile::SNZRun> live;
    for (int step = 0; step < 2000; ++step) {
        CNZStore store(storage);  // reopened every time, as the server does
        if (live.empty() || random() % 10 < 7) {
            const uint32_t n = sizes[random() % std::size(sizes)];
            const uint32_t expected = FirstFit(storage.bytes, BitmapOf(store), n);
            const uint32_t length = store.Header().bitmapLength;
            const uint32_t got = UNZFile::AllocBlocks(store, n);
            if (expected != 0) {
                ASSERT_EQ(got, expected) << "step " << step << ", " << n << " blocks";
            } else {
                ASSERT_GT(store.Header().bitmapLength, length) << "step " << step;
            }
            live.push_back({got, n});
        } else {
            const size_t k = random() % live.size();
            UNZFile::SNZRun& run = live[k];
            // A piece from the middle of a longer run (what follows it stays
            // used), else the whole run.
            const uint32_t skip = run.count > 2 ? run.count / 3 : 0;
            const uint32_t count = run.count > 2 ? run.count / 3 : run.count;
            UNZFile::FreeBlocks(store, run.first + skip, std::min<uint32_t>(count, 256));
            if (skip == 0)
                live.erase(live.begin() + long(k));
            else
                run.count = skip;
        }
        ASSERT_TRUE(NothingFreeBeforeTheHint(storage.bytes, store)) << "step " << step;
    }
}

// A category whose first 50,000 blocks are in use: the bitmap's first 6,250
// bytes are full, a search from its start reads four parts of 2,048 bytes.
CMemoryStorage FullCategory() {
    CMemoryStorage storage(NewImage());
    CNZStore store(storage);
    while (UNZFile::AllocBlocks(store, 1) < 50000) {
    }
    return storage;
}

TEST(UNZAllocator, AFullCategoryIsSearchedFromItsHintAlsoOnceReopened) {
    CMemoryStorage storage = FullCategory();
    const struct {
        const char* what;
        uint32_t freed;  // block freed before the allocation (0: none)
        bool hintOfOne;  // the hint put back to 1, as a file that never had it raised
        uint32_t reads;  // parts of the bitmap the allocation reads
    } cases[] = {
        {"the next block: one part, the one that holds it", 0, false, 1},
        {"a file whose hint is 1: from the start, once", 0, true, 4},
        {"then the next block: one part again", 0, false, 1},
        {"a block freed near the start comes first", 100, false, 1},
        {"after that reuse, the full parts up to the end once", 0, false, 3},
        {"then the next block: one part", 0, false, 1},
        {"a block freed in the third part comes first", 40000, false, 1},
    };
    for (const auto& c : cases) {
        if (c.hintOfOne) UBytes::PutU32(&storage.bytes[kAllocInfoAt + 8], 1);
        if (c.freed) {
            CNZStore store(storage);
            UNZFile::FreeBlocks(store, c.freed, 1);
        }
        CNZStore store(storage);  // reopened: the hint comes from the file
        const uint32_t expected = FirstFit(storage.bytes, BitmapOf(store), 1);
        if (c.freed) {
            EXPECT_EQ(expected, c.freed) << c.what;
        }
        storage.reads = 0;
        EXPECT_EQ(UNZFile::AllocBlocks(store, 1), expected) << c.what;
        EXPECT_EQ(storage.reads, c.reads) << c.what;
    }
}

}  // namespace
