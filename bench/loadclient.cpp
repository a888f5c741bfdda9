// The fleet's loop: level-triggered epoll over every connection, input always
// watched, output only while a connect is pending or bytes wait to go. Each
// phase keeps its own count of exchanges in flight and refills them after
// every batch of events, so that the window or depth it was given holds.
#include "bench/loadclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "framework/UBytes.h"

namespace {

// The server's answer to the handshake is four bytes "TRTP" and a 32-bit error code, where 0 means
// accepted.
constexpr uint32_t kAnswerSize = 8;
// Header layout as this code uses it: byte 1 is nonzero in a reply, the type is at 2, the id at 4,
// the error at 8, the total size at 12 and the size of the data that follows at 16.
constexpr uint32_t kHeaderSize = 20;
// Size of the one receive buffer that all connections share. A recv that fills it completely is
// followed by another, a shorter one ends the reading.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kMaxEvents = 256;
constexpr uint8_t kHandshake[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};

constexpr uint16_t kTranLogin = 107;
constexpr uint16_t kFieldUserName = 102;
constexpr uint16_t kFieldUserIconID = 104;
constexpr uint16_t kFieldUserLogin = 105;
constexpr uint16_t kFieldUserPassword = 106;
constexpr uint16_t kFieldClientVersion = 160;

// Reports a failed system call on the load side by exception, which ends the running phase.
// Failures of a single connection are counted as lost or closed instead.
[[noreturn]] void HostFault(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Appends one field to a field list under construction (count first).
void AddField(std::vector<uint8_t>& list, uint16_t id, const void* bytes, size_t size) {
    // An empty value leaves no trace in the list, so a log-in with an empty password carries no
    // password field at all.
    if (size == 0) return;
    if (list.empty()) list.assign(2, 0);
    // The first two bytes hold the number of fields and grow with each append. A list with one
    // 2-byte field is 2 + 4 + 2 = 8 bytes long; a value's size must fit the 16-bit length.
    UBytes::PutU16(list.data(), uint16_t(UBytes::GetU16(list.data()) + 1));
    size_t at = list.size();
    list.resize(at + 4 + size);
    UBytes::PutU16(list.data() + at, id);
    UBytes::PutU16(list.data() + at + 2, uint16_t(size));
    std::memcpy(list.data() + at + 4, bytes, size);
}

void AddInteger(std::vector<uint8_t>& list, uint16_t id, uint16_t value) {
    uint8_t bytes[2];
    UBytes::PutU16(bytes, value);
    AddField(list, id, bytes, 2);
}

double Micros(CLoadFleet::Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

// One client connection. It goes from Connecting to AwaitingAnswer when TCP is up and the
// handshake is written, then to Open on error code 0; a refusal or failure leads to Closed. Closed
// entries stay in connections_, so indexes keep their meaning until CloseAll.
struct CLoadFleet::SConnection {
    enum class EState { Connecting, AwaitingAnswer, Open, Closed };
    struct SAwaiting {
        uint32_t id;
        uint16_t type;
        Clock::time_point sent;
    };

    int fd = -1;
    uint32_t index = 0;
    EState state = EState::Connecting;
    bool loggedIn = false;
    uint32_t watched = 0;  // the epoll events asked for
    Clock::time_point connectStart;
    std::vector<uint8_t> in;   // bytes received and not yet parsed
    std::vector<uint8_t> out;  // bytes the kernel has not taken yet
    // Bytes of `out` before this offset are already sent. Flush moves the offset instead of
    // erasing, and empties the buffer once everything has gone.
    size_t outStart = 0;
    uint32_t lastId = 0;
    std::deque<SAwaiting> awaiting;  // requests sent and not yet answered, oldest first
    uint16_t exchangeType = 0;
    uint32_t toSend = 0;  // requests of the current exchange still to send
};

// The bookkeeping of one running phase, living on the stack of Connect, LogIn or Exchange. Each
// wanted exchange ends up in report.completed or in lost. inFlight serves Connect and LogIn only;
// Exchange paces itself per connection through toSend.
struct CLoadFleet::SPhase {
    enum class EKind { None, Connect, LogIn, Exchange };
    EKind kind = EKind::None;
    SLoadReport report;
    uint32_t lost = 0;  // exchanges that can no longer be answered
    uint32_t inFlight = 0;
    uint32_t window = 0;
    bool started = false;
    Clock::time_point start;
    Clock::time_point lastAnswer;
    // Connect: sources still to start.
    uint32_t toStart = 0;
    uint32_t nextSource = 0;
    // LogIn and Exchange: the range of connections, and the next to start.
    uint32_t next = 0;
    uint32_t end = 0;
    const SLoadLogin* login = nullptr;
    uint16_t type = 0;
    uint32_t perConnection = 0;

    // Lost exchanges count towards the end, or a closed connection would hold the phase until its
    // time-out. With 800 wanted and 60 lost, the phase ends at 740 completed. A phase that wants
    // nothing is done at once.
    bool Done() const { return report.completed + lost >= report.wanted && toStart == 0; }
    // The clock starts with the first exchange actually begun. Setting lastAnswer too makes the
    // duration 0 when no answer ever comes.
    void MarkStart() {
        if (started) return;
        started = true;
        start = Clock::now();
        lastAnswer = start;
    }
};

CLoadFleet::CLoadFleet(uint16_t port) : port_(port), chunk_(kReadChunk) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) HostFault("epoll_create1");
}

CLoadFleet::~CLoadFleet() {
    CloseAll();
    close(epollFd_);
}

// Spreads clients over loopback addresses, 254 to each value of x, leaving out y = 0 and y = 255.
// Index 0 gives x = 1, y = 1; index 253 gives x = 1, y = 254; index 254 gives x = 2, y = 1. The
// last usable index is 64769.
uint32_t CLoadFleet::SourceAddress(uint32_t index) {
    uint32_t x = 1 + index / 254;
    uint32_t y = 1 + index % 254;
    if (x > 255) throw std::runtime_error("CLoadFleet: no loopback source address left");
    return htonl((127u << 24) | (x << 8) | y);
}

uint32_t CLoadFleet::OpenCount() const {
    uint32_t n = 0;
    for (const auto& c : connections_)
        if (c->state == SConnection::EState::Open) ++n;
    return n;
}

// ------------------------------------------------------------------ phases

SLoadReport CLoadFleet::Connect(uint32_t count, uint32_t first, uint32_t window, Duration timeout) {
    SPhase phase;
    phase.kind = SPhase::EKind::Connect;
    phase.report.wanted = count;
    phase.toStart = count;
    phase.nextSource = first;
    // A window of 0 would let Refill start nothing and leave the phase waiting for its time-out.
    phase.window = std::max<uint32_t>(window, 1);
    Run(phase, Clock::now() + timeout);
    return Finish(phase);
}

SLoadReport CLoadFleet::LogIn(uint32_t first, uint32_t count, const SLoadLogin& how,
                              uint32_t window, Duration timeout) {
    SPhase phase;
    phase.kind = SPhase::EKind::LogIn;
    // The range is cut to the connections that exist, and only the open ones among them are
    // expected to answer.
    phase.next = std::min(first, Size());
    phase.end = std::min(first + count, Size());
    for (uint32_t i = phase.next; i < phase.end; ++i)
        if (connections_[i]->state == SConnection::EState::Open) ++phase.report.wanted;
    // Only the address is kept, which is enough because Run returns before the caller's object can
    // go away.
    phase.login = &how;
    phase.window = std::max<uint32_t>(window, 1);
    Run(phase, Clock::now() + timeout);
    return Finish(phase);
}

SLoadReport CLoadFleet::Exchange(uint32_t first, uint32_t count, uint16_t type,
                                 uint32_t perConnection, uint32_t depth, Duration timeout) {
    SPhase phase;
    phase.kind = SPhase::EKind::Exchange;
    phase.next = std::min(first, Size());
    phase.end = std::min(first + count, Size());
    phase.type = type;
    phase.perConnection = perConnection;
    phase.window = std::max<uint32_t>(depth, 1);
    for (uint32_t i = phase.next; i < phase.end; ++i)
        if (connections_[i]->state == SConnection::EState::Open)
            phase.report.wanted += perConnection;
    Run(phase, Clock::now() + timeout);
    return Finish(phase);
}

SLoadReport CLoadFleet::Finish(SPhase& phase) {
    // The time runs to the last answer, not to the return of Run, so idle waiting before a
    // time-out does not lower the rate.
    if (phase.started) phase.report.seconds = Micros(phase.lastAnswer - phase.start) / 1e6;
    // What is still in flight belongs to no phase any more.
    for (auto& c : connections_) c->toSend = 0;
    return std::move(phase.report);
}

// Starts what the phase's window allows.
void CLoadFleet::Refill(SPhase& phase) {
    switch (phase.kind) {
        case SPhase::EKind::Connect:
            while (phase.toStart > 0 && phase.inFlight < phase.window) {
                phase.MarkStart();
                --phase.toStart;
                // A connect that fails at once is lost without having entered the window, so the
                // loop goes straight on to the next source.
                if (StartConnect(phase.nextSource++)) {
                    ++phase.inFlight;
                } else {
                    ++phase.lost;
                }
            }
            break;
        case SPhase::EKind::LogIn:
            while (phase.next < phase.end && phase.inFlight < phase.window) {
                SConnection& c = *connections_[phase.next++];
                if (c.state != SConnection::EState::Open) {
                    if (c.state == SConnection::EState::Closed) ++phase.lost;  // closed meanwhile
                    continue;
                }
                phase.MarkStart();
                ++phase.inFlight;
                const SLoadLogin& how = *phase.login;
                std::vector<uint8_t> fields;
                std::string login = how.login;
                // The login name travels with every bit of each byte inverted: 'l', 0x6C, is sent
                // as 0x93. The loop works on a copy because `how` is used again for the next
                // connection.
                for (char& ch : login) ch = char(~static_cast<unsigned char>(ch));
                AddField(fields, kFieldUserLogin, login.data(), login.size());
                AddField(fields, kFieldUserPassword, how.password.data(), how.password.size());
                AddInteger(fields, kFieldClientVersion, how.clientVersion);
                // The index is the connection's place in the fleet, so prefix "lister" on
                // connection 3 gives "lister3". With an empty prefix no name is sent.
                std::string nickname = how.nicknamePrefix + std::to_string(c.index);
                if (!how.nicknamePrefix.empty())
                    AddField(fields, kFieldUserName, nickname.data(), nickname.size());
                AddInteger(fields, kFieldUserIconID, how.icon);
                SendRequest(c, kTranLogin, fields);
            }
            break;
        case SPhase::EKind::Exchange:
            // Every connection starts at once with its depth; replies send the rest.
            for (; phase.next < phase.end; ++phase.next) {
                SConnection& c = *connections_[phase.next];
                if (c.state != SConnection::EState::Open) {
                    if (c.state == SConnection::EState::Closed) phase.lost += phase.perConnection;
                    continue;
                }
                phase.MarkStart();
                c.exchangeType = phase.type;
                c.toSend = phase.perConnection;
                // With 100 requests and depth 1, one goes out here and OnReply sends the other 99,
                // one per reply. toSend never includes what is already in `awaiting`, so the two
                // add up to what the connection still owes.
                for (uint32_t k = 0; k < phase.window && c.toSend > 0; ++k) {
                    --c.toSend;
                    SendRequest(c, phase.type, {});
                }
            }
            break;
        case SPhase::EKind::None:
            break;
    }
}

// Drives the phase until every wanted exchange is answered or lost, or the deadline passes. A
// time-out is not an error here: the report then simply shows fewer completed than wanted.
void CLoadFleet::Run(SPhase& phase, Clock::time_point deadline) {
    epoll_event events[kMaxEvents];
    Refill(phase);
    while (!phase.Done()) {
        auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // No wait exceeds 10 ms or the time left. An interrupted wait returns -1, the event loop
        // is skipped and the deadline is checked again.
        int n = epoll_wait(epollFd_, events, kMaxEvents, int(std::min<long>(left, 10)));
        if (n < 0 && errno != EINTR) HostFault("epoll_wait");
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) continue;  // an outside descriptor
            OnEvent(*static_cast<SConnection*>(events[i].data.ptr), events[i].events, &phase);
        }
        Refill(phase);
    }
}

// Keeps the connections served between phases while waiting for an outside descriptor. With no
// phase, replies are still matched and taken off `awaiting` but enter no report. Returns false on
// time-out; the descriptor itself is not read.
bool CLoadFleet::ServeUntilReadable(int fd, Duration timeout) {
    epoll_event watch{};
    watch.events = EPOLLIN;
    // The null pointer tells this descriptor from the connections, whose events carry their
    // SConnection.
    watch.data.ptr = nullptr;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &watch) < 0) HostFault("epoll_ctl");
    bool readable = false;
    epoll_event events[kMaxEvents];
    auto deadline = Clock::now() + timeout;
    while (!readable && Clock::now() < deadline) {
        int n = epoll_wait(epollFd_, events, kMaxEvents, 100);
        if (n < 0 && errno != EINTR) HostFault("epoll_wait");
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                readable = true;
                continue;
            }
            OnEvent(*static_cast<SConnection*>(events[i].data.ptr), events[i].events, nullptr);
        }
    }
    // Left in the set, a readable descriptor would wake every later wait at once, since epoll is
    // level-triggered.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    return readable;
}

// Takes in what the server still sends after a phase, until nothing has happened for `quiet` or
// the time-out is reached. The listing benchmark calls it before reading its byte and CPU
// baselines, so the aftermath of the log-ins stays out of the figures.
void CLoadFleet::Drain(Duration quiet, Duration timeout) {
    epoll_event events[kMaxEvents];
    auto deadline = Clock::now() + timeout;
    auto lastArrival = Clock::now();
    while (Clock::now() < deadline && Clock::now() - lastArrival < quiet) {
        int n = epoll_wait(epollFd_, events, kMaxEvents, 10);
        if (n < 0 && errno != EINTR) HostFault("epoll_wait");
        // Any event restarts the quiet period, room for output included, not only received data.
        if (n > 0) lastArrival = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) continue;
            OnEvent(*static_cast<SConnection*>(events[i].data.ptr), events[i].events, nullptr);
        }
    }
}

// Closes from this side, so closedByServer_ does not grow. Afterwards the fleet is empty and
// indexes begin at 0 again.
void CLoadFleet::CloseAll() {
    for (auto& c : connections_)
        if (c->state != SConnection::EState::Closed) Close(*c, false);
    connections_.clear();
}

// --------------------------------------------------------------- connections

bool CLoadFleet::StartConnecting(uint32_t source, uint16_t port, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (*fd < 0) HostFault("socket");
    int on = 1;
    setsockopt(*fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    local.sin_addr.s_addr = source;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(*fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           (connect(*fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 ||
            errno == EINPROGRESS);
}

bool CLoadFleet::StartConnect(uint32_t source) {
    auto owned = std::make_unique<SConnection>();
    SConnection& c = *owned;
    c.index = uint32_t(connections_.size());
    connections_.push_back(std::move(owned));
    c.connectStart = Clock::now();
    if (!StartConnecting(SourceAddress(source), port_, &c.fd)) {
        // Counted as a connection that never got its answer.
        close(c.fd);
        c.fd = -1;
        c.state = SConnection::EState::Closed;
        return false;
    }
    epoll_event watch{};
    watch.events = c.watched = EPOLLIN | EPOLLOUT;
    watch.data.ptr = &c;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &watch) < 0) HostFault("epoll_ctl");
    return true;
}

void CLoadFleet::OnEvent(SConnection& c, uint32_t events, SPhase* phase) {
    if (c.state == SConnection::EState::Closed) return;
    if (c.state == SConnection::EState::Connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int error = 0;
        socklen_t size = sizeof error;
        // Writability alone does not mean success; SO_ERROR holds the result of the connect.
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            c.state = SConnection::EState::AwaitingAnswer;  // owed its answer, like a close
            // Abandon has to come before Close, which clears the state, `awaiting` and toSend that
            // it counts from.
            if (phase) Abandon(c, *phase);
            Close(c, true);
            return;
        }
        FinishConnect(c);
        return;
    }
    // Errors and hang-ups also go through recv, so data that arrived before the end is parsed and
    // there is a single path for lost connections.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadAll(c, phase);
    if (c.state != SConnection::EState::Closed && (events & EPOLLOUT)) Flush(c);
}

void CLoadFleet::FinishConnect(SConnection& c) {
    c.state = SConnection::EState::AwaitingAnswer;
    Write(c, kHandshake, sizeof kHandshake);
    // Needed even when the handshake went out whole, as Write then returns without rearming.
    // Output still watched on an idle socket would wake every wait.
    Rearm(c);
}

void CLoadFleet::ReadAll(SConnection& c, SPhase* phase) {
    for (;;) {
        ssize_t n = recv(c.fd, chunk_.data(), chunk_.size(), 0);
        if (n > 0) {
            bytesReceived_ += uint64_t(n);
            c.in.insert(c.in.end(), chunk_.data(), chunk_.data() + n);
            if (size_t(n) < chunk_.size()) break;  // level-triggered: the rest comes next time
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Parse(c, phase);  // what came before the close still counts
        // Parsing may have met a refusal, which OnAnswer has already counted and closed. Going on
        // would count the connection twice.
        if (c.state == SConnection::EState::Closed) return;
        // The server closed or reset the connection: what it owed is lost.
        if (phase) Abandon(c, *phase);
        Close(c, true);
        return;
    }
    Parse(c, phase);
}

// Takes every complete message off the front of c.in and keeps a partial one for the next call.
// Transactions that are not replies are counted and skipped.
void CLoadFleet::Parse(SConnection& c, SPhase* phase) {
    const uint8_t* p = c.in.data();
    size_t size = c.in.size();
    size_t at = 0;
    if (c.state == SConnection::EState::AwaitingAnswer) {
        if (size < kAnswerSize) return;
        // An answer that does not begin with "TRTP" is treated as a refusal with error 0xFFFFFFFF.
        uint32_t error = std::memcmp(p, "TRTP", 4) == 0 ? UBytes::GetU32(p + 4) : 0xFFFFFFFFu;
        at = kAnswerSize;
        OnAnswer(c, error, phase);
    }
    while (c.state == SConnection::EState::Open && size - at >= kHeaderSize) {
        uint32_t dataSize = UBytes::GetU32(p + at + 16);
        // The loop condition guarantees a full header, so the subtraction cannot wrap. With 60
        // bytes left and a data size of 100, only 40 have come: the header stays and is read again
        // when more arrives.
        if (size - at - kHeaderSize < dataSize) break;
        ++transactionsReceived_;
        if (p[at + 1] != 0)
            OnReply(c, UBytes::GetU32(p + at + 4), UBytes::GetU32(p + at + 8), phase);
        at += kHeaderSize + dataSize;
        p = c.in.data();  // a reply may have sent, never received: the buffer stays
    }
    if (at == size)
        c.in.clear();
    else if (at > 0)
        c.in.erase(c.in.begin(), c.in.begin() + long(at));
}

// Moves what a dying connection still owes the phase to `lost`, so that Done can be reached. Call
// it before Close.
void CLoadFleet::Abandon(SConnection& c, SPhase& phase) {
    uint32_t owed = uint32_t(c.awaiting.size());
    switch (phase.kind) {
        case SPhase::EKind::Connect:
            // A connection that is already open has completed its part of the Connect phase and
            // must not be counted again.
            if (c.state == SConnection::EState::AwaitingAnswer) {
                ++phase.lost;
                --phase.inFlight;
            }
            break;
        case SPhase::EKind::LogIn:
            phase.lost += owed;
            phase.inFlight -= owed;
            break;
        case SPhase::EKind::Exchange:
            // With one request unanswered and 59 not yet sent, 60 exchanges are lost.
            phase.lost += owed + c.toSend;
            break;
        case SPhase::EKind::None:
            break;
    }
}

void CLoadFleet::OnAnswer(SConnection& c, uint32_t error, SPhase* phase) {
    c.state = error == 0 ? SConnection::EState::Open : SConnection::EState::Closed;
    // The latency covers the TCP connect and the handshake together. A refusal counts as completed
    // and refused, not as lost.
    if (phase && phase->kind == SPhase::EKind::Connect) Complete(phase, c.connectStart, error);
    // The state is already Closed here, but the descriptor is still open; Close goes by the
    // descriptor.
    if (error != 0) Close(c, true);
}

void CLoadFleet::OnReply(SConnection& c, uint32_t id, uint32_t error, SPhase* phase) {
    // Replies may come in any order, so the id decides; the search starts at the oldest request,
    // usually the match.
    auto it = std::find_if(c.awaiting.begin(), c.awaiting.end(),
                           [id](const SConnection::SAwaiting& a) { return a.id == id; });
    // A second transaction with an id that was already answered ends here.
    if (it == c.awaiting.end()) return;
    SConnection::SAwaiting answered = *it;
    c.awaiting.erase(it);
    // Done before the phase check, so a log-in answered after its phase ended still sets the flag.
    if (answered.type == kTranLogin) c.loggedIn = error == 0;
    if (!phase) return;
    bool ours = (phase->kind == SPhase::EKind::LogIn && answered.type == kTranLogin) ||
                (phase->kind == SPhase::EKind::Exchange && answered.type == phase->type);
    if (!ours) return;
    Complete(phase, answered.sent, error);
    // Each counted reply releases one request, which keeps the connection at its given depth until
    // toSend runs out.
    if (phase->kind == SPhase::EKind::Exchange && c.toSend > 0) {
        --c.toSend;
        SendRequest(c, c.exchangeType, {});
    }
}

void CLoadFleet::Complete(SPhase* phase, Clock::time_point sent, uint32_t error) {
    auto now = Clock::now();
    ++phase->report.completed;
    if (error != 0) ++phase->report.refused;
    phase->report.latencies.push_back(Micros(now - sent));
    phase->lastAnswer = now;
    // Makes room in the window for the next Refill. Exchange never raised inFlight, so lowering it
    // would wrap below zero.
    if (phase->kind != SPhase::EKind::Exchange) --phase->inFlight;
}

// ------------------------------------------------------------------ output

// A request without fields still carries the empty list (count 0): a part
// whose data size is 0 produces no request at the server.
void CLoadFleet::SendRequest(SConnection& c, uint16_t type, const std::vector<uint8_t>& fields) {
    static const std::vector<uint8_t> kNoFields = {0, 0};
    const std::vector<uint8_t>& data = fields.empty() ? kNoFields : fields;
    // Requests with up to 512 bytes of fields are built on the stack; larger ones take the vector
    // at the end.
    uint8_t part[kHeaderSize + 512];
    uint32_t id = ++c.lastId;
    // The zeros left in place mark a request in byte 1 and no error at offset 8.
    std::memset(part, 0, kHeaderSize);
    UBytes::PutU16(part + 2, type);
    UBytes::PutU32(part + 4, id);
    UBytes::PutU32(part + 12, uint32_t(data.size()));
    UBytes::PutU32(part + 16, uint32_t(data.size()));
    // Recorded before sending, so the latency includes any time the bytes spend waiting in `out`.
    c.awaiting.push_back({id, type, Clock::now()});
    if (data.size() <= sizeof part - kHeaderSize) {
        std::memcpy(part + kHeaderSize, data.data(), data.size());
        Write(c, part, kHeaderSize + data.size());
        return;
    }
    std::vector<uint8_t> large(part, part + kHeaderSize);
    large.insert(large.end(), data.begin(), data.end());
    Write(c, large.data(), large.size());
}

void CLoadFleet::Write(SConnection& c, const uint8_t* bytes, size_t length) {
    if (c.state == SConnection::EState::Closed) return;
    // Sending directly is allowed only when nothing is queued, or these bytes would overtake older
    // ones and break the stream.
    if (c.outStart == c.out.size()) {
        ssize_t n = send(c.fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;  // read reports it
        size_t taken = n > 0 ? size_t(n) : 0;
        if (taken == length) return;
        // If the kernel took 10 of 22 bytes, the other 12 are queued and Rearm asks for output
        // events. A full socket buffer queues all 22.
        bytes += taken;
        length -= taken;
    }
    c.out.insert(c.out.end(), bytes, bytes + length);
    Rearm(c);
}

void CLoadFleet::Flush(SConnection& c) {
    while (c.outStart < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.outStart, c.out.size() - c.outStart, MSG_NOSIGNAL);
        // A full buffer leaves the rest for the next output event; a real error is left for recv
        // to find.
        if (n <= 0) break;
        c.outStart += size_t(n);
    }
    if (c.outStart == c.out.size()) {
        c.out.clear();
        c.outStart = 0;
    }
    Rearm(c);
}

// Makes the watched events fit the connection's state. Call it after any change to the state or
// the output queue that may turn output interest on or off.
void CLoadFleet::Rearm(SConnection& c) {
    if (c.state == SConnection::EState::Closed) return;
    bool wantOut = c.state == SConnection::EState::Connecting || c.outStart < c.out.size();
    uint32_t events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
    if (events == c.watched) return;
    epoll_event watch{};
    watch.events = c.watched = events;
    watch.data.ptr = &c;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &watch) < 0) HostFault("epoll_ctl");
}

// May run while Parse is still walking c.in, by way of OnAnswer, so it leaves that buffer alone;
// clearing it would break the erase at the end of Parse.
void CLoadFleet::Close(SConnection& c, bool byServer) {
    if (c.fd >= 0) close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    c.state = SConnection::EState::Closed;
    c.awaiting.clear();
    c.toSend = 0;
    c.out.clear();
    c.outStart = 0;
    if (byServer) ++closedByServer_;
}
