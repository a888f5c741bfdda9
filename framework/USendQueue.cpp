#include "framework/USendQueue.h"

#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/SError.h"

namespace {

// Largest piece tried when the kernel refuses a whole block.
constexpr size_t kPieceSize = 32768;
// File bytes read at a time for a stream that cannot send a file directly.
constexpr size_t kBouncePieceSize = 65536;

// The file position of a segment's next byte.
uint64_t SegmentPosition(SBufferBlock* segment) {
    uint64_t start = 0;
    std::memcpy(&start, UBufferBlock::Data(segment), sizeof start);
    return start + segment->sent;
}

// The answer bytes a block still counts: its last ones, at most what is left
// (none for a file segment, whose bytes are not held).
uint32_t AnswerLeft(const SBufferBlock* block) {
    return std::min(block->answer, block->length - block->sent);
}

uint64_t gAllHeld = 0;  // CSendQueue::AllHeldBytes

// ---- Gather blocks (USendQueue.h has their grammar).

constexpr uint32_t kShareTag = 0x80000000u;
constexpr uint32_t kNoRecord = UINT32_MAX;
constexpr uint32_t kReferenceBytes = uint32_t(CSendQueue::kReferenceBytes);
// A gather block takes no more records once its bytes reach this, far
// below what its 32-bit length can count.
constexpr uint32_t kMostGatheredBytes = 1u << 30;

struct SGatherArea {
    uint32_t end;
    uint32_t cursor;
    uint32_t cursorSent;
    uint32_t lastBytes;
    uint32_t capacity;  // of the record area (the allocation's, asked once)
    uint32_t unused;
};
static_assert(sizeof(SGatherArea) % 8 == 0, "records stay 8-aligned");

constexpr size_t Align8(size_t n) {
    return (n + 7) & ~size_t(7);
}

// The area a share with a prefix of that length takes.
constexpr size_t ShareRecordSize(size_t prefixLength) {
    return Align8(4 + prefixLength) + sizeof(SSharedPart*);
}

SGatherArea& AreaOf(SBufferBlock* block) {
    return *reinterpret_cast<SGatherArea*>(UBufferBlock::Data(block));
}

uint8_t* Records(SBufferBlock* block) {
    return UBufferBlock::Data(block) + sizeof(SGatherArea);
}

uint32_t WordAt(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// One record seen from the queue: the bytes copied into it (a share's
// prefix, or all of a bytes record), the part a share refers to, and its
// size in the area.
struct SRecord {
    const uint8_t* copied;
    uint32_t copiedLength;
    uint32_t size;
    SSharedPart* part;  // null for a bytes record

    uint32_t Length() const { return copiedLength + (part ? part->length : 0); }
};

SRecord RecordAt(SBufferBlock* block, uint32_t offset) {
    const uint8_t* at = Records(block) + offset;
    uint32_t word = WordAt(at);
    if (!(word & kShareTag)) return {at + 4, word, uint32_t(Align8(4 + word)), nullptr};
    uint32_t prefixLength = word & ~kShareTag;
    uint32_t size = uint32_t(ShareRecordSize(prefixLength));
    SSharedPart* part;
    std::memcpy(&part, at + size - sizeof part, sizeof part);
    return {at + 4, prefixLength, size, part};
}

// Copies bytes into the block's last bytes record, or into a new one.
// The caller made sure of room for Align8(4 + length) more record bytes.
void AddBytes(SBufferBlock* block, const void* data, uint32_t length) {
    SGatherArea& area = AreaOf(block);
    uint8_t* records = Records(block);
    if (area.lastBytes == kNoRecord) {
        area.lastBytes = area.end;
        std::memset(records + area.end, 0, 4);
    }
    uint8_t* at = records + area.lastBytes;
    uint32_t had = WordAt(at);
    std::memcpy(at + 4 + had, data, length);
    uint32_t now = had + length;
    std::memcpy(at, &now, sizeof now);
    area.end = area.lastBytes + uint32_t(Align8(4 + now));
}

// A share: the prefix copied, the part referred to. The caller made sure of
// room for ShareRecordSize(prefixLength) more record bytes.
void AddShare(SBufferBlock* block, const void* prefix, uint32_t prefixLength, SSharedPart* part) {
    SGatherArea& area = AreaOf(block);
    uint8_t* at = Records(block) + area.end;
    uint32_t size = uint32_t(ShareRecordSize(prefixLength));
    const uint32_t word = kShareTag | prefixLength;
    std::memcpy(at, &word, sizeof word);
    if (prefixLength > 0) std::memcpy(at + 4, prefix, prefixLength);
    std::memcpy(at + size - sizeof part, &part, sizeof part);
    USharedPart::Retain(part);
    area.end += size;
    area.lastBytes = kNoRecord;
}

// Of a share's part, the bytes still to go that its reference stands for
// beyond its own cost (CSendQueue::OwnBytes).
uint64_t ByReference(uint64_t partLeft) {
    return partLeft > kReferenceBytes ? partLeft - kReferenceBytes : 0;
}

bool TakesBytes(SBufferBlock* block, size_t recordBytes, size_t length) {
    if (!UBufferBlock::IsGatherBlock(block)) return false;
    const SGatherArea& area = AreaOf(block);
    return area.capacity - area.end >= recordBytes && block->length + length <= kMostGatheredBytes;
}

// The shares the kernel has not yet taken whole.
void ReleaseShares(SBufferBlock* block) {
    const SGatherArea& area = AreaOf(block);
    for (uint32_t offset = area.cursor; offset < area.end;) {
        SRecord record = RecordAt(block, offset);
        USharedPart::Release(record.part);
        offset += record.size;
    }
}

// The record's bytes from `skip` on as at most two pieces (its copied bytes,
// its part), at most `room`; returns how many.
int RecordPieces(const SRecord& record, uint32_t skip, iovec* parts, int room) {
    int count = 0;
    if (skip < record.copiedLength) {
        parts[count++] = {const_cast<uint8_t*>(record.copied) + skip,
                          size_t(record.copiedLength - skip)};
        skip = 0;
    } else {
        skip -= record.copiedLength;
    }
    if (record.part && count < room)
        parts[count++] = {const_cast<uint8_t*>(USharedPart::Data(record.part)) + skip,
                          size_t(record.part->length - skip)};
    return count;
}

// Offers the block's unsent bytes as at most `room` pieces (at least one);
// returns how many.
int Pieces(SBufferBlock* block, iovec* parts, int room) {
    if (!UBufferBlock::IsGatherBlock(block)) {
        parts[0] = {UBufferBlock::Data(block) + block->sent, size_t(block->length - block->sent)};
        return 1;
    }
    const SGatherArea& area = AreaOf(block);
    int count = 0;
    uint32_t skip = area.cursorSent;
    for (uint32_t offset = area.cursor; offset < area.end && count < room;) {
        SRecord record = RecordAt(block, offset);
        count += RecordPieces(record, skip, parts + count, room - count);
        skip = 0;
        offset += record.size;
    }
    return count;
}

}  // namespace

namespace USharedPart {

SSharedPart* New(const void* data, size_t length) {
    if (length > UINT32_MAX) RaiseError(errClass_General, errGen_BadParam);
    auto* part = static_cast<SSharedPart*>(malloc(sizeof(SSharedPart) + length));
    if (!part) RaiseError(errClass_Memory, errMem_OutOfMemory);
    part->refs = 1;
    part->length = uint32_t(length);
    if (length > 0) std::memcpy(part + 1, data, length);
    return part;
}

void Retain(SSharedPart* part) {
    ++part->refs;
}

void Release(SSharedPart* part) {
    if (part && --part->refs == 0) free(part);
}

}  // namespace USharedPart

namespace UBufferBlock {

SBufferBlock* New(size_t capacity) {
    auto* block = static_cast<SBufferBlock*>(malloc(sizeof(SBufferBlock) + capacity));
    if (!block) RaiseError(errClass_Memory, errMem_OutOfMemory);
    block->next = nullptr;
    block->sent = 0;
    block->length = 0;
    block->fileFd = -1;
    block->answer = 0;
    return block;
}

SBufferBlock* NewFileSegment(int fd, uint64_t offset, uint32_t length) {
    SBufferBlock* block = nullptr;
    try {
        block = New(sizeof offset);
    } catch (...) {
        close(fd);
        throw;
    }
    std::memcpy(Data(block), &offset, sizeof offset);
    block->length = length;
    block->fileFd = fd;
    return block;
}

SBufferBlock* Resize(SBufferBlock* block, size_t capacity) {
    capacity = std::max<size_t>(capacity, block->length);
    auto* moved = static_cast<SBufferBlock*>(realloc(block, sizeof(SBufferBlock) + capacity));
    if (!moved) RaiseError(errClass_Memory, errMem_OutOfMemory);
    return moved;
}

void Dispose(SBufferBlock* block) {
    if (block && IsFileSegment(block)) close(block->fileFd);
    if (block && IsGatherBlock(block)) ReleaseShares(block);
    free(block);
}

}  // namespace UBufferBlock

uint64_t CSendQueue::AllHeldBytes() {
    return gAllHeld;
}

void CSendQueue::Append(SBufferBlock* block) {
    block->next = nullptr;
    if (tail_)
        tail_->next = block;
    else
        head_ = block;
    tail_ = block;
    unsent_ += block->length - block->sent;
    if (UBufferBlock::IsFileSegment(block)) return;
    held_ += block->length - block->sent;
    gAllHeld += block->length - block->sent;
    answer_ += AnswerLeft(block);
}

// LENGTH more bytes in block B, the queue's tail: the block's and the
// queue's counts.
void CSendQueue::Count(SBufferBlock* b, size_t length, bool answer) {
    b->length += uint32_t(length);
    if (answer) b->answer += uint32_t(length);
    unsent_ += length;
    held_ += length;
    gAllHeld += length;
    if (answer) answer_ += length;
}

void CSendQueue::AppendCopy(const void* data, size_t length, bool answer) {
    if (tail_ && TakesBytes(tail_, Align8(4 + length), length)) {
        // Records go behind those the kernel is taking, whatever it took.
        AddBytes(tail_, data, uint32_t(length));
        Count(tail_, length, answer);
        return;
    }
    // A block the kernel has begun to take is left as it is; bytes never go
    // behind a file segment's offset: it has no room.
    const size_t tailCapacity = TailCapacity();
    if (tailCapacity > 0 && !UBufferBlock::IsGatherBlock(tail_) && tail_->sent == 0 &&
        tailCapacity - tail_->length >= length) {
        std::memcpy(UBufferBlock::Data(tail_) + tail_->length, data, length);
        Count(tail_, length, answer);
        return;
    }
    SBufferBlock* block = UBufferBlock::New(std::max(length, NextBlockCapacity(tailCapacity)));
    std::memcpy(UBufferBlock::Data(block), data, length);
    block->length = uint32_t(length);
    if (answer) block->answer = uint32_t(length);
    Append(block);
}

// What the tail block can hold (0 without a tail, or behind a file segment).
size_t CSendQueue::TailCapacity() const {
    if (!tail_ || UBufferBlock::IsFileSegment(tail_)) return 0;
    return malloc_usable_size(tail_) - sizeof(SBufferBlock);
}

// Blocks start small (one line to an idle reader) and double while output
// piles up, so a backlog costs few allocations.
size_t CSendQueue::NextBlockCapacity(size_t tailCapacity) {
    return std::clamp(tailCapacity * 2, kFirstCopyBlockSize, kCopyBlockSize);
}

// The tail when it is a gather block with room for the records, else a new
// gather block behind it, sized as a copy block would be.
SBufferBlock* CSendQueue::GatherTail(size_t recordBytes, size_t length) {
    if (tail_ && TakesBytes(tail_, recordBytes, length)) return tail_;
    size_t capacity = NextBlockCapacity(TailCapacity());
    SBufferBlock* block = UBufferBlock::New(std::max(capacity, sizeof(SGatherArea) + recordBytes));
    block->fileFd = UBufferBlock::kGatherBlock;
    size_t room = malloc_usable_size(block) - sizeof(SBufferBlock) - sizeof(SGatherArea);
    AreaOf(block) = {0, 0, 0, kNoRecord, uint32_t(room), 0};
    Append(block);
    return block;
}

void CSendQueue::AppendShared(const void* prefix, size_t prefixLength, SSharedPart* part,
                              bool answer) {
    size_t length = prefixLength + part->length;
    if (length == 0) return;
    bool copied = part->length <= kCopiedPartBytes;
    size_t recordBytes = copied ? Align8(4 + length) : ShareRecordSize(prefixLength);
    SBufferBlock* block = GatherTail(recordBytes, length);
    if (copied) {
        if (prefixLength > 0) AddBytes(block, prefix, uint32_t(prefixLength));
        if (part->length > 0) AddBytes(block, USharedPart::Data(part), part->length);
    } else {
        AddShare(block, prefix, uint32_t(prefixLength), part);
        byReference_ += ByReference(part->length);
    }
    Count(block, length, answer);
}

void CSendQueue::Clear() {
    while (head_) {
        SBufferBlock* next = head_->next;
        UBufferBlock::Dispose(head_);
        head_ = next;
    }
    tail_ = nullptr;
    unsent_ = 0;
    gAllHeld -= held_;
    held_ = 0;
    answer_ = 0;
    byReference_ = 0;
}

// Frees the blocks the kernel took whole and advances the sent count of the
// one it took in part.
void CSendQueue::Consume(size_t written) {
    unsent_ -= written;
    while (written > 0) {
        size_t left = head_->length - head_->sent;
        size_t taken = std::min(written, left);
        uint32_t answerBefore = AnswerLeft(head_);
        if (!UBufferBlock::IsFileSegment(head_)) {
            held_ -= taken;
            gAllHeld -= taken;
        }
        if (written < left) {
            if (UBufferBlock::IsGatherBlock(head_)) ConsumeGathered(written);
            head_->sent += uint32_t(written);
            answer_ -= answerBefore - AnswerLeft(head_);
            return;
        }
        answer_ -= answerBefore;
        written -= left;
        if (UBufferBlock::IsGatherBlock(head_)) ConsumeGathered(left);
        SBufferBlock* next = head_->next;
        UBufferBlock::Dispose(head_);
        head_ = next;
        if (!head_) tail_ = nullptr;
    }
}

// Moves the head gather block's cursor over the bytes the kernel took,
// letting go of each share taken whole.
void CSendQueue::ConsumeGathered(size_t taken) {
    SGatherArea& area = AreaOf(head_);
    while (taken > 0) {
        SRecord record = RecordAt(head_, area.cursor);
        size_t left = record.Length() - area.cursorSent;
        if (record.part) {
            // The part is the record's end: its bytes left before and after.
            size_t partBefore = std::min<size_t>(left, record.part->length);
            size_t partAfter = std::min<size_t>(left - std::min(taken, left), record.part->length);
            byReference_ -= ByReference(partBefore) - ByReference(partAfter);
        }
        if (taken < left) {
            area.cursorSent += uint32_t(taken);
            return;
        }
        taken -= left;
        USharedPart::Release(record.part);
        area.cursor += record.size;
        area.cursorSent = 0;
    }
}

// What the stream's refusal means for the queue's writer.
CSendQueue::EWrite CSendQueue::Refusal(EStream outcome) {
    switch (outcome) {
        case EStream::WantsRead:
            return EWrite::WantsRead;
        case EStream::WantsWrite:
            return EWrite::Blocked;
        case EStream::NoRoom:
            return EWrite::Stalled;
        default:
            return EWrite::Failed;
    }
}

CSendQueue::EWrite CSendQueue::WriteTo(CTransportStream& stream, int fd, uint64_t fileShare) {
    const uint64_t before = unsent_;
    while (head_) {
        if (UBufferBlock::IsFileSegment(head_)) {
            EWrite outcome = WriteFileSegment(stream, fd);
            if (outcome != EWrite::Drained) return outcome;
            bool moreFile = head_ && UBufferBlock::IsFileSegment(head_);
            if (moreFile && before - unsent_ >= fileShare) return EWrite::Yielded;
            continue;
        }
        iovec parts[kMaxGather];
        int count = 0;
        size_t offered = 0;
        for (SBufferBlock* b = head_; b && count < kMaxGather && !UBufferBlock::IsFileSegment(b);
             b = b->next) {
            int added = Pieces(b, parts + count, kMaxGather - count);
            for (int i = count; i < count + added; ++i) offered += parts[i].iov_len;
            count += added;
        }
        SStreamResult result = stream.Write(fd, parts, count);
        if (result.outcome == EStream::NoRoom) {
            EWrite outcome = WriteHeadInPieces(stream, fd);
            if (outcome != EWrite::Drained) return outcome;
            continue;
        }
        if (result.outcome != EStream::Moved) return Refusal(result.outcome);
        Consume(result.bytes);
        if (result.bytes < offered) return EWrite::Blocked;
    }
    return EWrite::Drained;
}

// The head is a file segment. Drained here means the segment went out whole.
CSendQueue::EWrite CSendQueue::WriteFileSegment(CTransportStream& stream, int fd) {
    if (!stream.CanSendFile()) return WriteFileThroughBuffer(stream, fd);
    for (;;) {
        size_t left = head_->length - head_->sent;
        SStreamResult result = stream.SendFile(fd, head_->fileFd, SegmentPosition(head_), left);
        if (result.outcome != EStream::Moved) return Refusal(result.outcome);
        if (result.bytes == 0) return EWrite::Failed;  // the file is shorter than the segment
        Consume(result.bytes);
        // A short write is a full socket (the next try says so) or the end
        // of the file (the next try moves 0).
        if (result.bytes == left) return EWrite::Drained;
    }
}

// A stream that cannot take file bytes directly gets them through the
// transport's one bounce area, a piece at a time. What the stream does not
// take is read from the file again on the next try (the file's bytes are
// the same), so the area holds nothing between calls.
CSendQueue::EWrite CSendQueue::WriteFileThroughBuffer(CTransportStream& stream, int fd) {
    static uint8_t bounce[kBouncePieceSize];
    for (;;) {
        size_t left = head_->length - head_->sent;
        size_t piece = std::min(kBouncePieceSize, left);
        ssize_t got = pread(head_->fileFd, bounce, piece, off_t(SegmentPosition(head_)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return EWrite::Failed;  // unreadable, or shorter than the segment
        iovec part{bounce, size_t(got)};
        SStreamResult result = stream.Write(fd, &part, 1);
        if (result.outcome != EStream::Moved) return Refusal(result.outcome);
        Consume(result.bytes);
        if (result.bytes == left) return EWrite::Drained;
        if (result.bytes < size_t(got)) return EWrite::Blocked;
    }
}

// The fallback for a block the kernel will not take in one write. Drained
// here means the head went out whole and the caller may go on.
CSendQueue::EWrite CSendQueue::WriteHeadInPieces(CTransportStream& stream, int fd) {
    for (;;) {
        size_t left = head_->length - head_->sent;
        iovec part{};
        Pieces(head_, &part, 1);
        part.iov_len = std::min(kPieceSize, part.iov_len);
        SStreamResult result = stream.Write(fd, &part, 1);
        if (result.outcome != EStream::Moved) return Refusal(result.outcome);
        Consume(result.bytes);
        if (result.bytes < part.iov_len) return EWrite::Blocked;
        if (result.bytes == left) return EWrite::Drained;
    }
}
