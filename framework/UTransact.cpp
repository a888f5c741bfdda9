// Transaction sessions: the handshake, the reader that cuts the byte stream
// into parts and joins them into requests, and the framing of output.
//
//   handshake := "TRTP" subProtocol:4 version:u16 subVersion:u16      (12 bytes)
//   answer    := "TRTP" error:u32                                      (8 bytes)
//   part      := header data:dataSize
//   header    := flags:u8 isReply:u8 type:u16 id:u32 error:u32 totalSize:u32 dataSize:u32
//
// The reader has two states. Between parts (remaining = 0) it takes a header
// only when all 20 bytes wait. Inside a part it reads whatever waits straight
// into the part buffer, which grows with the bytes that arrive (never to the
// announced size at once). A complete part joins the pending request with its
// id (taken or not), or becomes a new request; parts marked as replies join
// the reply awaited under their id (only a client awaits any) or are dropped.
//
// A pending request is also the handle GetNextRequest hands out: once taken,
// the same record carries the reply being built for it. Pending requests are
// kept by id (so ids are unique among them), and the waiting ones also in one
// of two queues by arrival: complete, or unfinished. The oldest complete
// request is thus the head of its queue, whatever the peer left open.
//
// A client's session also keeps the replies it awaits, by the id of its own
// request (a namespace apart from the ids of the requests it receives).
#include "framework/UTransact.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace {

constexpr uint32_t kHandshakeSize = 12;
constexpr uint32_t kAnswerSize = 8;
constexpr uint32_t kHeaderSize = 20;
// Frames up to this size are copied into the connection's queue; larger ones
// are handed over whole.
constexpr uint32_t kSmallFrame = 2048;
constexpr uint8_t kMagic[4] = {'T', 'R', 'T', 'P'};
constexpr uint16_t kProtocolVersion = 1;

// A part header in native order.
struct SPartHeader {
    uint8_t flags = 0;
    uint8_t isReply = 0;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t error = 0;
    uint32_t totalSize = 0;
    uint32_t dataSize = 0;
};

// Which queue of waiting requests holds a pending request.
enum class EWaiting : uint8_t { none, unfinished, complete };

}  // namespace

struct STransactRequest {
    STransactSession* session = nullptr;

    // The request as received.
    TBuffer data;          // joined from its parts; moved out by GetRequestFields
    uint64_t arrival = 0;  // rank of its first part among the session's requests
    uint32_t id = 0;
    uint32_t error = 0;
    uint32_t totalSize = 0;
    uint32_t doneSize = 0;
    uint32_t charged = 0;  // what it adds to the session's pendingBytes
    uint16_t type = 0;
    bool taken = false;
    bool continued = false;  // a further part was appended
    EWaiting waiting = EWaiting::none;

    // The reply, once taken.
    uint32_t replyError = 0;
    uint32_t replyTotal = 0;  // fixed by the first part sent
    uint32_t replyDone = 0;
    bool answered = false;  // a reply part was sent
};

// A reply awaited by the client side, from its request until TakeReply.
struct SAwaitedReply {
    TBuffer data;  // joined from its parts
    uint32_t error = 0;
    uint32_t totalSize = 0;
    uint32_t doneSize = 0;
    bool arrived = false;  // its first part came

    bool Complete() const { return arrived && doneSize >= totalSize; }
};

// A session's pending requests: each lives from its first part until
// DisposeRequest (or the session's end). Made with the first one and freed
// with the last, so that an idle session holds none of it. Balanced trees
// rather than hash tables: the peer picks the ids, and a tree's depth does
// not depend on them.
struct SPendingRequests {
    using TQueue = std::map<uint64_t, STransactRequest*>;  // by arrival

    std::map<uint32_t, STransactRequest> byId;  // owns them, taken ones too
    std::map<uint32_t, SAwaitedReply> replies;  // the client side's, by request id
    TQueue complete;                            // not taken, every part there
    TQueue unfinished;                          // not taken, parts missing
    uint64_t arrivals = 0;                      // requests made so far

    TQueue* Queue(EWaiting waiting) {
        switch (waiting) {
            case EWaiting::unfinished:
                return &unfinished;
            case EWaiting::complete:
                return &complete;
            case EWaiting::none:
                break;
        }
        return nullptr;
    }
};

// An unfinished request's charge covers its two tree nodes (three links and
// a colour besides each value), with room for the allocator's own overhead.
static_assert(8 * sizeof(void*) + sizeof(SPendingRequests::TQueue::value_type) +
                  sizeof(std::pair<const uint32_t, STransactRequest>) <=
              UTransact::kRequestRecordBytes);

struct STransactSession {
    // Set at creation: exactly one of the two.
    TTransport transport = nullptr;    // owned
    UTransact::CLink* link = nullptr;  // not owned

    TMessageProc notifyProc = nullptr;
    void* notifyContext = nullptr;

    std::unique_ptr<SPendingRequests> pending;  // null while none is pending
    uint32_t pendingBytes = 0;                  // unfinished requests' data and records
    uint32_t lastId = 0;                        // of the last transaction this side originated

    // The part being read.
    SPartHeader header;
    uint32_t remaining = 0;  // data bytes still to come; 0 between parts
    uint32_t received = 0;
    TBuffer part;  // empty between parts

    // The handshake.
    uint8_t subProtocol[4] = {0};
    uint16_t subVersion = 0;
    bool handshakeRead = false;
    bool handshakeDone = false;
    bool broken = false;  // the peer asked for too much: nothing more is read
    bool paused = false;  // the owner takes nothing for now: nothing is read
};

// An idle session must stay small: thousands of them sit in one server.
static_assert(sizeof(STransactSession) <= 160);

namespace {

using Session = STransactSession;
using Request = STransactRequest;

Session* Need(TTransactSession session) {
    if (session == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return session;
}

Request* Need(TTransactRequest request) {
    if (request == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return request;
}

void NeedList(TFieldData list) {
    if (list == nullptr) RaiseError(errClass_General, errGen_BadParam);
}

// ---- The connection underneath: the transport, or a link in tests.

uint32_t Waiting(Session* s) {
    return s->link ? s->link->GetReceiveSize() : UTransport::GetReceiveSize(s->transport);
}

uint32_t Take(Session* s, void* data, uint32_t n) {
    return s->link ? s->link->Receive(data, n) : UTransport::Receive(s->transport, data, n);
}

void Put(Session* s, const uint8_t* data, uint32_t n) {
    if (s->link) {
        s->link->Send(data, n);
    } else {
        UTransport::Send(s->transport, data, n);
    }
}

void ShutDown(Session* s) {
    if (s->link) {
        s->link->Disconnect();
    } else {
        UTransport::Disconnect(s->transport);
    }
}

// Output beyond the limit means the peer does not read: drop the connection.
void LimitUnsent(Session* s) {
    uint32_t unsent = s->link ? s->link->GetUnsentSize() : UTransport::GetUnsentSize(s->transport);
    if (unsent > UTransact::kMaxUnsentBytes) ShutDown(s);
}

void SendAnswer(Session* s, uint32_t code) {
    uint8_t answer[kAnswerSize];
    std::memcpy(answer, kMagic, 4);
    UBytes::PutU32(answer + 4, code);
    Put(s, answer, kAnswerSize);
}

void WriteHeader(uint8_t* out, const SPartHeader& h) {
    out[0] = h.flags;
    out[1] = h.isReply;
    UBytes::PutU16(out + 2, h.type);
    UBytes::PutU32(out + 4, h.id);
    UBytes::PutU32(out + 8, h.error);
    UBytes::PutU32(out + 12, h.totalSize);
    UBytes::PutU32(out + 16, h.dataSize);
}

void WritePart(uint8_t* out, const SPartHeader& h, const TBuffer& data) {
    WriteHeader(out, h);
    if (!data.empty()) std::memcpy(out + kHeaderSize, data.data(), data.size());
}

// Queues one part: a small one is copied behind the output already queued,
// a large one is framed into one buffer of its own and handed over. A reply
// is charged to the peer that asked (UTransport.h: Answers).
void SendPart(Session* s, const SPartHeader& h, const TBuffer& data) {
    uint32_t size = kHeaderSize + h.dataSize;
    EOutput output = h.isReply ? EOutput::Answer : EOutput::Pushed;
    if (s->link) {
        TBuffer out(size);
        WritePart(out.data(), h, data);
        s->link->Send(out.data(), size);
    } else if (size <= kSmallFrame) {
        // Header and data are copied behind what the connection already has
        // queued, where they lie together.
        uint8_t header[kHeaderSize];
        WriteHeader(header, h);
        UTransport::Send(s->transport, header, kHeaderSize, output);
        UTransport::Send(s->transport, data.data(), uint32_t(data.size()), output);
    } else {
        uint8_t* out = UTransport::NewBuffer(size);
        WritePart(out, h, data);
        UTransport::SendBuffer(s->transport, out, output);
    }
    LimitUnsent(s);
}

// Frames and queues a transaction this side originates, under `id` (the
// next after the last one's).
void SendOriginated(Session* s, uint16_t type, uint32_t id, TFieldData list) {
    const TBuffer& data = UFieldData::GetData(list);
    s->lastId = id;
    SPartHeader h;
    h.type = type;
    h.id = id;
    h.totalSize = uint32_t(data.size());
    h.dataSize = h.totalSize;
    SendPart(s, h, data);
}

// ---- Pending requests.

EWaiting WaitingOf(const Request* r) {
    if (r->taken) return EWaiting::none;
    return r->doneSize < r->totalSize ? EWaiting::unfinished : EWaiting::complete;
}

// Brings the request's queue and its charge in line with its state: every
// change to a request's data or state ends here.
void Refile(Session* s, Request* r) {
    EWaiting want = WaitingOf(r);
    if (want != r->waiting) {
        SPendingRequests& p = *s->pending;
        if (auto* from = p.Queue(r->waiting)) from->erase(r->arrival);
        r->waiting = EWaiting::none;
        if (auto* to = p.Queue(want)) to->emplace(r->arrival, r);
        r->waiting = want;
    }
    uint32_t charge = 0;
    if (want == EWaiting::unfinished)
        charge = uint32_t(r->data.size()) + UTransact::kRequestRecordBytes;
    s->pendingBytes = s->pendingBytes - r->charged + charge;
    r->charged = charge;
}

Request* FindRequest(Session* s, uint32_t id) {
    if (!s->pending) return nullptr;
    auto found = s->pending->byId.find(id);
    return found != s->pending->byId.end() ? &found->second : nullptr;
}

// The oldest request of the queue whose type passes the filter (0: any).
Request* Oldest(const SPendingRequests::TQueue& queue, uint16_t typeFilter) {
    for (const auto& [arrival, r] : queue) {
        if (typeFilter == 0 || r->type == typeFilter) return r;
    }
    return nullptr;
}

void ForgetIfEmpty(Session* s) {
    if (s->pending && s->pending->byId.empty() && s->pending->replies.empty()) s->pending.reset();
}

void Forget(Session* s, Request* r) {
    SPendingRequests& p = *s->pending;
    if (auto* queue = p.Queue(r->waiting)) queue->erase(r->arrival);
    s->pendingBytes -= r->charged;
    p.byId.erase(r->id);
    ForgetIfEmpty(s);
}

uint32_t UnfinishedCount(const Session* s) {
    return s->pending ? uint32_t(s->pending->unfinished.size()) : 0;
}

// ---- The reader.

// Marks the session broken and shuts the connection: nothing more is read.
void Break(Session* s) {
    s->broken = true;
    s->part = TBuffer();
    s->remaining = 0;
    ShutDown(s);
}

void AppendRequest(Session* s, TBuffer&& data) {
    const SPartHeader& h = s->header;
    if (!s->pending) s->pending = std::make_unique<SPendingRequests>();
    SPendingRequests& p = *s->pending;
    Request& r = p.byId.try_emplace(h.id).first->second;
    r.session = s;
    r.arrival = p.arrivals++;
    r.id = h.id;
    r.type = h.type;
    r.error = h.error;
    r.totalSize = h.totalSize;
    r.doneSize = uint32_t(data.size());
    r.data = std::move(data);
    Refile(s, &r);
}

// Appends a further part's data to a request's or a reply's; false (and the
// session broken) when the whole would pass kMaxRequestSize.
bool Joined(Session* s, TBuffer& into, TBuffer&& data) {
    if (into.size() + data.size() > UTransact::kMaxRequestSize) {
        Break(s);
        return false;
    }
    if (into.empty()) {
        into = std::move(data);
    } else {
        into.insert(into.end(), data.begin(), data.end());
    }
    return true;
}

// A further part of a request: the last part's header values win.
void JoinPart(Session* s, Request* r, TBuffer&& data) {
    uint32_t added = uint32_t(data.size());
    if (!Joined(s, r->data, std::move(data))) return;
    const SPartHeader& h = s->header;
    r->error = h.error;
    r->type = h.type;
    r->totalSize = h.totalSize;
    r->continued = true;
    r->doneSize += added;
    Refile(s, r);
}

// A reply part: joins the reply awaited under its id, or is dropped.
void JoinReply(Session* s, TBuffer&& data) {
    if (!s->pending) return;
    auto found = s->pending->replies.find(s->header.id);
    if (found == s->pending->replies.end()) return;
    SAwaitedReply& reply = found->second;
    uint32_t added = uint32_t(data.size());
    if (!Joined(s, reply.data, std::move(data))) return;
    reply.arrived = true;
    reply.error = s->header.error;
    reply.totalSize = s->header.totalSize;
    reply.doneSize += added;
}

void FinishPart(Session* s) {
    TBuffer data = std::exchange(s->part, TBuffer());
    if (s->header.isReply != 0) {
        JoinReply(s, std::move(data));
        return;
    }
    Request* r = FindRequest(s, s->header.id);
    if (r != nullptr) {
        JoinPart(s, r, std::move(data));
    } else {
        AppendRequest(s, std::move(data));
    }
    if (s->pendingBytes > UTransact::kMaxPendingBytes ||
        UnfinishedCount(s) > UTransact::kMaxUnfinished)
        Break(s);
}

// False when fewer than 20 bytes wait or the header asks for too much.
bool ReadHeader(Session* s) {
    if (Waiting(s) < kHeaderSize) return false;
    uint8_t b[kHeaderSize];
    if (Take(s, b, kHeaderSize) != kHeaderSize) {  // the stream can no longer be followed
        Break(s);
        return false;
    }
    SPartHeader& h = s->header;
    h.flags = b[0];
    h.isReply = b[1];
    h.type = UBytes::GetU16(b + 2);
    h.id = UBytes::GetU32(b + 4);
    h.error = UBytes::GetU32(b + 8);
    h.totalSize = UBytes::GetU32(b + 12);
    h.dataSize = UBytes::GetU32(b + 16);
    if (h.dataSize > UTransact::kMaxRequestSize || h.totalSize > UTransact::kMaxRequestSize) {
        Break(s);
        return false;
    }
    s->remaining = h.dataSize;  // a part without data is consumed here
    s->received = 0;
    return true;
}

// Reads what waits of the current part; false when nothing more can be read.
bool ReadData(Session* s) {
    uint32_t n = std::min(Waiting(s), s->remaining);
    if (n == 0) return false;
    if (uint64_t(s->pendingBytes) + s->received + n > UTransact::kMaxPendingBytes) {
        Break(s);
        return false;
    }
    size_t need = size_t(s->received) + n;
    if (need > s->part.capacity()) {
        s->part.reserve(
            std::min<size_t>(s->header.dataSize, std::max(need, 2 * s->part.capacity())));
    }
    s->part.resize(need);
    uint32_t got = Take(s, s->part.data() + s->received, n);
    s->part.resize(size_t(s->received) + got);
    if (got == 0) return false;
    s->received += got;
    s->remaining -= got;
    if (s->remaining == 0) FinishPart(s);
    return true;
}

bool ReadStep(Session* s) {
    return s->remaining == 0 ? ReadHeader(s) : ReadData(s);
}

// Takes a handshake or its answer (`n` bytes, beginning with the magic) once
// it has come whole: handshake_Read, or handshake_NotYet or _BadMagic.
int TakeGreeting(Session* s, uint8_t* b, uint32_t n) {
    if (s->broken || Waiting(s) < n) return UTransact::handshake_NotYet;
    if (Take(s, b, n) != n) {
        Break(s);
        return UTransact::handshake_NotYet;
    }
    if (std::memcmp(b, kMagic, 4) != 0) return UTransact::handshake_BadMagic;
    return UTransact::handshake_Read;
}

int ReadHandshake(Session* s) {
    uint8_t b[kHandshakeSize];
    int result = TakeGreeting(s, b, kHandshakeSize);
    if (result != UTransact::handshake_Read) return result;
    if (UBytes::GetU16(b + 8) != kProtocolVersion) {
        SendAnswer(s, 1);
        return UTransact::handshake_BadVersion;
    }
    std::memcpy(s->subProtocol, b + 4, 4);
    s->subVersion = UBytes::GetU16(b + 10);
    s->handshakeRead = true;
    return UTransact::handshake_Read;
}

// ---- Events.

// The transport's notify procedure: reads on arrival, then tells the owner.
void SessionEvent(void* context, void*, uint32_t code, const void* data, uint32_t size) {
    Session* s = static_cast<Session*>(context);
    if (code == msg_DataArrived) UTransact::Poll(s);
    if (s->notifyProc != nullptr) {
        UApplication::PostMessage(code, data, size, 0, s->notifyProc, s->notifyContext, s);
    }
}

// A session around a transport; the transport is disposed when this fails.
Session* Wrap(TTransport t) {
    Session* s = new (std::nothrow) Session;
    if (s == nullptr) {
        UTransport::Dispose(t);
        RaiseError(errClass_Memory, errMem_OutOfMemory);
    }
    s->transport = t;
    UTransport::SetNotifyProc(t, SessionEvent, s);
    return s;
}

}  // namespace

namespace UTransact {

TTransactSession NewListener(int kind) {
    return Wrap(UTransport::New(kind));
}

TTransactSession NewOnLink(CLink* link) {
    if (link == nullptr) RaiseError(errClass_General, errGen_BadParam);
    Session* s = new Session;
    s->link = link;
    return s;
}

void Listen(TTransactSession session, const void* address, uint32_t size) {
    UTransport::Listen(Need(session)->transport, address, size);
}

TTransactSession Accept(TTransactSession listener, void* address, uint32_t* size) {
    TTransport t = UTransport::Accept(Need(listener)->transport, address, size);
    return t != nullptr ? Wrap(t) : nullptr;
}

void SetNotify(TTransactSession session, TMessageProc proc, void* context) {
    Session* s = Need(session);
    s->notifyProc = proc;
    s->notifyContext = context;
}

void Dispose(TTransactSession session) {
    if (session == nullptr) return;
    Session* s = session;
    if (s->notifyProc != nullptr) UApplication::CancelMessages(s->notifyProc, s->notifyContext, s);
    UTransport::Dispose(s->transport);
    delete s;
}

void Disconnect(TTransactSession session) {
    if (session == nullptr) return;
    ShutDown(session);
    session->handshakeDone = false;
}

void CloseGracefully(TTransactSession session) {
    Session* s = Need(session);
    if (s->link) {
        s->link->Disconnect();
    } else {
        UTransport::StartDisconnect(s->transport);
    }
}

bool IsConnected(TTransactSession session) {
    Session* s = Need(session);
    return s->link ? s->link->IsConnected() : UTransport::IsConnected(s->transport);
}

bool IsClosing(TTransactSession session) {
    Session* s = Need(session);
    return s->link ? false : UTransport::IsDisconnecting(s->transport);
}

bool IsHandshakeDone(TTransactSession session) {
    return Need(session)->handshakeDone;
}
bool IsBroken(TTransactSession session) {
    return Need(session)->broken;
}
TTransport ReleaseTransport(TTransactSession session) {
    Session* s = Need(session);
    TTransport t = std::exchange(s->transport, nullptr);
    if (t == nullptr) return nullptr;
    UApplication::CancelMessages(SessionEvent, s, t);
    UTransport::SetNotifyProc(t, nullptr, nullptr);
    return t;
}

TTransport GetTransport(TTransactSession session) {
    return Need(session)->transport;
}

int ReceiveHandshake(TTransactSession session, uint8_t subProtocol[4], uint16_t* subVersion) {
    Session* s = Need(session);
    if (!s->handshakeRead && !s->handshakeDone) {
        int result = ReadHandshake(s);
        if (result != handshake_Read) return result;
    }
    if (subProtocol != nullptr) std::memcpy(subProtocol, s->subProtocol, 4);
    if (subVersion != nullptr) *subVersion = s->subVersion;
    return handshake_Read;
}

void AcceptHandshake(TTransactSession session) {
    Session* s = Need(session);
    if (s->handshakeDone) return;
    SendAnswer(s, 0);
    s->handshakeDone = true;
}

void RejectHandshake(TTransactSession session, uint32_t code) {
    Session* s = Need(session);
    if (s->handshakeDone) RaiseError(errClass_General, errGen_BadParam);
    SendAnswer(s, code != 0 ? code : 1);
}

void Poll(TTransactSession session) {
    Session* s = Need(session);
    if (!s->handshakeDone || s->broken || s->paused) return;
    try {
        while (!s->broken && ReadStep(s)) {
        }
    } catch (const std::bad_alloc&) {
        Break(s);
    }
}

void PauseReading(TTransactSession session, bool paused) {
    Need(session)->paused = paused;
}

TTransactRequest GetNextRequest(TTransactSession session, uint16_t typeFilter, bool completeOnly) {
    Session* s = Need(session);
    Poll(s);
    if (!s->pending) return nullptr;
    Request* r = Oldest(s->pending->complete, typeFilter);
    if (!completeOnly) {
        Request* unfinished = Oldest(s->pending->unfinished, typeFilter);
        if (unfinished != nullptr && (r == nullptr || unfinished->arrival < r->arrival))
            r = unfinished;
    }
    if (r == nullptr) return nullptr;
    r->taken = true;
    Refile(s, r);
    return r;
}

uint16_t GetRequestType(TTransactRequest request) {
    return Need(request)->type;
}
uint32_t GetRequestID(TTransactRequest request) {
    return Need(request)->id;
}
TTransactSession GetRequestSession(TTransactRequest request) {
    return Need(request)->session;
}

void GetRequestFields(TTransactRequest request, TFieldData list) {
    Request* r = Need(request);
    NeedList(list);
    Poll(r->session);
    if (r->data.empty()) {
        UFieldData::Clear(list);
    } else {
        UFieldData::SetData(list, std::exchange(r->data, TBuffer()));
    }
}

void SetReplyError(TTransactRequest request, uint32_t code) {
    Need(request)->replyError = code;
}

void SendReply(TTransactRequest request, TFieldData list) {
    Request* r = Need(request);
    NeedList(list);
    const TBuffer& data = UFieldData::GetData(list);
    uint32_t n = uint32_t(data.size());
    if (r->replyTotal == 0) r->replyTotal = n;
    SPartHeader h;
    h.isReply = 1;
    h.id = r->id;
    h.error = r->replyError;
    h.totalSize = r->replyTotal;
    h.dataSize = n;
    SendPart(r->session, h, data);
    r->replyDone += n;
    r->answered = true;
}

bool IsAnswered(TTransactRequest request) {
    return Need(request)->answered;
}

void DisposeRequest(TTransactRequest request) {
    if (request == nullptr) return;
    Forget(request->session, request);
}

void SendTransaction(TTransactSession session, uint16_t type, TFieldData list) {
    Session* s = Need(session);
    NeedList(list);
    SendOriginated(s, type, NextID(s->lastId), list);
}

void SendHandshake(TTransactSession session, const uint8_t subProtocol[4], uint16_t subVersion) {
    Session* s = Need(session);
    uint8_t b[kHandshakeSize];
    std::memcpy(b, kMagic, 4);
    std::memcpy(b + 4, subProtocol, 4);
    UBytes::PutU16(b + 8, kProtocolVersion);
    UBytes::PutU16(b + 10, subVersion);
    Put(s, b, kHandshakeSize);
}

int ReceiveHandshakeAnswer(TTransactSession session, uint32_t* code) {
    Session* s = Need(session);
    uint8_t b[kAnswerSize];
    int result = TakeGreeting(s, b, kAnswerSize);
    if (result != handshake_Read) return result;
    uint32_t answer = UBytes::GetU32(b + 4);
    if (code != nullptr) *code = answer;
    if (answer == 0) s->handshakeDone = true;
    return handshake_Read;
}

uint32_t SendRequest(TTransactSession session, uint16_t type, TFieldData list) {
    Session* s = Need(session);
    NeedList(list);
    uint32_t id = NextID(s->lastId);
    if (!s->pending) s->pending = std::make_unique<SPendingRequests>();
    s->pending->replies[id] = SAwaitedReply();
    SendOriginated(s, type, id, list);
    return id;
}

bool TakeReply(TTransactSession session, uint32_t id, TFieldData list, uint32_t* error) {
    Session* s = Need(session);
    NeedList(list);
    Poll(s);
    SAwaitedReply* reply = nullptr;
    if (s->pending) {
        auto found = s->pending->replies.find(id);
        if (found != s->pending->replies.end()) reply = &found->second;
    }
    if (reply == nullptr) RaiseError(errClass_General, errGen_BadParam);
    if (!reply->Complete()) return false;
    if (error != nullptr) *error = reply->error;
    if (reply->data.empty()) {
        UFieldData::Clear(list);
    } else {
        UFieldData::SetData(list, std::move(reply->data));
    }
    s->pending->replies.erase(id);
    ForgetIfEmpty(s);
    return true;
}

void ForgetReply(TTransactSession session, uint32_t id) {
    Session* s = Need(session);
    if (!s->pending) return;
    s->pending->replies.erase(id);
    ForgetIfEmpty(s);
}

uint32_t GetHeldBytes(TTransactSession session) {
    Session* s = Need(session);
    size_t held = s->part.capacity();
    if (s->pending) {
        for (const auto& [id, r] : s->pending->byId) held += r.data.capacity();
        for (const auto& [id, r] : s->pending->replies) held += r.data.capacity();
    }
    return uint32_t(held);
}

}  // namespace UTransact
