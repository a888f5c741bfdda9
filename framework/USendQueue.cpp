#include "framework/USendQueue.h"

#include <malloc.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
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

bool IsTooLarge(int error) {
    return error == ENOBUFS || error == ENOMEM || error == EMSGSIZE;
}

// The answer bytes a block still counts: its last ones, at most what is left
// (none for a file segment, whose bytes are not held).
uint32_t AnswerLeft(const SBufferBlock* block) {
    return std::min(block->answer, block->length - block->sent);
}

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
        if (!UBufferBlock::IsFileSegment(head_)) held_ -= taken;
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

CSendQueue::EWrite CSendQueue::WriteTo(int fd) {
    while (head_) {
        if (UBufferBlock::IsFileSegment(head_)) {
            EWrite outcome = WriteFileSegment(fd);
            if (outcome != EWrite::Drained) return outcome;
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
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return EWrite::Blocked;
            if (!IsTooLarge(errno)) return EWrite::Failed;
            EWrite outcome = WriteHeadInPieces(fd);
            if (outcome != EWrite::Drained) return outcome;
            continue;
        }
        Consume(size_t(written));
        if (size_t(written) < offered) return EWrite::Blocked;
    }
    return EWrite::Drained;
}

// The head is a file segment: its bytes go from the file to the socket.
// Drained here means the segment went out whole.
CSendQueue::EWrite CSendQueue::WriteFileSegment(int fd) {
    for (;;) {
        uint64_t start = 0;
        std::memcpy(&start, UBufferBlock::Data(head_), sizeof start);
        off_t offset = off_t(start + head_->sent);
        size_t left = head_->length - head_->sent;
        ssize_t written = sendfile(fd, head_->fileFd, &offset, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return EWrite::Blocked;
            return IsTooLarge(errno) ? EWrite::Stalled : EWrite::Failed;
        }
        if (written == 0) return EWrite::Failed;  // the file is shorter than the segment
        Consume(size_t(written));
        // A short write is a full socket (the next try says EAGAIN) or the
        // end of the file (the next try says 0).
        if (size_t(written) == left) return EWrite::Drained;
    }
}

// The fallback for a block the kernel will not take in one write. Drained
// here means the head went out whole and the caller may go on.
CSendQueue::EWrite CSendQueue::WriteHeadInPieces(int fd) {
    for (;;) {
        size_t left = head_->length - head_->sent;
        size_t piece = std::min(kPieceSize, left);
        ssize_t written =
            send(fd, UBufferBlock::Data(head_) + head_->sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return EWrite::Blocked;
            return IsTooLarge(errno) ? EWrite::Stalled : EWrite::Failed;
        }
        Consume(size_t(written));
        if (size_t(written) < piece) return EWrite::Blocked;
        if (size_t(written) == left) return EWrite::Drained;
    }
}
