// The stream a connection's bytes go through.
//
// The transport never calls the socket itself for a connection's bytes: it
// asks the connection's stream to read, to write gathered buffers and to
// send a segment of a file. The plain TCP stream is the socket itself; a
// stream that transforms the bytes on their way (an encrypted one) keeps its
// own state per connection and may need the socket readable to write or
// writable to read, which its results say.
//
// A connection holds one pointer to its stream (UTransportState.h), chosen
// when the connection is made. The plain TCP stream holds no state and is
// shared by every connection; a stream with state of its own is an object
// per connection behind the same pointer, so an idle plain connection pays
// for nothing more than the pointer.
//
// Contract of every operation: it never blocks, moves at most what it is
// offered, and says what to wait for when it moved nothing. Bytes it
// reports as moved are gone from the caller's hands; bytes it did not take
// are offered again later, possibly from another address (the queue may
// have moved them), and the stream must accept that.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

enum class EStream : uint8_t {
    Moved,       // `bytes` bytes were moved (for a read, at least one)
    WantsRead,   // nothing moved: go on once the socket is readable
    WantsWrite,  // nothing moved: go on once the socket is writable
    NoRoom,      // the kernel refused for want of memory, or the write was too large
    Ended,       // a read found the end of the peer's output
    Failed,      // the connection is broken
};

struct SStreamResult {
    EStream outcome;
    size_t bytes = 0;  // Moved only
};

class CTransportStream {
public:
    virtual ~CTransportStream() = default;

    // Reads at most `capacity` bytes of the peer's output into `data`.
    virtual SStreamResult Read(int fd, void* data, size_t capacity) = 0;
    // Writes from the `count` parts in order, as far as the stream takes
    // them (one gathered call where it can).
    virtual SStreamResult Write(int fd, const iovec* parts, int count) = 0;
    // True when file bytes may go from the file to the socket directly
    // (SendFile); otherwise the queue reads them into a buffer and writes
    // that (CSendQueue::WriteTo).
    virtual bool CanSendFile() const = 0;
    // Writes at most `length` bytes of `file` from `offset`. Moved with 0
    // bytes: the file ends there. Only called when CanSendFile holds.
    virtual SStreamResult SendFile(int fd, int file, uint64_t offset, size_t length) = 0;
};

namespace UTransportStream {

// The socket itself: recv, a gathering sendmsg and sendfile, without
// SIGPIPE. Shared by every plain connection; it holds nothing.
CTransportStream& PlainTcp();

}  // namespace UTransportStream
