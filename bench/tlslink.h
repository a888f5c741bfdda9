// The client end of an encrypted connection in the benchmarks: OpenSSL over
// a socket the caller owns, TLS 1.3 only, the library's default suites,
// every handshake a full one (no session is kept for resumption). The key
// exchange offers the library's built-in order of groups (X25519 first),
// not the host's configuration, which may put a slower group first; the
// environment variable CV_BENCH_TLS_GROUPS names others ("P-384", say) in
// OpenSSL's list syntax.
//
// The benchmarks measure the server, not trust: the certificate is not
// checked against any authority, though the handshake still checks the
// server's signature made with the certificate's key.
//
// On a non-blocking socket (the load clients) no call blocks: each says what
// the socket must become before it can go on. On a blocking socket (the lean
// receivers, the bench client) the same calls wait, and the socket's own
// time-outs end them as Failed.
#pragma once

#include <cstddef>
#include <string>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

enum class ETls {
    Done,        // the handshake is complete, or `bytes` bytes were moved
    WantsRead,   // nothing moved: go on once the socket is readable
    WantsWrite,  // nothing moved: go on once the socket is writable
    Ended,       // the peer closed its side (with or without close_notify)
    Failed,      // the connection is broken; Reason() says why
};

struct STlsStep {
    ETls outcome;
    size_t bytes = 0;  // Done of Read and Write only
};

class CTlsLink {
public:
    // A client connection over `fd`, which stays the caller's to close.
    // Raises std::runtime_error when the library cannot make one.
    explicit CTlsLink(int fd);
    ~CTlsLink();
    CTlsLink(const CTlsLink&) = delete;
    CTlsLink& operator=(const CTlsLink&) = delete;

    // Goes on with the handshake as far as the socket allows.
    STlsStep Handshake();
    // At most `capacity` bytes of the peer's output (at least one when Done).
    // Bytes the library has already decrypted do not make the socket
    // readable: read until WantsRead before waiting for the socket again.
    STlsStep Read(void* data, size_t capacity);
    // As much of the bytes as the library takes now (at least one when
    // Done). A write that wanted the socket is offered again with the same
    // bytes or more, possibly from another address.
    STlsStep Write(const void* data, size_t length);

    // Sends close_notify: the end of this side's output (the socket stays
    // open for the peer's). True when it went.
    bool CloseOutput();

    // "TLSv1.3 TLS_AES_256_GCM_SHA384 X25519" once the handshake is done.
    std::string Description() const;
    // The library's words for the last failure or end.
    const std::string& Reason() const { return reason_; }

private:
    STlsStep Outcome(int result, size_t bytes);

    SSL* ssl_ = nullptr;
    std::string reason_;
};

// The context every client connection of this process shares.
SSL_CTX* TlsClientContext();
