// The article index of a category file: indexMask + 1 buckets, each the
// first block and length of a run of (id, record block) entries sorted by id
// (layout in UNZFormat.h). Ids come from the header's next-article-id
// counter, so they only ever arrive in ascending order.
//
// Order of writes. Inserting writes the entry where the bucket does not yet
// count it (or a whole new run holding the old entries and the new one)
// before the bucket entry is rewritten to count it; an old run is freed only
// after that. Removing writes the moved entries first and leaves the bucket
// table to the caller, who writes it before freeing what removal released.
// A server stopped in between leaves at worst the bucket's last entry twice;
// removal takes every entry of the id, so that heals on its next removal.
#pragma once

#include <cstdint>
#include <vector>

#include "server/news/UNZAllocator.h"

class CNZStore;

namespace UNZFile {

struct SNZBucket {
    uint32_t first = 0;
    uint32_t count = 0;
};
using TNZBuckets = std::vector<SNZBucket>;

// The whole bucket table, or one entry of it (class 1 code 11 when it does
// not lie whole within the file).
TNZBuckets ReadBuckets(CNZStore& store);
SNZBucket ReadBucket(CNZStore& store, uint32_t id);
void WriteBuckets(CNZStore& store, const TNZBuckets& buckets);
void WriteBucket(CNZStore& store, uint32_t id, const SNZBucket& bucket);

// The record block of article `id` in its bucket, or 0 when it is not there.
// The list is binary-searched on disk, 64 entries read at a time, starting
// where the id's rank in its bucket bounds its place: one read unless
// earlier articles of the bucket are gone (class 1 code 11 when the list
// runs past the file's end).
uint32_t FindArticle(CNZStore& store, const SNZBucket& bucket, uint32_t id);

// Raises class 1 code 9 unless `id` is above every id of its bucket.
void CheckInsert(CNZStore& store, const SNZBucket& bucket, uint32_t id);

// Adds (id, block) to its bucket, moving the list to a longer run when its
// blocks are full, and writes the bucket entry (see Order of writes).
void IndexInsert(CNZStore& store, TNZBuckets& buckets, uint32_t id, uint32_t block);

// Takes id out of its bucket's list: the moved entries are written, the
// bucket is changed in `buckets` only, and blocks the list no longer needs
// are added to `release` for the caller to free after writing the table. An
// id that is not there changes nothing.
void IndexRemove(CNZStore& store, TNZBuckets& buckets, uint32_t id, std::vector<SNZRun>& release);

}  // namespace UNZFile
