#include "server/news/UNZAllocator.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "framework/SError.h"
#include "server/news/CNZStore.h"

using namespace UNZFormat;

namespace UNZFile {

namespace {

constexpr uint32_t kPartBytes = 2048;  // the bitmap is read this much at a time
// Half of a part's 16,384 bits, so even the longest run fits whole in a part that starts at the
// word where the run begins.
constexpr uint32_t kMaxRun = 8192;     // longest run one allocation may ask for
constexpr uint32_t kFreeStepBytes = 32;
constexpr uint32_t kGrowChunk = 65536;
constexpr int kMaxGrowths = 2;

bool BitSet(const uint8_t* bytes, uint64_t k) {
    return bytes[k / 8] & (0x80u >> (k % 8));
}

// Sets or clears the bits [from, to) of a chunk that holds bits
// [chunkBit, chunkBit + 8 * size).
void MarkBits(std::span<uint8_t> chunk, uint64_t chunkBit, uint64_t from, uint64_t to, bool on) {
    // Clipping lets a caller pass the same range for successive chunks; a range that misses the
    // chunk leaves the loop empty. The mask comes from k itself, so chunkBit must be a multiple of
    // 8.
    from = std::max(from, chunkBit);
    to = std::min(to, chunkBit + 8 * uint64_t(chunk.size()));
    for (uint64_t k = from; k < to; ++k) {
        uint8_t mask = uint8_t(0x80u >> (k % 8));
        uint8_t& byte = chunk[(k - chunkBit) / 8];
        byte = on ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
    }
}

// The search hint is 1 + the offset of the bitmap byte where searches
// begin, and no byte before it holds a clear bit: a search from the hint
// finds the same first fit as one from the bitmap's start. A block that
// becomes free below it brings it down to the byte of that block's bit.
void LowerHint(SNZHeader& h, uint32_t freedBlock) {
    const uint32_t hint = (freedBlock - 1) / 8 + 1;
    if (h.searchHint > hint || h.searchHint == 0) h.searchHint = hint;
}

uint64_t BitmapBytes(const SNZHeader& h) {
    return uint64_t(h.bitmapLength) * h.blockSize;
}

uint64_t BitmapOffset(CNZStore& store) {
    const SNZHeader& h = store.Header();
    // OffsetOf subtracts 1 from the block number, so a start of 0 would wrap to a huge offset.
    if (h.bitmapStart == 0 || h.bitmapLength == 0)
        RaiseNZ(errGen_BadIndex, "UNZFile::Bitmap", __LINE__);
    return store.OffsetOf(h.bitmapStart);
}

// The new bitmap starts at the first block the old one cannot describe and
// is one block longer: the old bits, the old bitmap's blocks cleared, the
// new bitmap's blocks set. It is written whole before the allocation info
// names it.
void GrowBitmap(CNZStore& store) {
    SNZHeader& h = store.Header();
    const uint64_t oldBytes = BitmapBytes(h);
    const uint64_t oldOffset = BitmapOffset(store);
    const uint64_t newStart = oldBytes * 8 + 1;
    const uint64_t newLength = uint64_t(h.bitmapLength) + 1;
    if (newStart + newLength > UINT32_MAX || newLength > uint64_t(h.blockSize) * 8 ||
        store.OffsetOf(uint32_t(newStart)) > store.FileSize() + kMaxGrowth)
        RaiseNZ(errGen_Unknown, "UNZFile::GrowBitmap", __LINE__);
    const uint64_t newOffset = store.OffsetOf(uint32_t(newStart));
    const uint64_t newBytes = newLength * h.blockSize;
    std::vector<uint8_t> chunk;
    for (uint64_t at = 0; at < newBytes; at += kGrowChunk) {
        const uint32_t size = uint32_t(std::min<uint64_t>(kGrowChunk, newBytes - at));
        chunk.assign(size, 0);
        if (at < oldBytes) {
            const uint32_t old = uint32_t(std::min<uint64_t>(size, oldBytes - at));
            store.ReadExact(oldOffset + at, chunk.data(), old, errGen_BadIndex);
        }
        MarkBits(chunk, at * 8, h.bitmapStart - 1, uint64_t(h.bitmapStart) - 1 + h.bitmapLength,
                 false);
        MarkBits(chunk, at * 8, newStart - 1, newStart - 1 + newLength, true);
        store.Write(newOffset + at, chunk.data(), size);
    }
    const uint32_t oldStart = h.bitmapStart;
    h.bitmapStart = uint32_t(newStart);
    h.bitmapLength = uint32_t(newLength);
    // The old bitmap's blocks are free now: the search goes back to the
    // first of them.
    LowerHint(h, oldStart);
    store.WriteAllocInfo();
}

// What a scan of one part found besides a run: where it stopped, and the
// first word in which it met a clear bit.
struct SScanned {
    uint32_t stop = 0;                       // byte offset of the word where the scan stopped
    std::optional<uint32_t> firstClearWord;  // its byte offset, when one was met
};

// First fit of n clear bits in one part of the bitmap. Returns the bit (in
// the part) where the run starts, or none; `scanned` says how far it went.
std::optional<uint32_t> ScanPart(std::span<const uint8_t> part, uint32_t n, SScanned& scanned) {
    const uint64_t bits = uint64_t(part.size()) * 8;
    uint64_t k = 0;
    while (k < bits) {
        const uint64_t byte = k / 8;
        if (k % 32 == 0 && byte + 4 <= part.size() && part[byte] == 0xFF &&
            part[byte + 1] == 0xFF && part[byte + 2] == 0xFF && part[byte + 3] == 0xFF) {
            k += 32;  // a full word
            continue;
        }
        if (BitSet(part.data(), k)) {
            ++k;
            continue;
        }
        if (!scanned.firstClearWord) scanned.firstClearWord = uint32_t(k / 32) * 4;
        if (bits - k < n) {
            scanned.stop = uint32_t(k / 32) * 4;
            return std::nullopt;
        }
        uint64_t j = k + 1;
        while (j < k + n && !BitSet(part.data(), j)) ++j;
        if (j == k + n) return uint32_t(k);
        k = j + 1;  // the set bit j is in the way of every run that starts before it
    }
    scanned.stop = uint32_t(part.size()) & ~3u;
    return std::nullopt;
}

// Where the next search begins after a run was marked in the part read at
// byte `o`: at the first word with a clear bit. Every word the search
// passed before `firstClearWord` was full; when that word lies in the part,
// the run just marked may have filled it and those after it, which the part
// in hand shows. Never past the bitmap's last word, so that a full bitmap
// costs the next search one word before it grows.
uint64_t NextSearchWord(std::span<const uint8_t> part, uint64_t o, uint64_t firstClearWord,
                        uint64_t bitmapBytes) {
    if (firstClearWord < o) return firstClearWord;
    uint64_t j = firstClearWord - o;
    while (j < part.size() && part[j] == 0xFF) ++j;
    return std::min((o + j) & ~uint64_t(3), (bitmapBytes - 1) & ~uint64_t(3));
}

// Raises the hint to the word; the allocation info is written only when it
// moves (about once per 32 blocks taken one at a time).
void RaiseHint(CNZStore& store, uint64_t word) {
    SNZHeader& h = store.Header();
    if (word + 1 <= h.searchHint || word + 1 > UINT32_MAX) return;
    h.searchHint = uint32_t(word + 1);
    store.WriteAllocInfo();
}

}  // namespace

uint32_t AllocBlocks(CNZStore& store, uint32_t n) {
    SNZHeader& h = store.Header();
    if (n == 0 || n > kMaxRun) RaiseNZ(errGen_Unknown, "UNZFile::AllocBlocks", __LINE__);
    int growths = 0;
    if (h.searchHint == 0) {
        GrowBitmap(store);
        ++growths;
    }
    std::array<uint8_t, kPartBytes> part;
    for (;;) {
        const uint64_t bitmapBytes = BitmapBytes(h);
        const uint64_t bitmapOffset = BitmapOffset(store);
        uint64_t o = (uint64_t(h.searchHint) - 1) & ~uint64_t(3);
        if (o >= bitmapBytes) o = 0;
        std::optional<uint64_t> firstClearWord;  // in the whole bitmap
        for (;;) {
            const uint64_t rest = bitmapBytes - o;
            const uint32_t length = uint32_t(std::min<uint64_t>(rest, kPartBytes));
            store.ReadExact(bitmapOffset + o, part.data(), length, errGen_BadIndex);
            SScanned scanned;
            std::optional<uint32_t> k = ScanPart(std::span(part.data(), length), n, scanned);
            if (!firstClearWord && scanned.firstClearWord)
                firstClearWord = o + *scanned.firstClearWord;
            if (k) {
                const uint32_t firstByte = *k / 8, lastByte = (*k + n - 1) / 8;
                MarkBits(std::span(part.data(), length), 0, *k, uint64_t(*k) + n, true);
                store.Write(bitmapOffset + o + firstByte, part.data() + firstByte,
                            lastByte - firstByte + 1);
                const uint64_t block = o * 8 + *k + 1;
                if (block + n - 1 > UINT32_MAX)
                    RaiseNZ(errGen_Unknown, "UNZFile::AllocBlocks", __LINE__);
                RaiseHint(store, NextSearchWord(std::span(part.data(), length), o, *firstClearWord,
                                                bitmapBytes));
                return uint32_t(block);
            }
            if (rest + (n + 7) / 8 <= kPartBytes) break;  // this was the last part
            o += std::max<uint32_t>(scanned.stop, 4);
            if (o >= bitmapBytes) break;
        }
        if (++growths > kMaxGrowths) RaiseNZ(errGen_Unknown, "UNZFile::AllocBlocks", __LINE__);
        GrowBitmap(store);
    }
}

void FreeBlocks(CNZStore& store, uint32_t b, uint32_t n) {
    if (n == 0) return;
    SNZHeader& h = store.Header();
    const uint64_t firstBit = uint64_t(b) - 1, endBit = uint64_t(b) - 1 + n;
    if (b == 0 || (endBit + 7) / 8 > BitmapBytes(h))
        RaiseNZ(errGen_BadIndex, "UNZFile::FreeBlocks", __LINE__);
    const uint64_t bitmapOffset = BitmapOffset(store);
    // The hint comes down before the bits are cleared: a server stopped in
    // between leaves a hint below used blocks, which costs a search a few
    // words, never a free block it would step over.
    const uint32_t hint = h.searchHint;
    LowerHint(h, b);
    if (h.searchHint != hint) store.WriteAllocInfo();
    uint8_t bytes[kFreeStepBytes];
    for (uint64_t byte = firstBit / 8; byte * 8 < endBit; byte += kFreeStepBytes) {
        const uint32_t size = uint32_t(std::min<uint64_t>(kFreeStepBytes, (endBit + 7) / 8 - byte));
        store.ReadExact(bitmapOffset + byte, bytes, size, errGen_BadIndex);
        MarkBits(std::span(bytes, size), byte * 8, firstBit, endBit, false);
        store.Write(bitmapOffset + byte, bytes, size);
    }
}

void FreeRuns(CNZStore& store, const std::vector<SNZRun>& runs) {
    for (const SNZRun& run : runs) FreeBlocks(store, run.first, run.count);
}

std::vector<SNZRun> ChainRuns(CNZStore& store, uint32_t b) {
    std::vector<SNZRun> runs;
    // The cap ends a chain that loops; a longer chain yields its first kMaxFreeParts runs and no
    // error.
    for (int parts = 0; parts < kMaxFreeParts && b != 0; ++parts) {
        std::array<uint8_t, 9> head;
        const uint64_t offset = store.OffsetOf(b);
        store.ReadExact(offset, head.data(), 9, errNZ_Damaged);
        const SNZPartHeader part = ParsePartHeader(head);
        // A flavour length of 24 gives a 36-byte header; with a payload of 128 that is 164 bytes,
        // one block of 256. The sum is at least 12, so blocks is never 0.
        const uint64_t bytes = uint64_t(PartHeaderLength(part.flavourLength)) + part.payloadLength;
        const uint64_t blocks = BlocksFor(bytes, store.BlockSize());
        if (offset + bytes > store.FileSize() || b + blocks - 1 > UINT32_MAX)
            RaiseNZ(errNZ_Damaged, "UNZFile::ChainRuns", __LINE__);
        runs.push_back({b, uint32_t(blocks)});
        b = part.next;
    }
    return runs;
}

// The runs are collected in full first, so damage found along the chain raises before any bit is
// cleared.
void FreeChain(CNZStore& store, uint32_t b) {
    FreeRuns(store, ChainRuns(store, b));
}

}  // namespace UNZFile
