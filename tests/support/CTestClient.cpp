/*
 * Runs a test client over one non-blocking loopback socket, with TLS and WebSocket framing as
 * optional layers. Outgoing messages are built as byte arrays and pass through SendRaw, which
 * frames them for a WebSocket, then SendWire, which loops until the bytes are taken, and SendOnce,
 * which calls the socket or the TLS library. Incoming bytes go from ReceiveOnce through
 * ReceiveSome into received_, with TakeFrames unwrapping frames on the way, and the readers above
 * cut answers and transactions from its front. Transactions that WaitFor passes over move to
 * queued_, which later reads look at before the stream. Connect has to succeed before anything is
 * sent, and Close resets the buffers so that the same object can connect again.
 */
#include "tests/support/CTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UTlsIdentity.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer that announces more than this is treated as broken rather than
// followed into an allocation of gigabytes.
constexpr size_t kMaxBuffered = 64u << 20;

// Milliseconds left before the deadline, for poll(); 0 once it has passed.
int MillisLeft(Clock::time_point deadline) {
    // Rounding up matters: with 0.4 ms left a plain cast would give 0, and poll() would return at
    // once although the deadline has not passed. The cap of 1 << 30 keeps a distant deadline
    // within poll()'s int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(std::min<int64_t>(left.count(), 1 << 30)) : 0;
}

std::string Millis(std::chrono::milliseconds d) {
    return std::to_string(d.count()) + " ms";
}

// Parses a dotted address and requires it to be a loopback address.
in_addr LoopbackFromText(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        RaiseErrorAt(errClass_General, errGen_BadParam, "CTestClient: not a loopback address",
                     __LINE__);
    return address;
}

// One client context for every TLS test client: TLS 1.3, any certificate
// (the tests look at the key's fingerprint instead).
SSL_CTX* ClientContext() {
    // The static is initialised once, on the first TLS connection, and is then shared for the life
    // of the process; the ignored SIGPIPE likewise stays in force for the whole test program. If
    // the context cannot be made, null is kept, SSL_new fails on it, and StartTls reports that as
    // a failed connection.
    static SSL_CTX* context = [] {
        // The library writes to its socket without MSG_NOSIGNAL: a server
        // that has gone must show as a closed connection, not end the test.
        signal(SIGPIPE, SIG_IGN);
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c) SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        return c;
    }();
    return context;
}

}  // namespace

CTestClient::~CTestClient() {
    Close();
}

std::string CTestClient::LoopbackAddress(uint32_t index) {
    constexpr uint32_t kFirst = 0x7F000002;  // 127.0.0.2
    constexpr uint32_t kLast = 0x7F00FFFE;   // 127.0.255.254
    // The index is compared with the distance between the two ends (0xFFFC) rather than added
    // first, so a huge index cannot wrap round and pass. Index 254 gives 0x7F000002 + 0xFE =
    // 0x7F000100, which is 127.0.1.0.
    if (index > kLast - kFirst)
        RaiseErrorAt(errClass_General, errGen_BadParam, "CTestClient: loopback index", __LINE__);
    in_addr address{htonl(kFirst + index)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Callers may build the text from the current problem_, as in "no answer: " + problem_: the
// argument is complete before the assignment, so the inner reason survives inside the outer one.
bool CTestClient::Fail(std::string text) {
    problem_ = std::move(text);
    return false;
}

CTestClient::EReceive CTestClient::Report(EReceive outcome, std::string text) {
    problem_ = std::move(text);
    return outcome;
}

// Closing first lets one client reconnect without bytes or queued transactions of the last
// connection leaking into the new one. A bad source address raises before the socket exists, so no
// descriptor is left open by it.
bool CTestClient::Connect(uint16_t port, const std::string& sourceAddress, Duration timeout) {
    Close();
    source_ = sourceAddress;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = LoopbackFromText(sourceAddress);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) RaiseSystemError(errno);
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Many clients from one source address must not use up its ephemeral
    // ports at bind time: let connect() pick the port.
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno is saved here because the calls inside Close may overwrite it before the message
        // is made.
        int err = errno;
        Close();
        return Fail("bind to " + sourceAddress + ": " + strerror(err));
    }
    // One deadline covers the TCP connection, the TLS handshake and the WebSocket upgrade
    // together; the later steps get what the earlier ones left over.
    Clock::time_point deadline = Clock::now() + timeout;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
        return (!IsTls() || StartTls(deadline)) &&
               (!IsWebSocket() || StartWebSocket(port, deadline));
    int err = errno;
    // A non-blocking connect normally reports EINPROGRESS and finishes later. Becoming writable
    // says that the attempt has ended, not that it worked, so SO_ERROR must be asked for the
    // result: a refused port wakes poll() too, with ECONNREFUSED there. When poll() runs out of
    // time, err still holds EINPROGRESS and is replaced by ETIMEDOUT for the message.
    if (err == EINPROGRESS) {
        pollfd p{fd_, POLLOUT, 0};
        int n = poll(&p, 1, int(timeout.count()));
        socklen_t size = sizeof err;
        if (n == 1 && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0)
            return (!IsTls() || StartTls(deadline)) &&
                   (!IsWebSocket() || StartWebSocket(port, deadline));
        if (n == 0) err = ETIMEDOUT;
    }
    Close();
    return Fail("connect from " + sourceAddress + " to 127.0.0.1:" + std::to_string(port) + ": " +
                strerror(err));
}

// Drives the handshake step by step on the non-blocking socket: try, ask the library which
// direction it waits for, poll for that, and try again. The time left is worked out anew for each
// poll, so many short round trips cannot add up to more than the deadline.
bool CTestClient::StartTls(Clock::time_point deadline) {
    ssl_ = SSL_new(ClientContext());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        Close();
        return Fail("TLS: " + UTlsIdentity::LibraryReason("cannot make a connection"));
    }
    SSL_set_connect_state(ssl_);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could make a mere wait look like a failure.
        ERR_clear_error();
        int result = SSL_do_handshake(ssl_);
        if (result == 1) return true;
        int error = SSL_get_error(ssl_, result);
        short wanted = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // The reason is fetched before Close, which empties the library's error queue.
            std::string reason = UTlsIdentity::LibraryReason("the peer ended it");
            Close();
            return Fail("TLS handshake: " + reason);
        }
        pollfd p{fd_, wanted, 0};
        if (poll(&p, 1, MillisLeft(deadline)) == 0) {
            Close();
            return Fail("TLS handshake: no answer in time");
        }
    }
}

bool CTestClient::StartWebSocket(uint16_t port, Clock::time_point deadline) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET /trtp HTTP/1.1\r\nHost: " + host +
                          "\r\nOrigin: " + (IsTls() ? "https://" : "http://") + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    auto span = std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    // SendWire is used and not SendRaw, because SendRaw would wrap this HTTP request in a
    // WebSocket frame.
    if (!SendWire(span, std::chrono::duration_cast<Duration>(deadline - Clock::now())))
        return false;
    // The answer's head is read a byte at a time, so that no frame after it
    // is taken as part of it.
    std::string head;
    // The size limit ends the loop for a peer that keeps sending without the blank line that
    // closes an HTTP head.
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
        uint8_t byte = 0;
        bool wantsWrite = false;
        // Reading goes straight through ReceiveOnce, since ReceiveSome would hand the HTTP text to
        // TakeFrames as if it were frames.
        ssize_t n = ReceiveOnce(&byte, 1, &wantsWrite);
        if (n == 1) {
            head.push_back(char(byte));
            continue;
        }
        // A return of 0 (end of input) does not set errno, so the sign of n is tested first;
        // otherwise an old EAGAIN could be taken for a reason to wait.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, short(wantsWrite ? POLLOUT : POLLIN), 0};
            if (poll(&p, 1, MillisLeft(deadline)) > 0) continue;
        }
        Close();
        return Fail("WebSocket upgrade: no whole answer (" + head.substr(0, 40) + ")");
    }
    if (!head.starts_with("HTTP/1.1 101 ")) {
        Close();
        return Fail("WebSocket upgrade refused: " + head.substr(0, head.find('\r')));
    }
    return true;
}

// The server's frames are never masked; control frames other than the
// close are passed over.
void CTestClient::TakeFrames() {
    // Whole frames are walked by offset and removed together at the end. An incomplete frame stops
    // the walk and stays in wsInput_ until more bytes arrive.
    size_t at = 0;
    for (;;) {
        if (wsInput_.size() - at < 2) break;
        // The low four bits are the opcode. The final-fragment bit above them is ignored, because
        // continuation frames (0x0) are appended to the same stream as binary ones (0x2) and
        // message borders do not matter here.
        uint8_t opcode = wsInput_[at] & 0x0F;
        uint64_t length = wsInput_[at + 1] & 0x7F;
        size_t head = 2;
        // A 7-bit length of 126 means that the length is in the next 2 bytes, 127 that it is in
        // the next 8, high byte first. The bytes 82 7E 01 2C thus give a head of 4 and a length of
        // 0x012C = 300.
        if (length == 126) head = 4;
        if (length == 127) head = 10;
        if (wsInput_.size() - at < head) break;
        if (head > 2) {
            length = 0;
            for (size_t i = 2; i < head; ++i) length = length << 8 | wsInput_[at + i];
        }
        // The head is known to fit by now, so the subtraction cannot go below zero; adding the
        // announced length instead could overflow for a very large 8-byte value.
        if (wsInput_.size() - at - head < length) break;
        const uint8_t* payload = wsInput_.data() + at + head;
        if (opcode == 0x0 || opcode == 0x2)
            received_.insert(received_.end(), payload, payload + length);
        if (opcode == 0x8) wsClosed_ = true;
        at += head + size_t(length);
    }
    wsInput_.erase(wsInput_.begin(), wsInput_.begin() + ptrdiff_t(at));
}

std::string CTestClient::PeerFingerprint() const {
    if (!ssl_) return "";
    // The get1 call returns a reference that the caller owns, hence the free below, which accepts
    // null when the peer showed no certificate.
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    std::string text = certificate ? UTlsIdentity::Fingerprint(certificate) : "";
    X509_free(certificate);
    return text;
}

// Gives SSL_write the manner of send(), so that SendWire needs one loop for both. TLS may have to
// read before it can write, and wantsWrite then turns false; failures other than waiting come back
// as EPIPE.
ssize_t CTestClient::SendOnce(const uint8_t* data, size_t length, bool* wantsWrite) {
    *wantsWrite = true;
    if (!ssl_) return send(fd_, data, length, MSG_NOSIGNAL);
    ERR_clear_error();
    // SSL_write takes an int length, so a larger block is cut to 1 << 30 bytes and the caller's
    // loop sends the rest.
    int n = SSL_write(ssl_, data, int(std::min<size_t>(length, 1 << 30)));
    if (n > 0) return n;
    int error = SSL_get_error(ssl_, n);
    *wantsWrite = error != SSL_ERROR_WANT_READ;
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
    return -1;
}

// The counterpart of SendOnce for reading: the peer's closing alert becomes 0, as from recv() at
// the end of input, and a wait in either direction becomes EAGAIN.
ssize_t CTestClient::ReceiveOnce(uint8_t* data, size_t capacity, bool* wantsWrite) {
    *wantsWrite = false;
    if (!ssl_) return recv(fd_, data, capacity, 0);
    ERR_clear_error();
    int n = SSL_read(ssl_, data, int(std::min<size_t>(capacity, 1 << 30)));
    if (n > 0) return n;
    int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        *wantsWrite = error == SSL_ERROR_WANT_WRITE;
        errno = EAGAIN;
        return -1;
    }
    // A peer that closes without the closing alert, or resets, has closed.
    if (errno != ECONNRESET) return 0;
    // errno still says ECONNRESET here, which lets ReceiveSome report a reset apart from an
    // ordinary close.
    return -1;
}

void CTestClient::Close() {
    if (ssl_) {
        // The alert needs an open descriptor. Abort has already set fd_ to -1 when it gets here,
        // so an aborted connection skips this step.
        if (fd_ >= 0) (void)SSL_shutdown(ssl_);  // the closing alert, without waiting
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_WR);
        close(fd_);
    }
    // The per-connection state goes back to its start, but lastID_, source_ and problem_ are kept:
    // automatic ids run on across connections, and the last failure can still be read.
    fd_ = -1;
    peerClosed_ = false;
    received_.clear();
    wsInput_.clear();
    wsClosed_ = false;
    queued_.clear();
}

void CTestClient::Abort() {
    if (fd_ >= 0) {
        // Lingering switched on with a time of 0 seconds makes close() drop unsent data and send a
        // reset in place of the orderly FIN.
        linger reset{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd_);
        fd_ = -1;
    }
    Close();  // frees the TLS state without a word
}

bool CTestClient::SendHandshake(std::string_view subProtocol, uint16_t version,
                                uint16_t subVersion) {
    uint8_t bytes[kTestHandshakeSize] = {'T', 'R', 'T', 'P'};
    // A code shorter than four characters is padded with the zeros already in the array, and a
    // longer one is cut, so the fields at offsets 8 and 10 keep their places.
    std::memcpy(bytes + 4, subProtocol.data(), std::min<size_t>(subProtocol.size(), 4));
    UBytes::PutU16(bytes + 8, version);
    UBytes::PutU16(bytes + 10, subVersion);
    return SendRaw(bytes);
}

std::optional<uint32_t> CTestClient::ReadHandshakeAnswer(Duration timeout) {
    if (!ReceiveAtLeast(kTestAnswerSize, Clock::now() + timeout)) {
        Fail("no handshake answer within " + Millis(timeout) + ": " + problem_);
        return std::nullopt;
    }
    if (std::memcmp(received_.data(), "TRTP", 4) != 0) {
        Fail("handshake answer does not begin with \"TRTP\"");
        return std::nullopt;
    }
    uint32_t code = UBytes::GetU32(received_.data() + 4);
    // The answer is taken off the buffer only after its magic has matched; after a mismatch the
    // bytes stay in received_. Whatever followed the answer is left for the next read.
    received_.erase(received_.begin(), received_.begin() + kTestAnswerSize);
    return code;
}

bool CTestClient::Handshake(Duration timeout) {
    if (!SendHandshake()) return false;
    std::optional<uint32_t> code = ReadHandshakeAnswer(timeout);
    if (!code) return false;
    if (*code != 0) return Fail("handshake refused with code " + std::to_string(*code));
    return true;
}

bool CTestClient::SendTransferHandshake(std::span<const uint8_t> refNum, uint32_t dataSize,
                                        uint16_t kind, std::string_view magic) {
    // The array starts as zeros, so a short magic or reference number is padded, and the last two
    // bytes, which no field fills, go out as 0.
    uint8_t bytes[16] = {};
    std::memcpy(bytes, magic.data(), std::min<size_t>(magic.size(), 4));
    std::memcpy(bytes + 4, refNum.data(), std::min<size_t>(refNum.size(), 4));
    UBytes::PutU32(bytes + 8, dataSize);
    UBytes::PutU16(bytes + 12, kind);
    return SendRaw(bytes);
}

std::optional<std::vector<uint8_t>> CTestClient::ReadBytes(size_t n, Duration timeout) {
    // Nothing is removed from received_ until all n bytes are there, so a caller may try again
    // after a timeout without losing its place. With n = 0 this succeeds at once with an empty
    // vector.
    if (!ReceiveAtLeast(n, Clock::now() + timeout)) {
        Fail("fewer than " + std::to_string(n) + " bytes (" + std::to_string(received_.size()) +
             ") within " + Millis(timeout) + ": " + problem_);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(received_.begin(), received_.begin() + ptrdiff_t(n));
    received_.erase(received_.begin(), received_.begin() + ptrdiff_t(n));
    return bytes;
}

bool CTestClient::SendRaw(std::span<const uint8_t> bytes, Duration timeout) {
    if (!IsWebSocket()) return SendWire(bytes, timeout);
    // One masked binary frame (the mask is fixed: the server must only
    // require one, and tests read the frames they send).
    static constexpr uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
    // 0x82 marks a final fragment with the binary opcode. The top bit of the length byte says that
    // the payload is masked: 5 bytes give 0x85, 300 bytes give FE 01 2C, and 65536 bytes give FF
    // followed by an 8-byte length. An empty payload still sends a frame, while a plain stream
    // sends nothing for it.
    std::vector<uint8_t> frame{0x82};
    if (bytes.size() < 126) {
        frame.push_back(uint8_t(0x80 | bytes.size()));
    } else if (bytes.size() <= 0xFFFF) {
        frame.insert(frame.end(), {0xFE, uint8_t(bytes.size() >> 8), uint8_t(bytes.size())});
    } else {
        frame.push_back(0xFF);
        for (int i = 7; i >= 0; --i) frame.push_back(uint8_t(uint64_t(bytes.size()) >> (8 * i)));
    }
    frame.insert(frame.end(), kMask, kMask + 4);
    for (size_t i = 0; i < bytes.size(); ++i) frame.push_back(bytes[i] ^ kMask[i % 4]);
    return SendWire(frame, timeout);
}

bool CTestClient::SendWire(std::span<const uint8_t> bytes, Duration timeout) {
    if (fd_ < 0) return Fail("send: not connected");
    // The timeout covers the whole block, not each piece of it, so a peer that reads slowly cannot
    // stretch the call.
    Clock::time_point deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        bool wantsWrite = true;
        ssize_t n = SendOnce(bytes.data(), bytes.size(), &wantsWrite);
        if (n > 0) {
            // The span moves on only after bytes were taken. A retry after EAGAIN therefore passes
            // the same pointer and length again, as SSL_write requires of a repeated call.
            bytes = bytes.subspan(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Fail(std::string("send: ") + strerror(errno));
        pollfd p{fd_, short(wantsWrite ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, MillisLeft(deadline)) == 0)
            return Fail("send: the peer took nothing within " + Millis(timeout));
    }
    return true;
}

bool CTestClient::SendRaw(std::string_view bytes, Duration timeout) {
    return SendRaw(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                   timeout);
}

// An id given by the caller is used as it is and does not advance the counter, so a test that
// mixes both kinds can meet the same id twice. After 0xFFFFFFFF the counter wraps to 0 and is
// moved on to 1.
uint32_t CTestClient::NextID(uint32_t id) {
    if (id != 0) return id;
    if (++lastID_ == 0) lastID_ = 1;
    return lastID_;
}

std::optional<uint32_t> CTestClient::SendTransaction(uint16_t type, const CTestFields& fields,
                                                     uint32_t id) {
    std::vector<uint8_t> data = fields.Flatten();
    STestHeader header;
    header.type = type;
    header.id = NextID(id);
    header.totalSize = header.dataSize = uint32_t(data.size());
    if (!SendHeader(header, data)) return std::nullopt;
    return header.id;
}

std::optional<uint32_t> CTestClient::SendTransactionParts(uint16_t type, const CTestFields& fields,
                                                          std::span<const STestPart> parts,
                                                          uint32_t id) {
    std::vector<uint8_t> data = fields.Flatten();
    STestHeader header;
    header.type = type;
    header.id = NextID(id);
    std::span<const uint8_t> rest(data);
    // The parts share one id and type, and rest shrinks by what each one carried: 10 bytes cut as
    // 6 and 4 go out as bytes 0 to 5, then 6 to 9. Bytes that no part asks for are not sent, and
    // parts before an oversized one have already gone when the error is raised.
    for (const STestPart& part : parts) {
        if (part.dataSize > rest.size())
            RaiseErrorAt(errClass_General, errGen_BadParam, "CTestClient: part beyond the data",
                         __LINE__);
        header.totalSize = part.totalSize;
        header.dataSize = part.dataSize;
        if (!SendHeader(header, rest.first(part.dataSize))) return std::nullopt;
        rest = rest.subspan(part.dataSize);
    }
    return header.id;
}

bool CTestClient::SendHeader(const STestHeader& header, std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes(kTestHeaderSize);
    header.Encode(bytes.data());
    // Header and data are joined so that they leave in one SendRaw, which over a WebSocket makes
    // them one frame.
    bytes.insert(bytes.end(), data.begin(), data.end());
    return SendRaw(bytes);
}

CTestClient::EReceive CTestClient::ReceiveSome(Clock::time_point deadline) {
    if (fd_ < 0) return Report(EReceive::failed, "not connected");
    // The close is remembered, so later calls report it at once without touching the socket again.
    if (peerClosed_) return Report(EReceive::closed, "the peer closed the connection");
    uint8_t chunk[65536];
    for (;;) {
        bool wantsWrite = false;
        // Reading comes before polling, because TLS may already hold decrypted bytes that poll()
        // on the descriptor cannot see.
        ssize_t n = ReceiveOnce(chunk, sizeof chunk, &wantsWrite);
        if (n > 0 && IsWebSocket()) {
            size_t before = received_.size();
            wsInput_.insert(wsInput_.end(), chunk, chunk + n);
            TakeFrames();
            // Success means that payload has arrived. A ping or half a frame adds nothing to
            // received_, so the loop goes on waiting against the same deadline.
            if (received_.size() > before) return EReceive::got;
            if (!wsClosed_) continue;
            n = 0;  // the close frame ends the stream
        }
        if (n > 0) {
            received_.insert(received_.end(), chunk, chunk + n);
            if (received_.size() <= kMaxBuffered) return EReceive::got;
            return Report(EReceive::failed, "the peer sent over 64 MiB that nobody read");
        }
        if (n == 0 || errno == ECONNRESET) {
            peerClosed_ = true;
            return Report(EReceive::closed, n == 0 ? "the peer closed the connection"
                                                   : "the peer reset the connection");
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN)
            return Report(EReceive::failed, std::string("recv: ") + strerror(errno));
        pollfd p{fd_, short(wantsWrite ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, MillisLeft(deadline)) == 0) return Report(EReceive::timedOut, "timed out");
    }
}

// May buffer more than n bytes, since ReceiveSome takes whatever has arrived; the surplus stays
// for later reads. Problem() is set by ReceiveSome when this fails.
bool CTestClient::ReceiveAtLeast(size_t n, Clock::time_point deadline) {
    while (received_.size() < n)
        if (ReceiveSome(deadline) != EReceive::got) return false;
    return true;
}

std::optional<STestTransaction> CTestClient::ReadFromStream(Clock::time_point deadline) {
    if (!ReceiveAtLeast(kTestHeaderSize, deadline)) return std::nullopt;
    // The header is decoded in place and stays in received_ until its data is complete. After a
    // timeout halfway through, the next call starts at the same header again and the stream
    // remains aligned.
    STestHeader header = STestHeader::Decode(received_.data());
    // The announced size is checked before any waiting, so an absurd value fails at once. The
    // header is not removed then, and later reads meet it again.
    if (header.dataSize > kMaxBuffered) {
        Fail("a header announces " + std::to_string(header.dataSize) + " data bytes");
        return std::nullopt;
    }
    size_t whole = kTestHeaderSize + header.dataSize;
    if (!ReceiveAtLeast(whole, deadline)) return std::nullopt;
    std::vector<uint8_t> data(received_.begin() + kTestHeaderSize, received_.begin() + whole);
    received_.erase(received_.begin(), received_.begin() + whole);
    return STestTransaction::Decode(header, std::move(data));
}

std::optional<STestTransaction> CTestClient::ReadTransaction(Duration timeout) {
    // Queued transactions arrived before anything still in the stream, so taking them first keeps
    // the order of arrival.
    if (!queued_.empty()) {
        STestTransaction t = std::move(queued_.front());
        queued_.pop_front();
        return t;
    }
    std::optional<STestTransaction> t = ReadFromStream(Clock::now() + timeout);
    if (!t) Fail("no transaction within " + Millis(timeout) + ": " + problem_);
    return t;
}

std::optional<STestTransaction> CTestClient::WaitFor(
    const std::function<bool(const STestTransaction&)>& match, Duration timeout) {
    // A match may be taken from the middle of the queue; the others keep their order. This search
    // needs no time, so it can succeed even with a timeout of 0.
    auto queuedMatch = std::find_if(queued_.begin(), queued_.end(), match);
    if (queuedMatch != queued_.end()) {
        STestTransaction t = std::move(*queuedMatch);
        queued_.erase(queuedMatch);
        return t;
    }
    // The deadline is fixed once, so a steady flow of transactions that do not match cannot
    // prolong the wait.
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        std::optional<STestTransaction> t = ReadFromStream(deadline);
        if (!t) {
            Fail("no matching transaction within " + Millis(timeout) + " (" +
                 std::to_string(queued_.size()) + " others queued): " + problem_);
            return std::nullopt;
        }
        if (match(*t)) return t;
        queued_.push_back(std::move(*t));
    }
}

std::optional<STestTransaction> CTestClient::WaitForTransaction(uint16_t type, Duration timeout) {
    // Replies are ruled out even when their type is equal; WaitForReply does the reverse and
    // matches by id among replies alone.
    return WaitFor([type](const STestTransaction& t) { return !t.isReply && t.type == type; },
                   timeout);
}

std::optional<STestTransaction> CTestClient::WaitForReply(uint32_t id, Duration timeout) {
    return WaitFor([id](const STestTransaction& t) { return t.isReply && t.id == id; }, timeout);
}

bool CTestClient::ReceivesNothing(Duration timeout) {
    // Anything already held would make the silence meaningless, so the test has to read it first.
    if (!queued_.empty() || !received_.empty())
        return Fail("already holds " + std::to_string(queued_.size()) + " transactions and " +
                    std::to_string(received_.size()) + " bytes");
    switch (ReceiveSome(Clock::now() + timeout)) {
        case EReceive::timedOut:
            // Running out of time is the success here, though ReceiveSome has by then left "timed
            // out" in Problem().
            return true;
        case EReceive::got:
            // What arrived stays in received_, so the test can still read it to see what it was.
            return Fail("received " + std::to_string(received_.size()) + " bytes");
        default:
            // A close or an error also breaks the silence; ReceiveSome has already put the reason
            // in Problem().
            return false;
    }
}

bool CTestClient::IsClosedByPeer(Duration timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        switch (ReceiveSome(deadline)) {
            case EReceive::got:
                // Bytes received before the close are kept and do not renew the deadline, so a
                // peer that keeps sending is still reported as open when the time is up.
                continue;
            case EReceive::closed:
                return true;
            case EReceive::timedOut:
                return Fail("still open after " + Millis(timeout));
            case EReceive::failed:
                return false;
        }
    }
}
