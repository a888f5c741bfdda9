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
// when the connection is made or, for a listener that offers a choice
// (CStreamChoice below), by the first byte its peer sends. The plain TCP
// stream holds no state and is shared by every connection; a stream with
// state of its own is an object per connection behind the same pointer,
// owned by the transport and freed with it, so an idle plain connection pays
// for nothing more than the pointer.
//
// A stream may keep output of its own that the socket has not yet taken (an
// encrypted stream seals bytes into records that must go out whole): it
// says how much with HeldBytes, and the transport keeps writability watched,
// counts those bytes as unsent and lets a graceful close wait for them, and
// has them written with FlushHeld once the socket is writable, also when
// nothing else is queued.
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
#include <memory>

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

    // Bytes the stream has taken and still holds for the socket; while any
    // are held, Write moves nothing more (it says WantsWrite).
    virtual size_t HeldBytes() const { return 0; }
    // Writes what the stream holds: Moved (0 bytes) once nothing is held,
    // else WantsWrite, NoRoom or Failed as for Write.
    virtual SStreamResult FlushHeld(int fd) {
        (void)fd;
        return {EStream::Moved};
    }
    // Everything queued has been written and the connection closes
    // gracefully: the stream may send a closing word of its own, as far as
    // the socket takes it at once.
    virtual void EndOutput(int fd) { (void)fd; }
    // Whether the bytes are encrypted on the wire, and whether the
    // encryption's own handshake is over (always, for a plain stream).
    virtual bool IsEncrypted() const { return false; }
    virtual bool IsEstablished() const { return true; }
    // Whether the stream answers its peer by itself and has handed the owner
    // nothing (the requests of a web page): the owner has no session there.
    virtual bool AnswersItself() const { return false; }
    // Whether the bytes the owner reads are an HTTP request head (and its
    // body) that the stream handed over, for the owner to answer in HTTP.
    virtual bool HandsOverRequest() const { return false; }
    // Whether the connection keeps the send buffer the kernel sizes to the
    // link (bulk data as it comes, plain) instead of the fixed one of a
    // connection of many small messages; asked once, when a listener's
    // choice gave the stream.
    virtual bool LeavesSendBufferToKernel() const { return false; }
};

// The stream for a connection a listener accepted, chosen by the first byte
// its peer sends (UTransport::ChooseStreamByFirstByte). The choice outlives
// every connection that has not yet been given its stream.
class CStreamChoice {
public:
    virtual ~CStreamChoice() = default;

    // A stream of its own for a connection that begins with `firstByte`, or
    // null: the connection stays plain. Raises SError when a stream is due
    // but cannot be made (the connection is then closed).
    virtual std::unique_ptr<CTransportStream> StreamFor(uint8_t firstByte) = 0;
};

namespace UTransportStream {

// The socket itself: recv, a gathering sendmsg and sendfile, without
// SIGPIPE. Shared by every plain connection; it holds nothing.
CTransportStream& PlainTcp();

}  // namespace UTransportStream
