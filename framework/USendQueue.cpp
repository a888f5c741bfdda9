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

// Blocks gathered into one write; far below IOV_MAX, and enough for a turn's
// worth of chat lines to one reader.
constexpr int kMaxGather = 64;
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

}  // namespace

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

void CSendQueue::AppendCopy(const void* data, size_t length, bool answer) {
    // Bytes never go behind a file segment's offset: it has no room.
    size_t tailCapacity = 0;
    if (tail_ && !UBufferBlock::IsFileSegment(tail_))
        tailCapacity = malloc_usable_size(tail_) - sizeof(SBufferBlock);
    // A block the kernel has begun to take is left as it is.
    if (tailCapacity > 0 && tail_->sent == 0 && tailCapacity - tail_->length >= length) {
        std::memcpy(UBufferBlock::Data(tail_) + tail_->length, data, length);
        tail_->length += uint32_t(length);
        if (answer) tail_->answer += uint32_t(length);
        unsent_ += length;
        held_ += length;
        gAllHeld += length;
        if (answer) answer_ += length;
        return;
    }
    // Blocks start small (one line to an idle reader) and double while output
    // piles up, so a backlog costs few allocations.
    size_t capacity = std::clamp(tailCapacity * 2, kFirstCopyBlockSize, kCopyBlockSize);
    SBufferBlock* block = UBufferBlock::New(std::max(length, capacity));
    std::memcpy(UBufferBlock::Data(block), data, length);
    block->length = uint32_t(length);
    if (answer) block->answer = uint32_t(length);
    Append(block);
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
            head_->sent += uint32_t(written);
            answer_ -= answerBefore - AnswerLeft(head_);
            return;
        }
        answer_ -= answerBefore;
        written -= left;
        SBufferBlock* next = head_->next;
        UBufferBlock::Dispose(head_);
        head_ = next;
        if (!head_) tail_ = nullptr;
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
             b = b->next, ++count) {
            parts[count].iov_base = UBufferBlock::Data(b) + b->sent;
            parts[count].iov_len = b->length - b->sent;
            offered += parts[count].iov_len;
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
        iovec part{UBufferBlock::Data(head_) + head_->sent, std::min(kPieceSize, left)};
        SStreamResult result = stream.Write(fd, &part, 1);
        if (result.outcome != EStream::Moved) return Refusal(result.outcome);
        Consume(result.bytes);
        if (result.bytes < part.iov_len) return EWrite::Blocked;
        if (result.bytes == left) return EWrite::Drained;
    }
}
