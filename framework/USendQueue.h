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
//
// A gather block (fileFd kGatherBlock) holds its bytes as records, some
// copied in, some references to a shared part (below), so that a line sent
// to many connections is held once and each queue keeps only its own
// prefix (a transaction header) and a reference. Its data area is
//
//   area    = end (u32) cursor (u32) cursorSent (u32) lastBytes (u32)
//             capacity (u32) unused (u32) record*
//   record  = bytes | share                                (each 8-aligned)
//   bytes   = length (u32, top bit clear) data[length] pad
//   share   = prefixLength (u32, top bit set) prefix[prefixLength] pad
//             part (pointer)
//
// A share stands for its prefix (copied: a transaction header of this
// connection's own) followed by the part's bytes; `capacity` is the room
// for records.
//
// Offsets count from the first record: `end` is where the next record goes,
// `cursor` the first record not yet taken whole, `cursorSent` the bytes of
// it the kernel has taken, `lastBytes` the last record when it is a bytes
// record (copies behind it join it), else kNoRecord. The block's `length`
// is the bytes of all its records (a share counts its prefix and its part),
// its `sent` what the kernel took of them. A share is released as soon as the
// kernel has taken it whole, so a part read by everyone is freed then.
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

// A part of output many connections send as it is (a chat line's data, a
// notice), held once: every queue that holds it keeps a reference, and the
// last one to let go frees it. Its bytes never change once made.
struct alignas(16) SSharedPart {
    uint32_t refs;
    uint32_t length;
};

namespace USharedPart {

// A part holding a copy of the bytes, with one reference (the caller's).
// Raises class 3 code 101 when the memory cannot be had.
SSharedPart* New(const void* data, size_t length);
void Retain(SSharedPart* part);
void Release(SSharedPart* part);  // null: nothing
inline const uint8_t* Data(const SSharedPart* part) {
    return reinterpret_cast<const uint8_t*>(part + 1);
}

}  // namespace USharedPart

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
constexpr int kGatherBlock = -2;
inline bool IsGatherBlock(const SBufferBlock* block) {
    return block->fileFd == kGatherBlock;
}
// Null: nothing; a file segment's descriptor is closed, the shares of a
// gather block not yet taken are released.
void Dispose(SBufferBlock* block);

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
    // The memory the queue holds of its own: HeldBytes with each shared
    // part not yet taken whole counted as its reference (kReferenceBytes)
    // rather than its length. What the server holds for many connections
    // alike is held once, so this is what the queue adds to the server's
    // memory.
    uint64_t OwnBytes() const { return held_ - byReference_; }
    static constexpr uint64_t kReferenceBytes = 16;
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
    // Copies the prefix (a transaction header of this connection's own) and
    // queues a reference to the part behind it: the queue takes a reference
    // of its own, the caller keeps its own. Both go into a gather block at
    // the tail (a new one, sized as copy blocks are, when the tail is not
    // one or has no room). A part no longer than kCopiedPartBytes is copied
    // instead: a reference would cost more. The queue counts the part's
    // bytes as held in full (UnsentBytes, HeldBytes, AnswerBytes and
    // AllHeldBytes alike), as if it were copied: a connection is charged
    // for all it has yet to take, whoever else holds the same bytes.
    void AppendShared(const void* prefix, size_t prefixLength, SSharedPart* part,
                      bool answer = false);
    static constexpr size_t kCopiedPartBytes = 32;
    // Frees every block.
    void Clear();

    // Writes from the head through the stream, with gathering writes of up
    // to kMaxGather pieces (a plain block is one piece, a gather block one
    // per bytes record and two per share; file segments go one at a time),
    // until the queue is empty or the stream takes less; fully written
    // blocks are freed and a partly written head keeps its sent count. A
    // file segment goes out with the stream's SendFile when it can, else
    // read into one shared buffer of 64 KiB a piece at a time and written
    // from there (nothing is kept between calls: what the stream did not
    // take is read again). A file that ends before its segment does, or
    // cannot be read, counts as a broken
    // connection (Failed). When the stream rejects a write as too large or
    // for want of buffer memory, the head is written in pieces of at most
    // 32768 bytes instead. When a file segment has gone out whole, another
    // is next and the call has moved `fileShare` bytes or more, it stops
    // there (Yielded), so that one connection's files never hold up the
    // others for long.
    EWrite WriteTo(CTransportStream& stream, int fd, uint64_t fileShare = UINT64_MAX);
    // The most pieces one gathering write offers (the system's IOV_MAX):
    // a turn's chat lines to one reader, two pieces each, in one call.
    static constexpr int kMaxGather = 1024;
    // What a stream's refusal means for the queue's writer (and for the
    // transport writing what the stream holds of its own).
    static EWrite Refusal(EStream outcome);

private:
    SBufferBlock* GatherTail(size_t recordBytes, size_t length);
    void Count(SBufferBlock* b, size_t length, bool answer);
    size_t TailCapacity() const;
    static size_t NextBlockCapacity(size_t tailCapacity);
    void Consume(size_t written);
    void ConsumeGathered(size_t taken);
    EWrite WriteHeadInPieces(CTransportStream& stream, int fd);
    EWrite WriteFileSegment(CTransportStream& stream, int fd);
    EWrite WriteFileThroughBuffer(CTransportStream& stream, int fd);

    SBufferBlock* head_ = nullptr;
    SBufferBlock* tail_ = nullptr;
    uint64_t unsent_ = 0;
    uint64_t held_ = 0;
    uint64_t answer_ = 0;
    // Of held_, the bytes shares stand for beyond their references' size.
    uint64_t byReference_ = 0;
};
