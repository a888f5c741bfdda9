// One TCP connection from the client to the server: the main connection
// (as the byte link under a transaction session) or a transfer connection.
//
// The socket is non-blocking. Bytes are read into a user-space buffer when
// the caller says the socket is readable (ReadSome), and the session takes
// them from there; output is queued and written as the socket takes it
// (Flush, and at once when nothing else waits). Nothing here waits: the
// caller's loop polls Fd() for input, and for output while WantsWrite().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    int Fd() const { return fd_; }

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

    // UTransact::CLink.
    uint32_t GetReceiveSize() override { return uint32_t(Buffered()); }
    uint32_t Receive(void* data, uint32_t capacity) override;
    void Send(const uint8_t* data, uint32_t length) override;
    uint32_t GetUnsentSize() override { return uint32_t(out_.size() - outAt_); }
    void Disconnect() override;
    bool IsConnected() override { return fd_ >= 0 && !closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::vector<uint8_t> in_;  // received, from inAt_ on not yet taken
    size_t inAt_ = 0;
    std::vector<uint8_t> out_;  // queued, from outAt_ on not yet written
    size_t outAt_ = 0;
};
