// The operator's control connections: the peers of the control socket
// ("Server.sock" in the server folder, the listener row CMyListeners makes),
// each speaking one JSON object per line each way (docs/control.md). This
// module frames the lines and bounds what a peer can make the server hold;
// what a request means is the answer procedure's (CMyControlCommands.h).
//
// Who may talk: only a process of the folder owner's user or root (the
// kernel's record of the connecting process, SO_PEERCRED). Any other peer is
// closed at once, with a log line through the log throttle.
//
// Bounds, per connection: a request line of at most kMaxLineBytes (a longer
// one is answered with an error and skipped up to its end); at most
// kRequestsPerSecond requests in a one-second window (the rest are answered
// with an error, unread); answers are queued as the peer's own output, and
// while they wait beyond the transport's mark no further request is read.
// At most kMaxConnections connections at once; further ones are closed at
// once. Nothing here blocks: the processing pass serves every connection with
// what the transport holds already.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UTransport.h"
#include "server/core/CMyLogThrottle.h"

class CMyServerContext;

class CMyControlSocket {
public:
    static constexpr const char* kFileName = "Server.sock";
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    static constexpr uint32_t kRequestsPerSecond = 50;
    static constexpr uint32_t kMaxConnections = 8;

    // The answer to one request line (without its newline), itself one line
    // of JSON without the newline.
    using TAnswer = std::function<std::string(std::string_view line)>;

    // ownerUid: the server folder's owner, who may connect (as root may).
    CMyControlSocket(CMyServerContext& app, uid_t ownerUid, TAnswer answer);
    ~CMyControlSocket() { Clear(); }
    CMyControlSocket(const CMyControlSocket&) = delete;
    CMyControlSocket& operator=(const CMyControlSocket&) = delete;

    // One step of the processing pass: takes the connections waiting at the
    // listener (null: there is none), answers every complete request line
    // each holds within its bounds, and drops the connections that closed.
    void Serve(TTransport listener, uint32_t now);
    // Closes every connection (their last answers are still written).
    void Clear();

    size_t ConnectionCount() const { return connections_.size(); }

private:
    struct SConnection {
        TTransport transport = nullptr;  // owned
        std::string input;               // bytes of the request line read so far
        bool skipping = false;           // an oversized line is dropped up to its end
        uint32_t windowStart = 0;
        uint32_t requestsInWindow = 0;
    };

    void AcceptWaiting(TTransport listener, uint32_t now);
    bool MayConnect(TTransport transport, uint32_t now);
    void Refuse(TTransport transport, uint32_t now, const std::string& why);
    void ServeConnection(SConnection& connection, uint32_t now);
    bool ReadMore(SConnection& connection);
    void AnswerLine(SConnection& connection, std::string_view line, uint32_t now);
    void Send(SConnection& connection, std::string answer);

    CMyServerContext& app_;
    const uid_t ownerUid_;
    const TAnswer answer_;
    std::vector<SConnection> connections_;
    CMyLogThrottle refusals_;  // the log lines of refused peers
};
