// Lookups in large index buckets: every article is found (and every deleted
// one is not) by reading a few entries of its bucket's list, never the whole
// list, with gaps of deleted articles below, for bucket masks of any shape.
#include "server/news/UNZIndex.h"

#include "server/news/CNZStore.h"
#include "tests/unit/server/news/CNZTestFile.h"

namespace {

using namespace UNZFormat;

// The model: the record block of `id` found by walking the bucket's list as
// stored, entry by entry; 0 when it is not there.
uint32_t WalkedBlock(const std::vector<uint8_t>& file, const UNZFile::SNZBucket& bucket,
                     uint32_t id) {
    const uint64_t list = CNZStore::OffsetOf(bucket.first, kDefaultBlockSize);
    for (uint32_t k = 0; k < bucket.count; ++k) {
        const uint8_t* entry = &file[list + uint64_t(k) * kEntrySize];
        if (UBytes::GetU32(entry) == id) return UBytes::GetU32(entry + 4);
    }
    return 0;
}

TEST(UNZIndex, AnArticleIsFoundInALargeBucketByReadingAFewOfItsEntries) {
    constexpr uint32_t kArticles = 3000;
    constexpr uint32_t kWindowBytes = 64 * kEntrySize;
    const struct {
        const char* what;
        uint32_t mask;
    } cases[] = {
        {"one bucket: a list of 3,000 entries", 0},
        {"the four buckets of a mask with a gap in its bits", 5},
        {"the 32 buckets of a new file", kDefaultIndexMask},
    };
    for (const auto& c : cases) {
        CTestCategory category;
        UBytes::PutU32(&category.storage.bytes[76], c.mask);  // the header's index mask
        for (uint32_t id = 1; id <= kArticles; ++id) ASSERT_EQ(category.Post(0), id) << c.what;
        // Gaps below most ids: a band of 300, then every seventh of a thousand.
        for (uint32_t id = 200; id < 500; ++id) category.Delete(id, true);
        for (uint32_t id = 1000; id < 2000; id += 7) category.Delete(id, true);

        uint64_t worstBytes = 0;    // read by one lookup
        uint32_t beyondWindow = 0;  // lookups with nothing gone below that read more than once
        for (uint32_t id = 1; id <= kArticles + 1; ++id) {
            CNZStore store(category.storage);
            const UNZFile::SNZBucket bucket = UNZFile::ReadBucket(store, id);
            const uint32_t expected = WalkedBlock(category.storage.bytes, bucket, id);
            const bool gone = (id >= 200 && id < 500) || (id >= 1000 && id < 2000 && id % 7 == 6) ||
                              id > kArticles;
            ASSERT_EQ(expected == 0, gone) << c.what << ": the model, id " << id;
            category.storage.reads = 0;
            category.storage.bytesRead = 0;
            ASSERT_EQ(UNZFile::FindArticle(store, bucket, id), expected) << c.what << ", id " << id;
            worstBytes = std::max(worstBytes, category.storage.bytesRead);
            beyondWindow += id < 200 && category.storage.reads > 1;
        }
        EXPECT_LE(worstBytes, 8 * kWindowBytes) << c.what;
        EXPECT_EQ(beyondWindow, 0u) << c.what << ": the first window holds an id with no gap below";
    }
}

}  // namespace
