// Connections made for the sake of making them: each from its own loopback
// source address (CLoadFleet::SourceAddress), in plain or through a TLS 1.3
// handshake (bench/tlslink.h), sends its opening bytes and waits for the
// server's answer; then it is closed at once (a handshake storm) or kept
// open and left idle (memory per connection). All in one epoll loop in one
// thread; the caller forks more of them to offer more than one core's worth.
//
// An answer is complete once `answerBytes` have come (0: once the server
// closes); it is good when it starts with `answerPrefix`. Every run has a
// deadline and ends by itself; what the server refuses or closes early is
// counted, never raised. Only host faults (no socket, no epoll) raise
// std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SConnectPlan {
    uint32_t count = 0;        // connections to make
    uint32_t firstSource = 0;  // the k-th from CLoadFleet::SourceAddress(firstSource + k)
    uint32_t window = 64;      // at most this many between connect() and their answer
    double perSecond = 0;      // starts at most this many a second (0: as the window allows)
    bool tls = false;
    std::string hello;         // sent once connected (and the handshake done)
    size_t answerBytes = 8;    // 0: the answer ends when the server closes
    std::string answerPrefix;  // what a good answer starts with
    bool awaitAnswer = true;   // false: good once the hello is sent
    bool keep = false;         // keep answered connections open
    std::chrono::milliseconds timeout{60000};
};

struct SConnectReport {
    uint32_t good = 0;              // answered as expected
    uint32_t bad = 0;               // refused, closed early, failed in TLS, or left unanswered
    double seconds = 0;             // from the first connect() to the last answer
    std::vector<double> latencies;  // microseconds, connect() to the good answer
    std::string firstProblem;       // what went wrong first, if anything
    std::string negotiated;         // the first TLS connection's version, suite and group

    double PerSecond() const { return seconds > 0 ? good / seconds : 0; }
};

class CConnectFleet {
public:
    explicit CConnectFleet(uint16_t port);
    ~CConnectFleet();  // closes whatever is kept
    CConnectFleet(const CConnectFleet&) = delete;
    CConnectFleet& operator=(const CConnectFleet&) = delete;

    SConnectReport Run(const SConnectPlan& plan);
    // The connections kept open by earlier runs.
    size_t Kept() const { return kept_.size(); }
    void CloseKept();

private:
    struct SConnection;
    struct SRun;

    void Start(SRun& run);
    void OnEvent(SConnection& c, SRun& run);
    void Advance(SConnection& c, SRun& run);
    bool Secure(SConnection& c, SRun& run);
    bool SendHello(SConnection& c, SRun& run);
    void ReadAnswer(SConnection& c, SRun& run);
    void Finish(SConnection& c, SRun& run, bool good, const std::string& problem);
    void Watch(SConnection& c, bool out);

    const uint16_t port_;
    int epollFd_ = -1;
    std::vector<std::unique_ptr<SConnection>> kept_;
};
