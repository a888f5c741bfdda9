// The load client of the benchmarks: many TCP connections to the server's
// main port on 127.0.0.1, each bound to its own loopback source address
// (the server keeps at most five clients per address and bans an address that
// connects too often in a row), all driven by one epoll loop in one thread.
// It speaks the handshake, the transaction framing and the log-in, counts
// what arrives and times every exchange, in the framing of docs/protocol.md.
// A request without fields carries the empty list (count 0): a part whose
// data size is 0 produces no request at the server.
//
// Every phase has a deadline and ends by itself; nothing here raises for
// what the server does (refusals, closes and time-outs are counted in the
// report). Only host faults (no socket, no epoll) raise std::runtime_error.
// Connections are made only to 127.0.0.1, from 127.0.x.y sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// How a phase of the fleet went.
struct SLoadReport {
    uint32_t wanted = 0;            // exchanges the phase set out to complete
    uint32_t completed = 0;         // answered (refused ones included)
    uint32_t refused = 0;           // answered with a non-zero error code
    double seconds = 0;             // from the phase's first send to its last answer
    std::vector<double> latencies;  // microseconds, send to answer, one per completed exchange

    bool AllAnswered() const { return completed == wanted; }
    double PerSecond() const { return seconds > 0 ? completed / seconds : 0; }
};

// What a log-in sends (tran_Login, 107).
struct SLoadLogin {
    std::string login;             // field 105, each byte inverted (^ 0xFF)
    std::string password;          // field 106
    std::string nicknamePrefix;    // field 102: the prefix and the connection's index
    uint16_t icon = 128;           // field 104; with a nickname, logs in at once
    uint16_t clientVersion = 151;  // field 160
};

class CLoadFleet {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    explicit CLoadFleet(uint16_t port);
    ~CLoadFleet();  // closes every connection
    CLoadFleet(const CLoadFleet&) = delete;
    CLoadFleet& operator=(const CLoadFleet&) = delete;

    // The source address of index i, in network order: 127.0.x.y with x from
    // 1 and y from 1 to 254 (254 * 255 addresses; 127.0.0.y is left to tests).
    static uint32_t SourceAddress(uint32_t index);
    // A non-blocking socket bound to `source` (network order) and connecting
    // to 127.0.0.1:port, its small writes sent at once; `*fd` is -1 when the
    // system refused a socket. False (errno set, the socket left to the
    // caller in `*fd`) when bind or connect failed.
    static bool StartConnecting(uint32_t source, uint16_t port, int* fd);

    // Opens `count` more connections, the k-th bound to SourceAddress(first +
    // k), with at most `window` of them between connect() and the handshake
    // answer at any moment (the server listens with a small backlog). Each
    // exchange is timed from connect() to the answer.
    SLoadReport Connect(uint32_t count, uint32_t first, uint32_t window, Duration timeout);

    // Logs in the connections [first, first + count) that are open, at most
    // `window` awaiting their reply at once. Timed from send to reply.
    SLoadReport LogIn(uint32_t first, uint32_t count, const SLoadLogin& how, uint32_t window,
                      Duration timeout);

    // Each open connection of [first, first + count) sends `perConnection`
    // requests of the type (no fields), keeping up to `depth` unanswered.
    // Timed from send to reply.
    SLoadReport Exchange(uint32_t first, uint32_t count, uint16_t type, uint32_t perConnection,
                         uint32_t depth, Duration timeout);

    // Reads and discards what arrives until the descriptor is readable (true)
    // or the time is up (false).
    bool ServeUntilReadable(int fd, Duration timeout);
    // Reads and discards what arrives until nothing has come for `quiet`, or
    // the time is up.
    void Drain(Duration quiet, Duration timeout);
    void CloseAll();

    uint32_t Size() const { return uint32_t(connections_.size()); }
    uint32_t OpenCount() const;
    uint32_t ClosedByServer() const { return closedByServer_; }
    uint64_t TransactionsReceived() const { return transactionsReceived_; }  // notices too
    uint64_t BytesReceived() const { return bytesReceived_; }

private:
    struct SConnection;
    struct SPhase;

    void Run(SPhase& phase, Clock::time_point deadline);
    void Refill(SPhase& phase);
    bool StartConnect(uint32_t source);
    void OnEvent(SConnection& c, uint32_t events, SPhase* phase);
    void FinishConnect(SConnection& c);
    void ReadAll(SConnection& c, SPhase* phase);
    void Parse(SConnection& c, SPhase* phase);
    void OnAnswer(SConnection& c, uint32_t error, SPhase* phase);
    void OnReply(SConnection& c, uint32_t id, uint32_t error, SPhase* phase);
    void SendRequest(SConnection& c, uint16_t type, const std::vector<uint8_t>& fields);
    void Write(SConnection& c, const uint8_t* bytes, size_t length);
    void Flush(SConnection& c);
    void Rearm(SConnection& c);
    void Close(SConnection& c, bool byServer);
    void Abandon(SConnection& c, SPhase& phase);
    void Complete(SPhase* phase, Clock::time_point sent, uint32_t error);
    SLoadReport Finish(SPhase& phase);

    const uint16_t port_;
    int epollFd_ = -1;
    std::vector<std::unique_ptr<SConnection>> connections_;
    uint32_t closedByServer_ = 0;
    uint64_t transactionsReceived_ = 0;
    uint64_t bytesReceived_ = 0;
    std::vector<uint8_t> chunk_;  // one read buffer for every connection
};
