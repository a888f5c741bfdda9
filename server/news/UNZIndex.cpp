#include "server/news/UNZIndex.h"

#include <algorithm>
#include <vector>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "server/news/CNZStore.h"

using namespace UNZFormat;

namespace UNZFile {

namespace {

// Block 0 means the header names no table, so it raises here rather than let a caller read or
// write at a bogus offset.
uint64_t TableOffset(CNZStore& store) {
    if (store.Header().indexBlock == 0) RaiseNZ(errGen_BadIndex, "UNZFile::Buckets", __LINE__);
    return store.OffsetOf(store.Header().indexBlock);
}

// With indexMask 63, id 130 falls in bucket 2, and so do 2, 66 and 194.
uint32_t BucketOf(CNZStore& store, uint32_t id) {
    return id & store.Header().indexMask;
}

// Entries a lookup reads at a time: 512 bytes.
constexpr uint32_t kFindWindow = 64;

// The list's bytes must lie within the file before anything is allocated
// for them.
void CheckListInFile(CNZStore& store, const SNZBucket& bucket) {
    const uint64_t bytes = uint64_t(bucket.count) * kEntrySize;
    if (bucket.first == 0 || store.OffsetOf(bucket.first) + bytes > store.FileSize())
        RaiseNZ(errGen_BadIndex, "UNZFile::ReadList", __LINE__);
}

// The entries [from, to) of a list that lies within the file.
std::vector<uint8_t> ReadEntries(CNZStore& store, const SNZBucket& bucket, uint32_t from,
                                 uint32_t to) {
    std::vector<uint8_t> entries(size_t(to - from) * kEntrySize);
    store.ReadExact(store.OffsetOf(bucket.first) + uint64_t(from) * kEntrySize, entries.data(),
                    uint32_t(entries.size()), errGen_BadIndex);
    return entries;
}

std::vector<uint8_t> ReadList(CNZStore& store, const SNZBucket& bucket) {
    CheckListInFile(store, bucket);
    return ReadEntries(store, bucket, 0, bucket.count);
}

// How many ids below `id` fall into its bucket: the bits of `id` outside the
// mask, packed together. A bucket's ids are distinct and ascending, so the
// entry of `id` lies at most this far into the list.
uint32_t RankInBucket(uint32_t id, uint32_t mask) {
    uint32_t rank = 0, to = 1;
    for (uint32_t outside = ~mask; outside != 0; outside &= outside - 1, to <<= 1)
        if (id & outside & -outside) rank |= to;
    return rank;
}

uint32_t IDAt(const std::vector<uint8_t>& list, uint32_t k) {
    return UBytes::GetU32(&list[size_t(k) * kEntrySize]);
}

// The first position whose id is not below `id`.
uint32_t LowerBound(const std::vector<uint8_t>& list, uint32_t count, uint32_t id) {
    // In ids 3, 7, 9 a search for 7 gives 1, for 8 gives 2 and for 10 gives 3. That last result
    // equals count, so callers must test the position before reading the entry there.
    uint32_t low = 0, high = count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (IDAt(list, middle) < id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Serves list entries (id, block) and table entries (first, count) alike, as both are two 32-bit
// values side by side.
void PutEntry(uint8_t* at, uint32_t id, uint32_t block) {
    UBytes::PutU32(at, id);
    UBytes::PutU32(at + 4, block);
}

}  // namespace

TNZBuckets ReadBuckets(CNZStore& store) {
    const uint32_t n = store.Header().indexMask + 1;
    std::vector<uint8_t> bytes(size_t(n) * kBucketSize);
    const uint64_t offset = TableOffset(store);
    if (offset + bytes.size() > store.FileSize())
        RaiseNZ(errGen_BadIndex, "UNZFile::ReadBuckets", __LINE__);
    store.ReadExact(offset, bytes.data(), uint32_t(bytes.size()), errGen_BadIndex);
    TNZBuckets buckets(n);
    for (uint32_t k = 0; k < n; ++k) {
        buckets[k].first = UBytes::GetU32(&bytes[k * kBucketSize]);
        buckets[k].count = UBytes::GetU32(&bytes[k * kBucketSize + 4]);
    }
    return buckets;
}

// Reads a single table entry, which spares a lone lookup from loading the whole table.
SNZBucket ReadBucket(CNZStore& store, uint32_t id) {
    uint8_t bytes[kBucketSize];
    store.ReadExact(TableOffset(store) + uint64_t(BucketOf(store, id)) * kBucketSize, bytes,
                    kBucketSize, errGen_BadIndex);
    return SNZBucket{UBytes::GetU32(bytes), UBytes::GetU32(bytes + 4)};
}

void WriteBuckets(CNZStore& store, const TNZBuckets& buckets) {
    std::vector<uint8_t> bytes(buckets.size() * kBucketSize);
    for (size_t k = 0; k < buckets.size(); ++k)
        PutEntry(&bytes[k * kBucketSize], buckets[k].first, buckets[k].count);
    store.Write(TableOffset(store), bytes.data(), uint32_t(bytes.size()));
}

void WriteBucket(CNZStore& store, uint32_t id, const SNZBucket& bucket) {
    uint8_t bytes[kBucketSize];
    PutEntry(bytes, bucket.first, bucket.count);
    store.Write(TableOffset(store) + uint64_t(BucketOf(store, id)) * kBucketSize, bytes,
                kBucketSize);
}

// A binary search over the list on disk, a window of entries at a time.
// The first window ends where the id's rank bounds its place: with no gap
// below the id (no article of the bucket deleted before it) that window
// holds it, so a lookup in a category of any size is one small read; gaps
// cost a few more windows, never the whole list.
uint32_t FindArticle(CNZStore& store, const SNZBucket& bucket, uint32_t id) {
    if (bucket.count == 0 || bucket.first == 0) return 0;
    CheckListInFile(store, bucket);
    // The first position whose id is not below `id` lies in [low, high].
    uint32_t low = 0;
    uint32_t high = std::min(bucket.count, RankInBucket(id, store.Header().indexMask));
    for (bool first = true;; first = false) {
        uint32_t from, to;
        if (high - low < kFindWindow) {
            from = low;
            to = std::min(bucket.count, high + 1);
        } else if (first) {
            to = std::min(bucket.count, high + 1);
            from = to - kFindWindow;
        } else {
            from = low + (high - low) / 2 - kFindWindow / 2;
            to = from + kFindWindow;
        }
        const std::vector<uint8_t> window = ReadEntries(store, bucket, from, to);
        const uint32_t size = to - from;
        const uint32_t k = LowerBound(window, size, id);
        if (k == 0 && from > low) {
            high = from;
        } else if (k == size && to < bucket.count && to <= high) {
            low = to;
        } else {
            return k < size && IDAt(window, k) == id ? UBytes::GetU32(&window[k * kEntrySize + 4])
                                                     : 0;
        }
    }
}

// The list is sorted, so its last entry alone decides: after a last id of 40, 41 passes while 40
// and 39 raise. Appending without this could break the order LowerBound depends on.
void CheckInsert(CNZStore& store, const SNZBucket& bucket, uint32_t id) {
    if (bucket.count == 0) return;
    const uint64_t last = store.OffsetOf(bucket.first) + uint64_t(bucket.count - 1) * kEntrySize;
    uint8_t entry[kEntrySize];
    if (bucket.first == 0) RaiseNZ(errGen_BadIndex, "UNZFile::CheckInsert", __LINE__);
    store.ReadExact(last, entry, kEntrySize, errGen_BadIndex);
    if (UBytes::GetU32(entry) >= id) RaiseNZ(errNZ_Damaged, "UNZFile::CheckInsert", __LINE__);
}

void IndexInsert(CNZStore& store, TNZBuckets& buckets, uint32_t id, uint32_t block) {
    SNZBucket& bucket = buckets[BucketOf(store, id)];
    CheckInsert(store, bucket, id);
    const uint32_t bs = store.BlockSize();
    const uint64_t used = uint64_t(bucket.count) * kEntrySize;
    // With 8-byte entries and 512-byte blocks, 64 entries use 512 bytes, so the 65th needs 520 and
    // moves the list to two blocks. An empty bucket has no blocks and takes the same path to get
    // its first run.
    const uint64_t haveBlocks = BlocksFor(used, bs);
    SNZBucket updated{bucket.first, bucket.count + 1};
    SNZRun old;
    if (used + kEntrySize > haveBlocks * bs) {
        // The list fills its blocks: a longer run with the old entries and the new one.
        const uint32_t blocks = uint32_t(BlocksFor(used + kEntrySize, bs));
        // Zero-filled and written as whole blocks, so nothing from a block's earlier use remains
        // after the last entry.
        std::vector<uint8_t> run(size_t(blocks) * bs, 0);
        if (bucket.count > 0) {
            std::vector<uint8_t> list = ReadList(store, bucket);
            std::copy(list.begin(), list.end(), run.begin());
            old = {bucket.first, uint32_t(haveBlocks)};
        }
        PutEntry(&run[used], id, block);
        updated.first = AllocBlocks(store, blocks);
        store.Write(store.OffsetOf(updated.first), run.data(), uint32_t(run.size()));
    } else {
        uint8_t entry[kEntrySize];
        PutEntry(entry, id, block);
        store.Write(store.OffsetOf(bucket.first) + used, entry, kEntrySize);
    }
    WriteBucket(store, id, updated);
    // The caller's copy changes only after the disk write, so an exception before this point
    // leaves it as it was.
    bucket = updated;
    if (old.count > 0) FreeBlocks(store, old.first, old.count);
}

void IndexRemove(CNZStore& store, TNZBuckets& buckets, uint32_t id, std::vector<SNZRun>& release) {
    SNZBucket& bucket = buckets[BucketOf(store, id)];
    if (bucket.count == 0 || bucket.first == 0) return;
    std::vector<uint8_t> list = ReadList(store, bucket);
    const uint32_t from = LowerBound(list, bucket.count, id);
    // Equal ids sit side by side, so [from, to) covers each copy. Removing 7 from 3, 7, 7, 9 gives
    // from 1, to 3 and a new count of 2, and the 9 is written at position 1.
    uint32_t to = from;
    while (to < bucket.count && IDAt(list, to) == id) ++to;
    if (to == from) return;
    const uint32_t count = bucket.count - (to - from);
    // When the removed entries were the last ones, nothing has to move and the smaller count is
    // enough.
    if (from < count) {
        const uint8_t* moved = &list[size_t(to) * kEntrySize];
        store.Write(store.OffsetOf(bucket.first) + uint64_t(from) * kEntrySize, moved,
                    (count - from) * kEntrySize);
    }
    const uint32_t bs = store.BlockSize();
    const uint32_t had = uint32_t(BlocksFor(uint64_t(bucket.count) * kEntrySize, bs));
    const uint32_t needs = uint32_t(BlocksFor(uint64_t(count) * kEntrySize, bs));
    // Only the tail of the run is released. Going from 65 to 64 entries in the sizes above gives
    // back the second block, and going to none gives back the whole run.
    if (needs < had) release.push_back({bucket.first + needs, had - needs});
    bucket.count = count;
    // An empty bucket keeps no block number, as its run is about to be freed and the next insert
    // allocates a new one.
    if (count == 0) bucket.first = 0;
}

}  // namespace UNZFile
