// Encrypted connections: a server's TLS context and the stream of one
// connection over it (UTransportStream.h).
//
// The context is made from a certificate chain and a key in PEM files. It
// speaks TLS 1.3 only, with the library's default suites and its own order
// of key-exchange groups (kTlsGroups, not the host's); it takes no early
// data (0-RTT), keeps no session cache (resumption uses stateless tickets),
// and lets idle connections give their record buffers back
// (SSL_MODE_RELEASE_BUFFERS).
//
// The stream never blocks and uses no thread. Its handshake is driven by
// the transport's reads and writes: a write before the handshake is over
// waits for the socket to be readable. Ciphertext goes to the socket at
// once; what the kernel does not take is held by the stream (HeldBytes), and
// while any is held the stream seals no more plaintext, so that it holds
// about one record at most. Plaintext offered in many small parts is copied
// into one staging area and sealed into records of up to 16 KiB, so that a
// turn's chat lines to one reader cost one record and one system call. What
// Write reports as moved is sealed: the stream never needs the same bytes
// again, and bytes it did not take may come back from another address.
//
// Bounds a peer cannot pass: the handshake reads at most
// kMaxHandshakeInput bytes of the peer's (a larger ClientHello, or garbage
// that claims to be one, fails the connection), and output the stream must
// make while the peer does not read (answers to its key updates) is held up
// to kMaxHeldBytes; beyond, the connection fails.
//
// File bytes go through the stream like other bytes (CanSendFile is false):
// this host's kernel does not encrypt for us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/UTransportStream.h"

using SSL_CTX = struct ssl_ctx_st;

// The first byte of a TLS connection: a handshake record.
constexpr uint8_t kTlsHandshakeRecord = 0x16;

// The key-exchange groups the server accepts and the client offers, in the
// library's own order, the cheapest first. Both ends set them rather than
// take the host's, because a host's configuration file may put a costly
// group first (P-384 takes about seven times the CPU of X25519 per
// handshake, and more memory per connection): the server's speed and
// memory must not depend on it. A client sends its key share for its first
// group; a server takes a share the client sent when it is on this list, and
// otherwise asks for one in the first group of this list both ends know.
constexpr const char* kTlsGroups = "X25519:P-256:X448:P-521:P-384";

class CTlsContext final : public CStreamChoice {
public:
    static constexpr size_t kMaxHandshakeInput = 8192;
    static constexpr size_t kMaxHeldBytes = 65536;

    CTlsContext() = default;
    ~CTlsContext() override;
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    // Makes a new context from the files; from then on new streams use it,
    // while the streams made before keep the one they began with. Raises
    // STlsFailure (UTlsIdentity.h) naming the file and the library's reason;
    // the context in use is then kept.
    void Load(const std::string& certificatePath, const std::string& keyPath);
    bool IsLoaded() const { return context_ != nullptr; }

    // A stream for one accepted connection, in the state before its
    // handshake. Raises errMem_OutOfMemory when the library cannot make one,
    // and class 1 code 2 before Load.
    std::unique_ptr<CTransportStream> NewStream();

    // A TLS stream for a connection whose first byte is a handshake record,
    // else none (plain).
    std::unique_ptr<CTransportStream> StreamFor(uint8_t firstByte) override;

private:
    SSL_CTX* context_ = nullptr;
};
