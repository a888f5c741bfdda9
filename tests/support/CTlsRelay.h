// An encrypting front for a plain server, for tests of a client that speaks
// TLS: it listens on a free pair of loopback ports (P for the main
// connection, P + 1 for transfers), takes TLS 1.3 on each with a
// certificate and key of its own, and forwards the plain bytes both ways to
// the server's matching port. The transfer port may show another key than
// the main port, as a server in the middle would.
//
// Runs on its own thread until it is destroyed; one connection is served at
// a time per turn, every socket has a 5-second time-out and the thread ends
// after two minutes in any case.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/UTlsIdentity.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

class CTlsRelay {
public:
    CTlsRelay(uint16_t serverPort, const UTlsIdentity::SSelfSigned& identity)
        : CTlsRelay(serverPort, identity, identity) {}
    CTlsRelay(uint16_t serverPort, const UTlsIdentity::SSelfSigned& main,
              const UTlsIdentity::SSelfSigned& transfer);
    ~CTlsRelay();
    CTlsRelay(const CTlsRelay&) = delete;
    CTlsRelay& operator=(const CTlsRelay&) = delete;

    // The main port for the client (0 when it could not start; see Problem).
    uint16_t Port() const { return port_; }
    std::string Problem() const;
    // TLS handshakes completed so far, on the main and the transfer port.
    int MainHandshakes() const { return handshakes_[0]; }
    int TransferHandshakes() const { return handshakes_[1]; }
    // The server name (SNI) the last client on the main port asked for; ""
    // when it named none.
    std::string LastServerName() const;

private:
    struct SPair {
        SSL* ssl = nullptr;
        int client = -1;
        int server = -1;
        bool closed = false;
    };

    void Run();
    void Accept(int side);
    void Pump(SPair& pair, short clientEvents, short serverEvents);
    void Fail(const std::string& problem);

    const uint16_t serverPort_;
    SSL_CTX* contexts_[2] = {};
    int listeners_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::vector<SPair> pairs_;  // the relay's thread only, until it ends
    std::atomic<int> handshakes_[2] = {0, 0};
    std::atomic<bool> stop_ = false;
    mutable std::mutex problemLock_;  // guards problem_ and serverName_
    std::string problem_;
    std::string serverName_;
    std::thread thread_;  // started last, joined first
};
