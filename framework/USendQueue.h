// Buffer blocks and a transport's queue of output waiting for the kernel.
//
// A block is a fixed header followed by its bytes:
//
//   block  = next (pointer) sent (u32) length (u32) fileFd (i32) answer (u32) pad
//            data[capacity]
//
// `next` links the block into a send queue, `sent` counts the bytes of
// `data` already written (a receive buffer uses it as the read position),
// `length` is the number of bytes of `data` that count, `answer` how many of
// them answer the peer's own requests (the rest the owner pushed to the
// peer unasked, such as lines sent to many connections). The header is 32
// bytes, so the data area keeps the allocator's alignment. UTransport hands
// out and takes back the data area; the header sits in front of it.
//
// A file segment is a block whose bytes are not in memory but in a file:
// `fileFd` is its own descriptor of the file (closed with the block), the
// data area holds the file offset of its first byte (u64), and `length`
// bytes of the file from there go to the kernel with sendfile, without
// passing through user space where the connection's stream allows it, else
// through a buffer. Other blocks have fileFd -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/UTransportStream.h"

struct alignas(16) SBufferBlock {
    SBufferBlock* next;
    uint32_t sent;
    uint32_t length;
    int fileFd;
    uint32_t answer;
};
static_assert(sizeof(SBufferBlock) == 32);

namespace UBufferBlock {

// A block with room for `capacity` bytes, length 0, nothing sent, no answer,
// no link.
// Raises class 3 code 101 when the memory cannot be had.
SBufferBlock* New(size_t capacity);
// Moves the block to one with room for `capacity` bytes (at least its length),
// keeping header and bytes. Raises class 3 code 101 (the old block stays valid).
SBufferBlock* Resize(SBufferBlock* block, size_t capacity);
// A file segment of `length` bytes of the file from `offset`; it takes over
// the descriptor (closed with the block, also when this raises).
SBufferBlock* NewFileSegment(int fd, uint64_t offset, uint32_t length);
inline bool IsFileSegment(const SBufferBlock* block) {
    return block->fileFd >= 0;
}
void Dispose(SBufferBlock* block);  // null: nothing; a file segment's descriptor is closed

inline uint8_t* Data(SBufferBlock* block) {
    return reinterpret_cast<uint8_t*>(block + 1);
}
inline SBufferBlock* FromData(uint8_t* data) {
    return reinterpret_cast<SBufferBlock*>(data) - 1;
}

}  // namespace UBufferBlock

// Output accepted and not yet taken by the kernel, oldest first. The queue
// owns its blocks. An empty queue holds no memory.
//
// Answers: the queue also counts the bytes held that answer the peer's own
// requests, so that its owner can charge them to that peer. Within a block
// the answer bytes are taken to be its last ones: a block the kernel has
// taken in part counts at most what is left of it, and the count never
// exceeds HeldBytes.
class CSendQueue {
public:
    enum class EWrite {
        Drained,    // everything was taken
        Blocked,    // the stream took less than offered: wait for writability
        WantsRead,  // the stream must read before it writes: wait for readability
        Stalled,    // the kernel refused for want of memory: try again next turn
        Yielded,    // the call's share of file bytes went out: go on at the next turn
        Failed,     // the connection is broken (the queue is left as it was)
    };

    CSendQueue() = default;
    CSendQueue(const CSendQueue&) = delete;
    CSendQueue& operator=(const CSendQueue&) = delete;
    ~CSendQueue() { Clear(); }

    bool IsEmpty() const { return head_ == nullptr; }
    bool HoldsAtMostOne() const { return head_ == tail_; }
    uint64_t UnsentBytes() const { return unsent_; }
    // Of those, the bytes held in memory (file segments left out).
    uint64_t HeldBytes() const { return held_; }
    // Of those, the bytes that answer the peer (block by block, see above).
    uint64_t AnswerBytes() const { return answer_; }
    // HeldBytes summed over every queue of the process (one thread owns them
    // all): the output the server holds in memory, kept as the queues change
    // so that reading it walks nothing.
    static uint64_t AllHeldBytes();

    // Takes ownership of a block whose bytes past `sent` are still to go.
    void Append(SBufferBlock* block);
    // Copies the bytes behind the tail block's own when its allocation has
    // room and the kernel has taken none of it yet, else into a new block
    // (kFirstCopyBlockSize bytes at first, doubling up to kCopyBlockSize). Small
    // transactions to one connection thus share one contiguous block: no
    // allocation per transaction, and one cache-friendly walk when written.
    // `answer` says that the bytes answer the peer's own request.
    void AppendCopy(const void* data, size_t length, bool answer = false);
    static constexpr size_t kFirstCopyBlockSize = 512;
    static constexpr size_t kCopyBlockSize = 16384;
    // Frees every block.
    void Clear();

    // Writes from the head through the stream, with gathering writes of up
    // to 64 blocks (file segments one at a time), until the queue is empty
    // or the stream takes less; fully written blocks are freed and a partly
    // written head keeps its sent count. A file segment goes out with the
    // stream's SendFile when it can, else read into one shared buffer of 64
    // KiB a piece at a time and written from there (nothing is kept between
    // calls: what the stream did not take is read again). A file that ends
    // before its segment does, or cannot be read, counts as a broken
    // connection (Failed). When the stream rejects a write as too large or
    // for want of buffer memory, the head is written in pieces of at most
    // 32768 bytes instead. When a file segment has gone out whole, another
    // is next and the call has moved `fileShare` bytes or more, it stops
    // there (Yielded), so that one connection's files never hold up the
    // others for long.
    EWrite WriteTo(CTransportStream& stream, int fd, uint64_t fileShare = UINT64_MAX);

private:
    void Consume(size_t written);
    static EWrite Refusal(EStream outcome);
    EWrite WriteHeadInPieces(CTransportStream& stream, int fd);
    EWrite WriteFileSegment(CTransportStream& stream, int fd);
    EWrite WriteFileThroughBuffer(CTransportStream& stream, int fd);

    SBufferBlock* head_ = nullptr;
    SBufferBlock* tail_ = nullptr;
    uint64_t unsent_ = 0;
    uint64_t held_ = 0;
    uint64_t answer_ = 0;
};
