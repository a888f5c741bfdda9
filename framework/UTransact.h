// Transaction sessions: one main-port connection at the transaction level.
//
// Handshake (client to server, 12 bytes): "TRTP" subProtocol:4 version:u16(=1)
// subVersion:u16. Answer (8 bytes): "TRTP" error:u32 (0 accepted).
//
// Every transaction part (both directions, big-endian):
//   part   := header data:dataSize
//   header := flags:u8 isReply:u8 type:u16 id:u32 error:u32 totalSize:u32 dataSize:u32
// A transaction's data (its parts joined by id) is a field list (UFieldData.h).
//
// The session reads the handshake, cuts the byte stream into parts, joins
// parts by id into waiting requests, hands out complete requests oldest first,
// and frames replies and server transactions (small ones copied behind the
// output already queued, large ones in one buffer each).
//
// A request is unfinished while it is not taken and its parts have not yet
// reached its total size. A peer cannot make the session allocate what it
// merely announces: part buffers grow as bytes arrive, and a part or request
// above kMaxRequestSize, more than kMaxUnfinished unfinished requests, or
// unfinished requests above kMaxPendingBytes in all (each charged
// kRequestRecordBytes besides its data) break the session (its connection is
// shut down, as when memory runs out). A session with more than
// kMaxUnsentBytes of output waiting is shut down too.
//
// Nothing a peer sends is searched by a walk: pending requests are found by
// id in a balanced tree, and complete ones wait in a queue of their own, so
// neither a part nor GetNextRequest steps over the requests the peer left open.
#pragma once

#include <cstdint>

#include "framework/UFieldData.h"
#include "framework/UTransport.h"

using TTransactSession = struct STransactSession*;
using TTransactRequest = struct STransactRequest*;

namespace UTransact {

constexpr uint32_t kMaxRequestSize = 1u << 20;   // one part, or one request's total
constexpr uint32_t kMaxPendingBytes = 4u << 20;  // all unfinished requests of a session
constexpr uint32_t kMaxUnfinished = 256;         // unfinished requests of a session
// What one unfinished request costs besides its data (its record and its
// index entries): charged against kMaxPendingBytes.
constexpr uint32_t kRequestRecordBytes = 256;
constexpr uint32_t kMaxUnsentBytes = 16u << 20;  // output waiting on one connection

// Handshake results.
constexpr int handshake_NotYet = 0;
constexpr int handshake_Read = 1;
constexpr int handshake_BadMagic = 2;
constexpr int handshake_BadVersion = 3;

// Every operation raises class 1 code 2 when given no session (or request),
// except Dispose, Disconnect and DisposeRequest, which accept null silently.
TTransactSession NewListener(int kind = transport_TCP);
void Listen(TTransactSession session, const void* address, uint32_t size);
// A new session for a waiting connection, or null.
TTransactSession Accept(TTransactSession listener, void* address, uint32_t* size);
// Forwarded transport events go to this procedure and context, the session as object.
void SetNotify(TTransactSession session, TMessageProc proc, void* context);
void Dispose(TTransactSession session);
void Disconnect(TTransactSession session);       // abortive; nothing more is read
void CloseGracefully(TTransactSession session);  // closes after queued output drains

// Takes the connection out of the session, for another part of the owner to
// serve (a transfer that came to the main port); the session then holds
// none, reads nothing and is disposed of without closing it. Null for a
// session over a link.
TTransport ReleaseTransport(TTransactSession session);

bool IsConnected(TTransactSession session);
bool IsClosing(TTransactSession session);
bool IsHandshakeDone(TTransactSession session);
bool IsBroken(TTransactSession session);
TTransport GetTransport(TTransactSession session);

// 0 not yet (fewer than 12 bytes), 1 read (code and sub-version handed out),
// 2 bad magic (no answer sent), 3 bad version (rejection with code 1 sent).
int ReceiveHandshake(TTransactSession session, uint8_t subProtocol[4], uint16_t* subVersion);
void AcceptHandshake(TTransactSession session);
// Sends the answer with the code (0 becomes 1); raises class 1 code 2 when the
// handshake is already done.
void RejectHandshake(TTransactSession session, uint32_t code);

// Reads the transaction bytes the transport holds (nothing while paused).
void Poll(TTransactSession session);
// While paused, the session reads nothing, also on arrival: the bytes stay
// with the transport, which stops reading at its receive cap, so the peer is
// slowed by TCP and the session holds no more than before. For an owner that
// answers a taken request later and takes nothing meanwhile. Requests read
// before the pause stay waiting; reading goes on at the next Poll after.
void PauseReading(TTransactSession session, bool paused);
// Takes the oldest waiting request (by the arrival of its first part) matching
// the type filter (0: any) and, when asked, only a complete one; null when
// none. With a filter, waiting requests of other types are stepped over.
TTransactRequest GetNextRequest(TTransactSession session, uint16_t typeFilter, bool completeOnly);
uint16_t GetRequestType(TTransactRequest request);
uint32_t GetRequestID(TTransactRequest request);
TTransactSession GetRequestSession(TTransactRequest request);
// Polls, then moves the request's data into the list (no copy), or empties it.
void GetRequestFields(TTransactRequest request, TFieldData list);
void SetReplyError(TTransactRequest request, uint32_t code);
// Frames and queues the reply; the list keeps its data. Replies are
// charged to the peer's own connection, outside the overload of all
// (UTransport::IsAnswerBacklogged).
void SendReply(TTransactRequest request, TFieldData list);
// True once a reply part has been sent for the request (also an empty one).
bool IsAnswered(TTransactRequest request);
void DisposeRequest(TTransactRequest request);
// Frames and queues a new transaction with a fresh id (NextID of the last one:
// 1, 2, ... and 1 again after 4294967295), error 0, total size = data size.
void SendTransaction(TTransactSession session, uint16_t type, TFieldData list);
constexpr uint32_t NextID(uint32_t last) {
    return last == 0xFFFFFFFFu ? 1 : last + 1;
}

// Bytes of buffer memory the session holds for incoming data (the part being
// read and the data of its pending requests and awaited replies); 0 for an
// idle session. Walks them: for tests and benchmarks.
uint32_t GetHeldBytes(TTransactSession session);

// ---- The side of a program that connects to a server (the client).
//
// The client sends the handshake and reads the 8-byte answer; an answer with
// code 0 opens the session. Its requests await their replies: a reply part
// joins the awaited request with its id (replies to ids nobody awaits are
// dropped, as on the server's side), and transactions the server originates
// arrive as waiting requests, taken with GetNextRequest as usual.
void SendHandshake(TTransactSession session, const uint8_t subProtocol[4], uint16_t subVersion);
// handshake_NotYet while fewer than 8 bytes wait; handshake_Read with the
// answer's code (0: accepted, the session is open); handshake_BadMagic when
// the answer does not begin with "TRTP".
int ReceiveHandshakeAnswer(TTransactSession session, uint32_t* code);
// Frames and queues a request with a fresh id, as SendTransaction does, and
// awaits its reply; returns the id.
uint32_t SendRequest(TTransactSession session, uint16_t type, TFieldData list);
// Polls; when the whole reply to the request has come, moves its data into
// the list, gives its error code, forgets the request and returns true.
// False while the reply is awaited. An id that is not awaited raises class 1
// code 2.
bool TakeReply(TTransactSession session, uint32_t id, TFieldData list, uint32_t* error);
// Stops awaiting the reply (a reply that comes later is dropped).
void ForgetReply(TTransactSession session, uint32_t id);

// A byte link that stands in for the transport, so that a session's reading
// and framing can be driven from memory (tests, benchmarks). Each answer and
// each part is handed to Send in one call. The session does not own the link;
// CloseGracefully on a link session acts as Disconnect, IsClosing is false.
class CLink {
public:
    virtual ~CLink() = default;
    virtual uint32_t GetReceiveSize() = 0;
    virtual uint32_t Receive(void* data, uint32_t capacity) = 0;
    virtual void Send(const uint8_t* data, uint32_t length) = 0;
    virtual uint32_t GetUnsentSize() = 0;
    virtual void Disconnect() = 0;
    virtual bool IsConnected() = 0;
};
// A session over a link, in the state of a newly accepted one (no transport).
TTransactSession NewOnLink(CLink* link);

}  // namespace UTransact
