#include "server/news/UNZWriter.h"

#include <algorithm>
#include <unordered_set>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "server/news/CNZStore.h"
#include "server/news/UNZAllocator.h"
#include "server/news/UNZIndex.h"

using namespace UNZFormat;

namespace UNZFile {

namespace {

struct SLinkWrite {
    uint32_t block;
    uint32_t at;
    uint32_t value;
};

// What deleting changes, worked out before anything is written.
struct SDeletePlan {
    std::vector<SLinkWrite> backward;  // prev fields
    std::vector<SLinkWrite> forward;   // next and first-reply fields
    std::vector<uint32_t> ids;         // ids that leave the index
    std::vector<SNZRun> release;       // blocks to free last
    uint32_t firstThread = 0;
    uint32_t lastThread = 0;
};

// Every article below `block` (iteratively, each block once, no more than
// the file has blocks): its id, and its whole chain for freeing.
void CollectSubtree(CNZStore& store, uint32_t block, const SNZRecord& top, SDeletePlan& plan) {
    std::unordered_set<uint32_t> seen{block};
    std::vector<uint32_t> pending{top.firstReply};
    uint32_t budget = store.BlocksInFile();
    while (!pending.empty() && budget > 0) {
        const uint32_t b = pending.back();
        pending.pop_back();
        if (b == 0 || !seen.insert(b).second) continue;
        --budget;
        const SNZRecord r = store.ReadRecord(b);
        plan.ids.push_back(r.id);
        std::vector<SNZRun> runs = ChainRuns(store, b);
        plan.release.insert(plan.release.end(), runs.begin(), runs.end());
        pending.push_back(r.next);
        pending.push_back(r.firstReply);
    }
}

// Takes the article out of its sibling list, climbing to an empty parent
// whose last reply it was, for at most 100 steps. Every block a link is
// written into is read as an article record first.
void PlanUnlink(CNZStore& store, SNZRecord record, SDeletePlan& plan) {
    for (int step = 0; step < kMaxUnlinkSteps; ++step) {
        if (record.prev != 0) {
            store.ReadRecord(record.prev);
            plan.forward.push_back({record.prev, kNextAt, record.next});
        } else if (record.parent != 0) {
            store.ReadRecord(record.parent);
            plan.forward.push_back({record.parent, kFirstReplyAt, record.next});
        } else {
            plan.firstThread = record.next;
        }
        if (record.next != 0) {
            store.ReadRecord(record.next);
            plan.backward.push_back({record.next, kPrevAt, record.prev});
        } else if (record.parent == 0) {
            plan.lastThread = record.prev;
        }
        if (record.parent == 0 || record.prev != 0 || record.next != 0) return;
        const uint32_t parent = record.parent;
        record = store.ReadRecord(parent);
        if (record.firstData != 0) return;
        // An empty entry left by an earlier delete without replies: its last
        // reply has just gone, so it goes too.
        plan.ids.push_back(record.id);
        plan.release.push_back({parent, 1});
    }
}

void Apply(CNZStore& store, const std::vector<SLinkWrite>& writes) {
    for (const SLinkWrite& w : writes) store.WriteLink(w.block, w.at, w.value);
}

}  // namespace

std::vector<uint8_t> NewFileImage(std::string_view name, std::string_view description,
                                  std::span<const uint8_t, 16> uniqueID) {
    SNZHeader h;
    std::copy(uniqueID.begin(), uniqueID.end(), h.uniqueID.begin());
    h.name.Assign(name);
    h.description.Assign(description);
    std::array<uint8_t, kHeaderSize> header = BuildHeader(h);
    std::vector<uint8_t> image(kNewFileSize, 0);
    std::copy(header.begin(), header.end(), image.begin());
    image[kHeaderSize] = 0xC0;  // blocks 1 (the bitmap) and 2 (the bucket table) in use
    return image;
}

uint32_t WalkToEnd(CNZStore& store, uint32_t block, uint32_t at) {
    for (int step = 0;; ++step) {
        const uint32_t next = store.ReadLink(block, at);
        if (next == 0) return block;
        if (step == kMaxWalkSteps) RaiseNZ(errNZ_Damaged, "UNZFile::WalkToEnd", __LINE__);
        block = next;
    }
}

uint32_t AddArticle(CNZStore& store, uint32_t parentID, std::string_view title,
                    std::string_view poster, uint32_t flags, std::optional<SDateStamp> date) {
    SNZHeader& h = store.Header();
    TNZBuckets buckets = ReadBuckets(store);
    uint32_t parent = 0;
    if (parentID != 0) parent = FindArticle(store, buckets[parentID & h.indexMask], parentID);
    uint32_t prev = h.lastThread;
    if (parent != 0) {
        const SNZRecord p = store.ReadRecord(parent);
        prev = p.firstReply == 0 ? 0 : WalkToEnd(store, p.firstReply, kNextAt);
    }
    if (prev != 0) store.ReadRecord(prev);
    const uint32_t id = h.nextArticleID;
    if (id == 0) RaiseNZ(errNZ_Damaged, "UNZFile::AddArticle", __LINE__);
    CheckInsert(store, buckets[id & h.indexMask], id);

    // The record, whole, before anything links to it.
    const uint32_t block = AllocBlocks(store, 1);
    SNZRecord r;
    r.id = id;
    r.prev = prev;
    r.parent = parent;
    r.date = date ? *date : UDateTime::GetNow();
    r.flags = flags;
    r.title.Assign(title);
    r.poster.Assign(poster);
    std::vector<uint8_t> bytes(store.BlockSize(), 0);
    BuildRecord(r, bytes);
    store.Write(store.OffsetOf(block), bytes.data(), uint32_t(bytes.size()));

    // The id is used up before the index knows it, so a stop here never
    // hands the same id out twice.
    h.nextArticleID = id + 1;
    ++h.postCounter;
    if (parent != 0) ++h.articleCount;
    store.WriteHeader();
    IndexInsert(store, buckets, id, block);

    if (parent != 0) {
        store.WriteLink(prev != 0 ? prev : parent, prev != 0 ? kNextAt : kFirstReplyAt, block);
        return id;
    }
    // A thread: linked from the old last thread first; the header's ends and
    // count follow, so a listing before that (counting one article fewer)
    // stops before the new last thread.
    if (prev != 0) {
        store.WriteLink(prev, kNextAt, block);
    } else {
        h.firstThread = block;
    }
    h.lastThread = block;
    ++h.articleCount;
    store.WriteHeader();
    return id;
}

void AddArticleData(CNZStore& store, uint32_t id, std::string_view flavour,
                    std::span<const uint8_t> data) {
    const TNZBuckets buckets = ReadBuckets(store);
    const uint32_t block = FindArticle(store, buckets[id & store.Header().indexMask], id);
    if (block == 0) RaiseNZ(errNZ_NotFound, "UNZFile::AddArticleData", __LINE__);
    store.ReadRecord(block);
    flavour = flavour.substr(0, kMaxDataFlavour);
    const uint32_t headerLength = PartHeaderLength(uint32_t(flavour.size()));
    const uint32_t last = WalkToEnd(store, block, kPartNextAt);
    const uint64_t blocks = BlocksFor(uint64_t(headerLength) + data.size(), store.BlockSize());
    if (blocks > UINT32_MAX / store.BlockSize())
        RaiseNZ(errGen_TooLarge, "UNZFile::AddArticleData", __LINE__);
    const uint32_t part = AllocBlocks(store, uint32_t(blocks));
    std::vector<uint8_t> bytes(blocks * store.BlockSize(), 0);
    UBytes::PutU32(&bytes[kPartNextAt], 0);
    UBytes::PutU32(&bytes[kPartLengthAt], uint32_t(data.size()));
    bytes[kPartFlavourAt] = uint8_t(flavour.size());
    std::copy(flavour.begin(), flavour.end(), bytes.begin() + kPartFlavourAt + 1);
    std::copy(data.begin(), data.end(), bytes.begin() + headerLength);
    store.Write(store.OffsetOf(part), bytes.data(), uint32_t(bytes.size()));
    store.WriteLink(last, kPartNextAt, part);
}

void DeleteArticle(CNZStore& store, uint32_t id, bool withReplies) {
    SNZHeader& h = store.Header();
    TNZBuckets buckets = ReadBuckets(store);
    const uint32_t block = FindArticle(store, buckets[id & h.indexMask], id);
    if (block == 0) RaiseNZ(errNZ_NotFound, "UNZFile::DeleteArticle", __LINE__);
    const SNZRecord record = store.ReadRecord(block);

    if (!withReplies && record.firstReply != 0) {
        // The article keeps its place, title and date; its data goes.
        const std::vector<SNZRun> runs = ChainRuns(store, record.firstData);
        store.WriteLink(block, kPartNextAt, 0);
        FreeRuns(store, runs);
        return;
    }
    SDeletePlan plan;
    plan.firstThread = h.firstThread;
    plan.lastThread = h.lastThread;
    CollectSubtree(store, block, record, plan);
    std::vector<SNZRun> own = ChainRuns(store, block);
    plan.release.insert(plan.release.end(), own.begin(), own.end());
    plan.ids.push_back(record.id);
    PlanUnlink(store, record, plan);

    Apply(store, plan.backward);
    if (plan.lastThread != h.lastThread) {
        h.lastThread = plan.lastThread;
        store.WriteHeaderStart();
    }
    Apply(store, plan.forward);
    h.firstThread = plan.firstThread;
    h.articleCount -= std::min<uint32_t>(h.articleCount, uint32_t(plan.ids.size()));
    store.WriteHeaderStart();
    for (uint32_t gone : plan.ids) IndexRemove(store, buckets, gone, plan.release);
    WriteBuckets(store, buckets);
    FreeRuns(store, plan.release);
}

}  // namespace UNZFile
