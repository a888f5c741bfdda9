// The client's end of an encrypted connection: TLS 1.3 (OpenSSL, the
// library's default cipher suites) over a connected non-blocking socket
// that the caller owns. Inside it the bytes are the protocol's own.
//
// CTlsSettings is made once per run and shared by the main connection and
// every transfer connection: TLS 1.3 only, and, when given a CA file, a
// chain that must lead to one of its certificates and name the host (a DNS
// name, or the IP address when the host is one). Without a CA file the
// handshake takes any certificate, and the caller decides on the key the
// server showed (pinned, or known from an earlier run).
//
// Nothing here blocks but Handshake, which waits (poll) at most until its
// deadline. Read and Write do what the socket allows now and tell which
// direction the stream waits for when they do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

class CTlsSettings {
public:
    // Raises SClientError with exit_Usage when the CA file cannot be read
    // (its path and the library's reason), as for any file the command line
    // names.
    explicit CTlsSettings(const std::string& caFile = {});
    CTlsSettings(const CTlsSettings&) = delete;
    CTlsSettings& operator=(const CTlsSettings&) = delete;

    bool VerifiesChain() const { return verifyChain_; }
    SSL_CTX* Context() const { return context_.get(); }

private:
    struct SFree {
        void operator()(SSL_CTX* context) const;
    };
    std::unique_ptr<SSL_CTX, SFree> context_;
    bool verifyChain_ = false;
};

class CTlsStream {
public:
    using TDeadline = std::chrono::steady_clock::time_point;

    // What a Read or Write did: bytes moved, else what it waits for.
    enum class EWait { none, readable, writable, closed };
    struct SResult {
        size_t bytes = 0;
        EWait wait = EWait::none;
    };

    // `host` as the person gave it: sent as the server name (SNI) when it is
    // a name, and checked against the certificate when the settings verify
    // the chain.
    CTlsStream(const CTlsSettings& settings, int fd, const std::string& host);
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;

    // Completes the handshake by the deadline. Failure raises SClientError
    // with exit_NoConnection: the chain's fault when it was verified, else
    // the library's reason, with `where` (host:port) in front.
    void Handshake(const std::string& where, TDeadline deadline);
    // The fingerprint of the key the server showed (after Handshake).
    const std::string& PeerKey() const { return peerKey_; }

    SResult Read(uint8_t* data, size_t capacity);
    SResult Write(const uint8_t* data, size_t length);
    // Says goodbye (close_notify) without waiting for the answer.
    void Close();

private:
    SResult Outcome(int returned);

    struct SFree {
        void operator()(SSL* ssl) const;
    };
    std::unique_ptr<SSL, SFree> ssl_;
    const int fd_;
    const bool verifyChain_;
    std::string peerKey_;
};
