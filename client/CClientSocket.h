// One TCP connection from the client to the server: the main connection
// (as the byte link under a transaction session) or a transfer connection.
//
// The socket is non-blocking. Bytes are read into a user-space buffer when
// the caller says the socket is readable (ReadSome), and the session takes
// them from there; output is queued and written as the socket takes it
// (Flush, and at once when nothing else waits). Nothing here waits: the
// caller's loop polls Fd() for PollEvents().
//
// After StartTls the same calls carry the bytes through TLS (CTlsStream):
// what is buffered and queued is then the protocol's plain bytes.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/CTlsStream.h"
#include "framework/UTransact.h"

class CClientSocket : public UTransact::CLink {
public:
    CClientSocket() = default;
    ~CClientSocket() override;
    CClientSocket(const CClientSocket&) = delete;
    CClientSocket& operator=(const CClientSocket&) = delete;

    // Connects to host:port (a name or a dotted address), waiting at most
    // timeoutMs. Failure raises SClientError with exit_NoConnection and the
    // system's words.
    void Connect(const std::string& host, uint16_t port, int timeoutMs);
    // Closes the connection and forgets its bytes: Connect may follow.
    void Reset();
    int Fd() const { return fd_; }

    // Encrypts the connection (before any byte of the protocol), waiting at
    // most timeoutMs for the handshake; failures as CTlsStream::Handshake.
    void StartTls(const CTlsSettings& settings, int timeoutMs);
    bool Encrypted() const { return tls_ != nullptr; }
    // The fingerprint of the server's key (encrypted connections only).
    const std::string& PeerKey() const { return tls_->PeerKey(); }
    // "host:port" as connected to.
    const std::string& Where() const { return where_; }

    // Reads what the kernel holds into the buffer; false once the peer has
    // closed (or reset) the connection.
    bool ReadSome();
    // Bytes buffered and not yet taken.
    size_t Buffered() const { return in_.size() - inAt_; }
    // Takes buffered bytes first, else reads straight from the socket into
    // the caller's memory (no copy through the buffer); 0 when nothing waits.
    size_t ReadInto(uint8_t* data, size_t capacity);
    bool PeerClosed() const { return closed_; }

    // Writes as much of the queued output as the socket takes now.
    void Flush();
    bool WantsWrite() const { return outAt_ < out_.size(); }
    // What to poll for: to read, POLLIN (or POLLOUT while the encryption
    // must write before it can read on), and while output waits, POLLOUT
    // (or POLLIN while the encryption must read before it can write on).
    short PollEvents() const { return short(readEvents_ | (WantsWrite() ? writeEvents_ : 0)); }

    // UTransact::CLink.
    uint32_t GetReceiveSize() override { return uint32_t(Buffered()); }
    uint32_t Receive(void* data, uint32_t capacity) override;
    void Send(const uint8_t* data, uint32_t length) override;
    uint32_t GetUnsentSize() override { return uint32_t(out_.size() - outAt_); }
    void Disconnect() override;
    bool IsConnected() override { return fd_ >= 0 && !closed_; }

private:
    // One receive or send step, through TLS when it is on; as recv/send.
    ssize_t ReceiveStep(uint8_t* data, size_t capacity);
    ssize_t SendStep(const uint8_t* data, size_t length);

    int fd_ = -1;
    std::string host_;
    std::string where_;
    std::unique_ptr<CTlsStream> tls_;
    short readEvents_ = POLLIN;
    short writeEvents_ = POLLOUT;
    bool closed_ = false;
    std::vector<uint8_t> in_;  // received, from inAt_ on not yet taken
    size_t inAt_ = 0;
    std::vector<uint8_t> out_;  // queued, from outAt_ on not yet written
    size_t outAt_ = 0;
};
