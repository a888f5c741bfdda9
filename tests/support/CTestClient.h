// A protocol test client: one TCP connection over loopback that speaks the
// TRTP handshake and transactions the way a client program would, and also
// sends any malformed bytes a test asks for.
//
// Every wait is bounded: each read polls with the time left before its
// deadline, so no operation can hang a test. Operations that depend on the
// peer (connect, send, read) report their outcome as a value and keep a
// human-readable account of the last failure in Problem(); only local faults
// of the host (a socket that cannot be made) raise SError.
//
// Connections always go to 127.0.0.1; the local end may be bound to any
// address of 127.0.0.0/8 first, because the server limits connections per
// address.
//
// A client made with ETestStream::tls speaks TLS 1.3 over each connection
// (the handshake is part of Connect, and every byte sent or read, raw ones
// too, goes inside it); it accepts any certificate and shows its key's
// fingerprint. Everything else is the same, so a test runs over both by a
// parameter. A client made with ETestStream::webSocket (or webSocketTls,
// the same inside TLS) asks for the server's WebSocket in Connect (an
// upgrade of "/trtp" from the server's own origin) and then carries every
// byte, raw ones too, as the payload of masked binary frames: one frame per
// send; frames read are joined into one stream again, and the server's close
// frame counts as its close. Bytes received but not yet asked for stay buffered, and
// transactions skipped by WaitFor... stay queued for later reads, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/STestTransaction.h"

using SSL = struct ssl_st;

enum class ETestStream : uint8_t { plain, tls, webSocket, webSocketTls };

class CTestClient {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kDefaultTimeout{5000};

    explicit CTestClient(ETestStream stream = ETestStream::plain) : stream_(stream) {}
    ~CTestClient();  // closes the connection
    CTestClient(const CTestClient&) = delete;
    CTestClient& operator=(const CTestClient&) = delete;

    // The loopback address number index (0, 1, ...) counted from 127.0.0.2:
    // 0 gives "127.0.0.2", 254 gives "127.0.1.0". Raises class 1 code 2 past
    // 127.0.255.254.
    static std::string LoopbackAddress(uint32_t index);

    // Connects to 127.0.0.1:port from sourceAddress (which must lie in
    // 127.0.0.0/8, else class 1 code 2 is raised). False when the connection
    // is refused or not made within the timeout.
    bool Connect(uint16_t port, const std::string& sourceAddress = "127.0.0.1",
                 Duration timeout = kDefaultTimeout);
    bool IsConnected() const { return fd_ >= 0; }
    ETestStream Stream() const { return stream_; }
    // The fingerprint of the server's key (UTlsIdentity.h) over TLS; "" plain.
    std::string PeerFingerprint() const;
    // The source address of the last Connect.
    const std::string& SourceAddress() const { return source_; }
    // Orderly close (FIN); Abort closes with a reset (RST). Both drop every
    // buffered byte and queued transaction. Nothing happens when not connected.
    void Close();
    void Abort();

    // The 12-byte handshake: "TRTP", the sub-protocol code (4 bytes), version,
    // sub-version.
    bool SendHandshake(std::string_view subProtocol = "CRVN", uint16_t version = 1,
                       uint16_t subVersion = 2);
    // The error code of the 8-byte answer "TRTP" + code: 0 accepted. None when
    // no whole answer arrives in time, the peer closed first, or the magic is
    // not "TRTP" (Problem() says which).
    std::optional<uint32_t> ReadHandshakeAnswer(Duration timeout = kDefaultTimeout);
    // Handshake with the defaults and expect the answer 0.
    bool Handshake(Duration timeout = kDefaultTimeout);

    // Log-in (tran_Login and the agreement that may follow) belongs here once
    // the server handles it.

    // A transfer connection's 16-byte handshake: the magic, the four bytes of
    // the reference number as the server sent them, the data size (uploads)
    // and the kind of download (0 file, 1 folder, 2 banner).
    bool SendTransferHandshake(std::span<const uint8_t> refNum, uint32_t dataSize, uint16_t kind,
                               std::string_view magic = "CVXF");
    // Exactly n bytes of the stream (transfer connections carry no
    // transactions). None when they do not all arrive within the timeout or
    // the peer closes first; bytes received meanwhile stay buffered.
    std::optional<std::vector<uint8_t>> ReadBytes(size_t n, Duration timeout = kDefaultTimeout);
    // Bytes received and not yet read.
    size_t BufferedBytes() const { return received_.size(); }

    // Sends bytes as they are. False when the peer has gone or the kernel
    // takes nothing more within the timeout.
    bool SendRaw(std::span<const uint8_t> bytes, Duration timeout = kDefaultTimeout);
    bool SendRaw(std::string_view bytes, Duration timeout = kDefaultTimeout);

    // One request in one part: is-reply 0, error 0, total size = data size.
    // id 0 takes the next automatic id (1, 2, ...; 0 is never used). Returns
    // the id sent, or none when the send failed.
    std::optional<uint32_t> SendTransaction(uint16_t type, const CTestFields& fields = {},
                                            uint32_t id = 0);
    // One request cut into parts: part k carries the next parts[k].dataSize
    // bytes of the flattened fields and announces parts[k].totalSize. The
    // sizes need not add up (that is the point of some tests); a part asking
    // for more bytes than are left raises class 1 code 2.
    std::optional<uint32_t> SendTransactionParts(uint16_t type, const CTestFields& fields,
                                                 std::span<const STestPart> parts, uint32_t id = 0);
    // A header with any values, followed by exactly the given data bytes
    // (which need not match header.dataSize).
    bool SendHeader(const STestHeader& header, std::span<const uint8_t> data = {});

    // The next transaction part, queued ones first. None when nothing whole
    // arrives within the timeout or the peer closed (Problem() says which).
    std::optional<STestTransaction> ReadTransaction(Duration timeout = kDefaultTimeout);
    // The first transaction that matches, looking at queued ones first; the
    // others read meanwhile are queued for later reads.
    std::optional<STestTransaction> WaitFor(
        const std::function<bool(const STestTransaction&)>& match,
        Duration timeout = kDefaultTimeout);
    // A request or notice (is-reply 0) of this type.
    std::optional<STestTransaction> WaitForTransaction(uint16_t type,
                                                       Duration timeout = kDefaultTimeout);
    // The reply to the request with this id.
    std::optional<STestTransaction> WaitForReply(uint32_t id, Duration timeout = kDefaultTimeout);
    // True when no byte at all arrives for the whole time, nothing is queued,
    // and the connection stays open.
    bool ReceivesNothing(Duration timeout);
    // Transactions skipped by WaitFor... and not read since.
    size_t QueuedCount() const { return queued_.size(); }

    // True when the peer closes or resets the connection within the timeout.
    // Bytes that arrive before the close stay readable.
    bool IsClosedByPeer(Duration timeout = kDefaultTimeout);

    // Why the last operation that reported failure failed.
    const std::string& Problem() const { return problem_; }

private:
    using Clock = std::chrono::steady_clock;

    enum class EReceive { got, timedOut, closed, failed };

    bool Fail(std::string text);                          // sets Problem(), returns false
    EReceive Report(EReceive outcome, std::string text);  // sets Problem(), returns outcome
    // Reads what is waiting into received_, waiting until the deadline for at
    // least one byte (a deadline already past still takes what is there).
    EReceive ReceiveSome(Clock::time_point deadline);
    // Waits until at least n bytes are buffered.
    bool ReceiveAtLeast(size_t n, Clock::time_point deadline);
    std::optional<STestTransaction> ReadFromStream(Clock::time_point deadline);
    uint32_t NextID(uint32_t id);
    bool StartTls(Clock::time_point deadline);
    bool IsTls() const {
        return stream_ == ETestStream::tls || stream_ == ETestStream::webSocketTls;
    }
    bool IsWebSocket() const {
        return stream_ == ETestStream::webSocket || stream_ == ETestStream::webSocketTls;
    }
    // After the TCP (and TLS) connection: the upgrade request and its answer.
    bool StartWebSocket(uint16_t port, Clock::time_point deadline);
    // Takes the whole frames of wsInput_: their payload goes to received_.
    void TakeFrames();
    // Sends the bytes as they are on the connection (no framing).
    bool SendWire(std::span<const uint8_t> bytes, Duration timeout);
    // One call of the connection's own send or receive (TLS or plain): the
    // bytes moved, 0 at the end of input, -1 with errno (EAGAIN when it must
    // wait; *wantsWrite says for which direction).
    ssize_t SendOnce(const uint8_t* data, size_t length, bool* wantsWrite);
    ssize_t ReceiveOnce(uint8_t* data, size_t capacity, bool* wantsWrite);

    const ETestStream stream_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool peerClosed_ = false;
    uint32_t lastID_ = 0;                  // last automatic transaction id
    std::vector<uint8_t> received_;        // bytes read and not yet consumed
    std::vector<uint8_t> wsInput_;         // WebSocket: frame bytes not yet whole
    bool wsClosed_ = false;                // WebSocket: the server's close frame came
    std::deque<STestTransaction> queued_;  // skipped transactions, oldest first
    std::string problem_;
    std::string source_;
};
