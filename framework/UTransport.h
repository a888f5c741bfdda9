// Network endpoints: non-blocking TCP and UDP sockets in the loop's epoll set.
//
// Nothing here knows the server's protocol. Operations never block on the
// network and never call their user back directly: readiness becomes the
// events below, posted to the transport's notify procedure through the
// application queue, with the transport as the message's object.
//
// Output is coalesced: Send, SendBuffer and SendShared only append to the
// transport's queue; once per turn of the loop, before it waits, every
// transport with queued output is written with one gathering write.
// Writability is watched only while bytes remain queued (or while the
// stream waits for it to read). Background output (SetBackgroundOutput) is
// the exception: it is written a slice of the loop's time at a time.
//
// Streams: a connection's bytes go through its stream (UTransportStream.h:
// read, gathered write, file segment), the plain TCP stream unless the
// owner chose another with SetStream, or the first byte did on a listener
// that offers a choice (ChooseStreamByFirstByte). Output a stream holds of
// its own counts as unsent and keeps writability watched.
//
// Input is read on readiness into a user-space receive buffer (edge-triggered),
// so that asking an idle transport for its waiting bytes is a memory read.
// An idle transport holds no receive or send buffers.
//
// Overload: the output waiting on all connections that still drain is kept
// as one total (UTransportFlow.h: a connection whose peer has taken nothing
// for half a second counts little, after a few seconds nothing). Above the
// high-water mark the transport reads no input from the kernel, so TCP slows
// the peers that send, until the total falls below the low-water mark; then
// the input left waiting is read and msg_OutputEased goes to the queue's
// default procedure.
//
// Answers: output sent as EOutput::Answer (what the peer's own requests
// produced) is left out of that total and charged to its connection alone:
// past CTransportFlow::kAnswerHighWaterBytes of answers waiting, the
// connection is backlogged (its owner takes no more of its requests) until
// they fall below kAnswerLowWaterBytes; then msg_ReadyForSend tells the
// owner. A peer that asks for much and reads slowly thus holds back nobody
// but itself.
//
// Handshakes: a readable edge of an encrypted connection still negotiating
// brings its stream a handshake step, which may cost a key exchange and a
// signature (a fraction of a millisecond of CPU). One turn of the loop runs
// at most kMaxHandshakeStepsPerTurn of them, and none once the turn's steps
// took kHandshakeMicrosPerTurn, so that a burst of new connections cannot
// hold up established ones for long. A connection whose step must wait goes
// to the back of a list, which the end of the turn serves first (before the
// next batch of events adds steps of its own); while the list holds any, a
// message waits in the queue, so the loop does not sleep. Reads of
// established connections never wait behind it, and a waiting connection is
// still negotiating (IsStreamEstablished is false) for its owner's time-outs
// and guards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "framework/UApplication.h"

using TTransport = struct STransport*;
class CTransportStream;
class CStreamChoice;
// Output held once for many connections (SendShared below).
using TSharedOutput = struct SSharedPart*;

// Transport events (message codes).
constexpr uint32_t msg_DataArrived = 100;
constexpr uint32_t msg_OutputEased = 101;  // the overload has ended (no object)
constexpr uint32_t msg_ReadyForSend = 102;
constexpr uint32_t msg_ConnectionClosed = 103;
constexpr uint32_t msg_ConnectionRequest = 104;
constexpr uint32_t msg_ConnectionEstablished = 105;  // outgoing connections: not built
constexpr uint32_t msg_ConnectionError = 106;        // outgoing connections: not built

constexpr int transport_TCP = 1;
constexpr int transport_UDP = 2;
// A Unix stream socket on this host (the operator's control socket): bound
// to a path with ListenLocal, its peers told apart by their user id.
constexpr int transport_Local = 3;

// Whom queued output is charged to (see Answers above).
enum class EOutput : uint8_t {
    Pushed,  // the owner sends it unasked (counts toward the overload of all)
    Answer,  // it answers the peer's own request (charged to the connection)
};

constexpr uint16_t addrFamily_Inet = 2;
constexpr uint16_t addrFamily_Name = 42;

// Numeric address record (family 2), 12 bytes.
struct SInetAddress {
    uint16_t family = addrFamily_Inet;
    uint16_t port = 0;    // host order
    uint8_t ip[4] = {0};  // network order
    uint8_t reserved[4] = {0};
};
static_assert(sizeof(SInetAddress) == 12);

// By-name address record (family 42): the text is a host name or dotted
// address, optionally followed by ":" and a decimal port. Port 0 means the
// port comes from the text. Its size is 5 + length.
struct SNamedAddress {
    uint16_t family = addrFamily_Name;
    uint16_t port = 0;  // host order
    uint8_t length = 0;
    char text[255] = {0};
};

namespace UTransport {

// The handshake steps one turn of the loop runs (see Handshakes above).
constexpr uint32_t kMaxHandshakeStepsPerTurn = 16;
constexpr uint32_t kHandshakeMicrosPerTurn = 3000;

// Brings up the module once: the end-of-turn hook (FlushAll) and the resolver's
// shutdown at exit. New calls it; safe to call again.
void Init();

// Creates a TCP (1), UDP (2) or local (3) endpoint; any other kind raises
// errNet_BadTransportType.
// System failures raise the mapped system error (the half-made transport is freed).
TTransport New(int kind);
// Closes the socket, drops every buffer and pending lookup, and withdraws every
// message still waiting for this transport. Queued output the kernel takes at
// once is still written first. Null: nothing happens.
void Dispose(TTransport t);
// Sets where events go (null: nowhere). Bytes already received are announced.
void SetNotifyProc(TTransport t, TMessageProc proc, void* context);

// Connections the listener accepts keep the send buffer the kernel sizes to
// the link (bulk transfers), instead of the fixed 64 KiB of the others.
void LeaveSendBufferToKernel(TTransport listener);
// A connection that turns to bulk data after it was given the fixed buffer
// (a download that came to the main port over TLS): its send buffer becomes
// kBulkSendBuffer (the host caps it at net.core.wmem_max), about what the
// kernel grows a bulk connection's to. Failures are not reported: the
// connection keeps the buffer it has.
constexpr int kBulkSendBuffer = 4 << 20;
void WidenSendBuffer(TTransport t);

// Moves the connection's bytes through `stream` from now on (every
// connection begins with UTransportStream::PlainTcp()). The stream is the
// caller's: it must outlive the transport. The second form hands the stream
// over: it is freed with the transport (or when another is set).
void SetStream(TTransport t, CTransportStream& stream);
void SetStream(TTransport t, std::unique_ptr<CTransportStream> stream);

// Connections the listener accepts from now on get their stream by the
// first byte their peer sends: at their first readable edge that byte is
// looked at (not taken) and `choice` gives the stream, or none (plain TCP).
// Until then nothing is read, and the connection's send buffer is set with
// the stream (the fixed one, unless the stream leaves it to the kernel,
// CTransportStream::LeavesSendBufferToKernel). The choice is the caller's and must outlive
// every such connection that has not yet got its stream. Null: plain
// connections only. A plain connection pays nothing for this beyond that one
// look; a processing pass still makes no system call for an idle one.
void ChooseStreamByFirstByte(TTransport listener, CStreamChoice* choice);
// Whether the connection's bytes are encrypted on the wire; false for null
// and while its first byte is still awaited.
bool IsEncrypted(TTransport t);
// Whether the stream's own handshake is over (a plain stream has none):
// false while the first byte is awaited or an encrypted stream still
// negotiates. A connection that closes before is a handshake that failed.
bool IsStreamEstablished(TTransport t);
// Whether the connection's stream answers the peer by itself and has handed
// the owner nothing yet (CTransportStream::AnswersItself); false for null.
bool IsAnsweredByStream(TTransport t);
// Whether the bytes the owner reads are an HTTP request the stream handed
// over (CTransportStream::HandsOverRequest); false for null.
bool IsHandedHttpRequest(TTransport t);

// Binds to the record's port on every interface (its address is ignored) and,
// for TCP, listens with the system's largest backlog (SOMAXCONN). Needs a numeric record of at
// least 12 bytes (else errNet_BadAddress); a port in use raises errNet_AddressInUse.
void Listen(TTransport t, const void* address, uint32_t size);
// Binds a transport_Local endpoint to the path and listens; the socket file
// is made with mode 0600 (owner only). A socket left at the path by a server
// that ended without removing it is replaced; anything else there raises
// (EEXIST), as does a path too long for a socket address (errNet_BadAddress).
// The caller removes the file when it is done with it.
void ListenLocal(TTransport t, const char* path);
// The user id of the process at the other end of a transport_Local
// connection, as the kernel recorded it when it connected (SO_PEERCRED).
// Raises for any other transport.
uint32_t GetPeerUserID(TTransport t);
// For tests and tools: the port actually bound (after Listen on port 0).
uint16_t GetLocalPort(TTransport t);

// Accepts one waiting connection, or returns null. When address and size are
// given, the peer's numeric record is written and *size becomes 12 (0 when the
// peer is not IPv4 or the record is shorter than 12 bytes). Never raises for a
// failing socket.
TTransport Accept(TTransport listener, void* address, uint32_t* size);

// A bound on the connections that every listener together holds open: while
// that many accepted connections are open, Accept closes each further one at
// once (its peer sees the connection end; no event, no transport) and takes
// the next. The owner sets it from the descriptors the process may open,
// less what it keeps for its files. 0, the default, sets no bound.
// Connections of a transport_Local listener are neither counted nor
// refused: their owner keeps them to a few, and they must get through when
// the network's connections fill the bound.
void SetConnectionBound(uint32_t bound);

bool IsConnected(TTransport t);  // false for null
// The peer's IPv4 address in network order, as a 32-bit value in memory order.
uint32_t GetRemoteAddress(TTransport t);
// "%d.%d.%d.%d" of the peer, or of the local address (when bound to every
// interface, the host name's first address in the hosts file; 0.0.0.0 when
// the file does not name the host: no name server is asked).
uint32_t GetRemoteAddressText(TTransport t, char* text, uint32_t capacity);
uint32_t GetLocalAddressText(TTransport t, char* text, uint32_t capacity);

// Queues a copy of the bytes. Write errors are never reported here: a broken
// connection shows up as msg_ConnectionClosed.
void Send(TTransport t, const void* data, uint32_t length, EOutput output = EOutput::Pushed);
// Send buffers: NewBuffer returns the data area of a block of `size` bytes;
// SendBuffer hands it over (no copy; taken even when it then raises for a null
// transport); DisposeBuffer frees one not handed over. SetBufferSize raises
// class 1 code 2 when asked to grow.
uint8_t* NewBuffer(uint32_t size);
uint32_t GetBufferSize(const uint8_t* buffer);
void SetBufferSize(uint8_t* buffer, uint32_t size);  // shrink only
void DisposeBuffer(uint8_t* buffer);
void SendBuffer(TTransport t, uint8_t* buffer, EOutput output = EOutput::Pushed);

// Shared output: bytes many connections send alike (a chat line's data to
// every reader) are held once. NewSharedOutput copies them into a part with
// one reference, the caller's, which ReleaseSharedOutput drops (null:
// nothing); SendShared queues a copy of the connection's own prefix (its
// transaction header) and then the part, by reference, in order with the
// rest of its output. Each connection counts the part in full, as if it
// were copied: in GetUnsentSize, toward its answers and toward the overload
// of all. The part is freed once the last connection's kernel has taken it
// (or the connection has gone) and the caller has let go of it.
TSharedOutput NewSharedOutput(const void* data, uint32_t length);
void ReleaseSharedOutput(TSharedOutput part);
void SendShared(TTransport t, const void* prefix, uint32_t prefixLength, TSharedOutput part,
                EOutput output = EOutput::Pushed);

// Queues `length` bytes of the open file `fd` from `offset`, to be handed to
// the kernel without passing through user space (sendfile) where the stream
// allows it, else read and written through a buffer, in order with the
// buffers around them. The transport takes its own duplicate of the
// descriptor, so the caller may close the file at once. The bytes count in
// GetUnsentSize like a buffer's. A file that ends before them breaks the
// connection (msg_ConnectionClosed). A descriptor that cannot be duplicated
// raises the mapped system error.
void SendFile(TTransport t, int fd, uint64_t offset, uint32_t length);

// Bytes received and not yet taken (in user space: no system call).
uint32_t GetReceiveSize(TTransport t);
// Takes at most capacity bytes; 0 when nothing waits or for null. Bytes that
// arrived before the peer closed stay readable; Disconnect drops them. When
// bytes are left at the end of the turn, msg_DataArrived is posted again
// (unless one waits already).
uint32_t Receive(TTransport t, void* data, uint32_t capacity);
// Takes everything waiting into a new buffer (free it with DisposeBuffer);
// false with a null buffer and length 0 when nothing waits.
bool ReceiveBuffer(TTransport t, uint8_t** buffer, uint32_t* length);

// The connection carries a bulk stream in (an upload): from now on what the
// kernel holds is read straight into its receive buffer, in reads of up to
// kBulkReceiveBytes, and up to that much is held (instead of 256 KiB), so
// that its owner takes it in few large pieces (ReceiveBuffer). The memory
// is the connection's, and bounded by that size. Null: nothing happens.
constexpr uint32_t kBulkReceiveBytes = 1024 * 1024;
void ReceiveInBulk(TTransport t);

// The connection carries a bulk stream out (a file download): while `bulk`
// holds, TCP holds back a piece smaller than a segment while an earlier
// small one is unacknowledged (Nagle's rule) instead of sending each piece
// at once, so that the stream goes in full segments. Back to false, what is
// held goes at once, as for every other connection (small transactions
// are never delayed). Null, a connection that is not TCP or no longer
// connected: nothing happens. System failures raise the mapped system error.
void SendInBulk(TTransport t, bool bulk);

// Background output: while set, output queued on a transport that has
// nothing waiting for this turn's writes waits on the background list
// instead, written oldest first in slices of the loop's time, one or two a
// turn: each as long as the loop's other work since the last flush, within
// `slice` and five times it (at least one transport each; the turns come
// without sleeping until the list is empty). It counts toward the overload
// of all only from its slice on. Any other output queued on a transport of
// that list brings it, with all its queue in order, into this turn's
// writes. A fan-out to thousands of connections then never holds up the
// turn that serves the input arriving meanwhile. Off by default; the slice
// is 2 ms unless set.
void SetBackgroundOutput(bool background);
void SetBackgroundSlice(std::chrono::microseconds slice);

// Sum over the queue of the bytes not yet written, with those the stream
// still holds for the socket; 0 for null.
uint32_t GetUnsentSize(TTransport t);
// True from the moment the output waiting on draining connections passes the
// high-water mark until it falls below the low-water mark. Owners take no
// new work meanwhile; msg_OutputEased tells them to take it up again.
bool IsOverloaded();
// That total, in bytes (tests and benchmarks).
uint64_t GetDrainingBytes();
// True from the moment more than kAnswerHighWaterBytes of answers wait on
// the connection until they fall below kAnswerLowWaterBytes (then one
// msg_ReadyForSend is posted). Owners take no new requests of the peer
// meanwhile. False for null.
bool IsAnswerBacklogged(TTransport t);
// The answer bytes waiting on the connection; 0 for null.
uint64_t GetAnswerBytes(TTransport t);
// Asks for one msg_ReadyForSend when at most one buffer remains queued (at once
// when that already holds).
void NotifyReadyToSend(TTransport t);
bool IsReadyToSend(TTransport t);

// Traffic: the bytes that the connections accepted on a port moved, as their
// owner sees them (before encryption going out, after decryption coming
// in), since the process started. Counting is an addition per read and per
// write: no system call. CountTraffic makes the connections the listener
// accepts from now on count in its port's traffic; a port counted again (a
// new listener on it) keeps its count. Up to kTrafficPorts ports are
// counted; a port beyond them, or never counted, reads 0.
struct STraffic {
    uint64_t sent = 0;
    uint64_t received = 0;
};
constexpr int kTrafficPorts = 8;
void CountTraffic(TTransport listener);
STraffic GetTraffic(uint16_t port);
// The output queued in memory on every connection (file segments left out).
uint64_t GetQueuedMemoryBytes();
// Milliseconds the transport has spent overloaded since it started, the
// running overload included.
uint64_t GetOverloadedMs();

// Abortive close: both directions shut at once, queued output dropped (what
// the kernel takes at once is still written first, as if each Send had
// written immediately), the transport is no longer connected and
// msg_ConnectionClosed is posted. The socket stays open until Dispose.
void Disconnect(TTransport t);
// Graceful close: when output is queued, closes after it has drained;
// otherwise acts as Disconnect.
void StartDisconnect(TTransport t);
bool IsDisconnecting(TTransport t);

// Sends one datagram to a numeric or by-name record. Host names are looked up
// on the loop without blocking it, several at once (up to 16 pending on one
// transport); each datagram goes out when its own answer comes. Raises
// errNet_BadAddress for a record that cannot be used; lookup and send
// failures, and a datagram beyond the pending lookups, are lost silently.
void SendUnit(TTransport t, const void* address, uint32_t size, const void* data, uint32_t length);

// The end of a turn (run by the loop before it waits): writes every transport's
// queued output, announces again bytes that a receive call left unread, and
// runs the handshake steps that wait for their turn.
void FlushAll();

}  // namespace UTransport
