#include "server/news/UNZReader.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "server/news/CNZStore.h"
#include "server/news/UNZIndex.h"

using namespace UNZFormat;

namespace UNZFile {

namespace {

constexpr uint32_t kMaxFlavourRead = 512;
// Only sizes the first reservation; a poor guess costs a reallocation, not correctness.
constexpr uint32_t kListEntryGuess = 50;
constexpr uint32_t kMaxListFlavour = 63;

// The article list under construction, thread by thread. It keeps only what
// the reply can still use: the front threads that could no longer fit a
// reply with everything after them are dropped once the list holds twice
// what a reply takes, and a thread stops taking entries once it alone fills
// a reply.
class CNZArticleList {
public:
    explicit CNZArticleList(size_t reserve) {
        bytes_.reserve(reserve);
        bytes_.resize(kListHeader, 0);
    }
    void BeginThread() {
        DropUnusableThreads();
        threads_.push_back({bytes_.size(), 0});
    }
    bool ThreadFull() const { return bytes_.size() - threads_.back().start >= kMaxListBytes; }
    void EndEntry() { ++threads_.back().entries; }

    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) { UBytes::PutU16(Grow(2), v); }
    void U32(uint32_t v) { UBytes::PutU32(Grow(4), v); }
    void Text(std::string_view text) {
        U8(uint8_t(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    size_t Mark() const { return bytes_.size(); }
    void PatchU16(size_t at, uint16_t v) { UBytes::PutU16(&bytes_[at], v); }
    std::vector<uint8_t> Finish() {
        uint32_t count = 0;
        for (const SThread& t : threads_) count += t.entries;
        UBytes::PutU32(&bytes_[4], count);
        return std::move(bytes_);
    }

private:
    static constexpr size_t kListHeader = 10;
    struct SThread {
        size_t start;
        uint32_t entries;
    };

    // A thread whose entries with everything after them exceed a reply is
    // never part of one; the newest thread always stays.
    void DropUnusableThreads() {
        if (bytes_.size() <= 2 * kMaxListBytes) return;
        size_t drop = 0;
        while (drop + 1 < threads_.size() &&
               kListHeader + bytes_.size() - threads_[drop].start > kMaxListBytes)
            ++drop;
        if (drop == 0) return;
        const size_t cut = threads_[drop].start - kListHeader;
        bytes_.erase(bytes_.begin() + kListHeader, bytes_.begin() + threads_[drop].start);
        threads_.erase(threads_.begin(), threads_.begin() + drop);
        for (SThread& t : threads_) t.start -= cut;
    }
    // n more bytes at the end, to be written in place.
    uint8_t* Grow(size_t n) {
        bytes_.resize(bytes_.size() + n);
        return &bytes_[bytes_.size() - n];
    }
    std::vector<uint8_t> bytes_;
    std::deque<SThread> threads_;
};

// One flavour entry for each data part from block b, in chain order.
uint16_t AppendFlavours(CNZStore& store, CNZArticleList& list, uint32_t b) {
    // Enough for the 9-byte part header and the longest flavour a length byte can give; the
    // payload is not needed here.
    const uint32_t size = std::min<uint32_t>(store.BlockSize(), 9 + 255);
    std::vector<uint8_t> block(size);
    uint16_t count = 0;
    for (int parts = 0; parts < kMaxListParts && b != 0; ++parts) {
        const uint32_t n = store.Read(store.OffsetOf(b), block.data(), size);
        // A part too short for its header ends this article's flavours without raising, so the
        // rest of the listing still comes out. The count returned covers just the entries
        // appended.
        if (n < 9) break;
        const SNZPartHeader part = ParsePartHeader(std::span<const uint8_t, 9>(block.data(), 9));
        // The n - 9 limit keeps a part cut off by the file's end from showing stale bytes left in
        // the buffer by the previous part.
        const uint32_t length = std::min<uint32_t>({part.flavourLength, kMaxListFlavour, n - 9});
        list.Text(std::string_view(reinterpret_cast<const char*>(&block[9]), length));
        // A payload of 70,000 bytes is listed as 4,464.
        list.U16(uint16_t(part.payloadLength));
        ++count;
        b = part.next;
    }
    return count;
}

// A thread has parent block 0, which is never a key in the map, so it also gets 0.
uint32_t IDIn(const std::unordered_map<uint32_t, uint32_t>& ids, uint32_t block) {
    auto it = ids.find(block);
    return it == ids.end() ? 0 : it->second;
}

}  // namespace

SNZInfo GetInfo(CNZStore& store) {
    const SNZHeader& h = store.Header();
    SNZInfo info;
    info.uniqueID = h.uniqueID;
    info.articleCount = h.articleCount;
    info.postCounter = h.postCounter;
    info.secondCounter = h.secondCounter;
    info.name = h.name;
    info.description = h.description;
    return info;
}

SNZArticleData GetArticleData(CNZStore& store, uint32_t id, std::string_view flavour,
                              bool wantInfo) {
    const uint32_t block = FindArticle(store, ReadBucket(store, id), id);
    if (block == 0) RaiseNZ(errNZ_NotFound, "UNZFile::GetArticleData", __LINE__);
    const SNZRecord record = store.ReadRecord(block);
    // For a flavour of 10 bytes this reads 19 bytes per part, enough to compare without loading
    // any payload of parts that don't match.
    const uint32_t want =
        std::min<uint32_t>({9 + uint32_t(flavour.size()), store.BlockSize(), kMaxFlavourRead});
    std::vector<uint8_t> head(want);
    uint32_t part = record.firstData;
    for (int parts = 0; parts < kMaxReadParts && part != 0; ++parts) {
        const uint64_t offset = store.OffsetOf(part);
        const uint32_t n = store.Read(offset, head.data(), want);
        if (n < 9) RaiseNZ(errNZ_Damaged, "UNZFile::GetArticleData", __LINE__);
        const SNZPartHeader header = ParsePartHeader(std::span<const uint8_t, 9>(head.data(), 9));
        // Lengths are compared first, so "text" does not match "text/plain". The test on n must
        // come before std::equal, as a short read leaves old bytes in head.
        const bool match = header.flavourLength == flavour.size() && n >= 9 + flavour.size() &&
                           std::equal(flavour.begin(), flavour.end(), head.begin() + 9);
        if (match) {
            const uint64_t at = offset + PartHeaderLength(header.flavourLength);
            // Checked before the resize, so a damaged length raises instead of asking for a huge
            // buffer.
            if (at + header.payloadLength > store.FileSize())
                RaiseNZ(errNZ_Damaged, "UNZFile::GetArticleData", __LINE__);
            SNZArticleData result;
            result.data.resize(header.payloadLength);
            store.ReadExact(at, result.data.data(), header.payloadLength, errNZ_Damaged);
            if (wantInfo) {
                SNZArticleInfo& info = result.info;
                info.id = record.id;
                // Records link by block number while callers work with ids, so each neighbour is
                // translated, and only when asked for.
                info.prevID = store.IDOfBlock(record.prev);
                info.nextID = store.IDOfBlock(record.next);
                info.parentID = store.IDOfBlock(record.parent);
                info.firstReplyID = store.IDOfBlock(record.firstReply);
                info.flags = record.flags;
                info.date = record.date;
                info.title = record.title;
                info.poster = record.poster;
            }
            return result;
        }
        part = header.next;
    }
    RaiseNZ(errNZ_NotFound, "UNZFile::GetArticleData", __LINE__);
}

std::vector<uint8_t> GetArticleList(CNZStore& store) {
    const SNZHeader& h = store.Header();
    // Each article is a block of its own, so a walk longer than the file's
    // blocks can only be going round a loop.
    uint32_t budget = std::min(h.articleCount, store.BlocksInFile());
    CNZArticleList list(std::min<size_t>(size_t(budget) * kListEntryGuess, kMaxListBytes) + 12);
    std::unordered_map<uint32_t, uint32_t> idOfParent;  // block -> id, articles with replies
    std::unordered_set<uint32_t> visited;               // blocks listed so far
    std::vector<uint32_t> pending{h.firstThread};       // per level: the next sibling to visit
    while (!pending.empty() && budget > 0) {
        const uint32_t block = pending.back();
        // A chain that ends, or comes back to a block it has met, ends its level.
        if (block == 0 || visited.contains(block)) {
            pending.pop_back();
            continue;
        }
        if (pending.size() == 1) {
            list.BeginThread();
        } else if (list.ThreadFull()) {
            pending.resize(1);  // the rest of this thread is of no use: the next thread
            continue;
        }
        --budget;
        visited.insert(block);
        const SNZRecord record = store.ReadRecord(block);
        list.U32(record.id);
        list.U16(record.date.year);
        list.U16(record.date.msecs);
        list.U32(record.date.seconds);
        list.U32(IDIn(idOfParent, record.parent));
        list.U32(record.flags);
        const size_t flavourCount = list.Mark();
        list.U16(0);
        list.Text(record.title.View());
        list.Text(record.poster.View());
        list.PatchU16(flavourCount, AppendFlavours(store, list, record.firstData));
        list.EndEntry();
        pending.back() = record.next;
        if (record.firstReply != 0) {
            idOfParent[block] = record.id;
            pending.push_back(record.firstReply);
        }
    }
    return list.Finish();
}

}  // namespace UNZFile
