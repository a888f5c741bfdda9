/*
 * A non-blocking TCP connection, optionally under TLS, with a buffer for each direction. Connect
 * comes first and StartTls, if wanted, before any data. ReceiveStep and SendStep make TLS look
 * like recv() and send(), so the loops above them handle both alike. ReadSome fills in_ and
 * Receive empties it; Send fills out_ and Flush empties it, with inAt_ and outAt_ marking what is
 * already consumed. Once closed_ is set, nothing more is read from the peer.
 */
#include "client/CClientSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "client/CClientError.h"

namespace {

constexpr size_t kReadStep = 64 * 1024;

// A host with a colon is an IPv6 address and gets brackets, so the port stays readable: "::1" and
// 5500 give "[::1]:5500".
std::string AddressText(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// A connected non-blocking socket to one of the addresses, or -1 with the
// reason of the last attempt in `why`.
int ConnectTo(const addrinfo* address, int timeoutMs, std::string& why) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address->ai_protocol);
    if (fd < 0) {
        why = strerror(errno);
        return -1;
    }
    int err = 0;
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            // The socket turns writable when the attempt has ended, well or badly. SO_ERROR then
            // tells which, and overwrites EINPROGRESS in `err` with 0 on success.
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, timeoutMs);
            socklen_t size = sizeof err;
            if (n == 0) {
                err = ETIMEDOUT;
            } else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
                err = errno;
            }
        }
    }
    if (err != 0) {
        why = strerror(err);
        close(fd);
        return -1;
    }
    // Small requests leave at once instead of waiting to be joined with later data. The result is
    // not checked, as the connection works without the option.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

CClientSocket::~CClientSocket() {
    // The TLS stream works on fd_, so it goes before the descriptor is closed.
    tls_.reset();
    if (fd_ >= 0) close(fd_);
}

void CClientSocket::Connect(const std::string& host, uint16_t port, int timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        ClientFail(exit_NoConnection,
                   "cannot connect to " + AddressText(host, port) + ": " + gai_strerror(rc));
    std::string why = "no address";
    // The timeout holds for each address, not for the whole call: two silent addresses at 10,000
    // ms take 20 seconds. `why` keeps the reason of the last one tried.
    for (const addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next)
        fd_ = ConnectTo(a, timeoutMs, why);
    freeaddrinfo(found);
    if (fd_ < 0)
        ClientFail(exit_NoConnection, "cannot connect to " + AddressText(host, port) + ": " + why);
    host_ = host;
    where_ = AddressText(host, port);
}

// Makes the object ready for another Connect. Leftover bytes are dropped, since they belong to the
// old connection and would corrupt the new one's stream.
void CClientSocket::Reset() {
    tls_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = false;
    in_.clear();
    inAt_ = 0;
    out_.clear();
    outAt_ = 0;
    readEvents_ = POLLIN;
    writeEvents_ = POLLOUT;
}

void CClientSocket::StartTls(const CTlsSettings& settings, int timeoutMs) {
    // Needs the descriptor and host_ that a successful Connect has set.
    tls_ = std::make_unique<CTlsStream>(settings, fd_, host_);
    tls_->Handshake(where_,
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

ssize_t CClientSocket::ReceiveStep(uint8_t* data, size_t capacity) {
    if (!tls_) return recv(fd_, data, capacity, 0);
    CTlsStream::SResult r = tls_->Read(data, capacity);
    // A TLS read may have to send something first; readEvents_ records which readiness the next
    // read depends on.
    readEvents_ = r.wait == CTlsStream::EWait::writable ? POLLOUT : POLLIN;
    if (r.wait == CTlsStream::EWait::none) return ssize_t(r.bytes);
    if (r.wait == CTlsStream::EWait::closed) return 0;
    errno = EAGAIN;
    return -1;
}

ssize_t CClientSocket::SendStep(const uint8_t* data, size_t length) {
    if (!tls_) return send(fd_, data, length, MSG_NOSIGNAL);
    CTlsStream::SResult r = tls_->Write(data, length);
    writeEvents_ = r.wait == CTlsStream::EWait::readable ? POLLIN : POLLOUT;
    if (r.wait == CTlsStream::EWait::none) return ssize_t(r.bytes);
    // EPIPE makes Flush treat the peer as gone, while EAGAIN makes it keep the rest for later.
    errno = r.wait == CTlsStream::EWait::closed ? EPIPE : EAGAIN;
    return -1;
}

// Reads until the socket has no more to give. This matters under TLS, where bytes already
// decrypted would not wake poll(). After a close, what is in the buffer can still be taken with
// Receive.
bool CClientSocket::ReadSome() {
    while (fd_ >= 0 && !closed_) {
        // The storage is reused only when everything has been consumed, so unread bytes keep their
        // place.
        if (inAt_ == in_.size()) {
            in_.clear();
            inAt_ = 0;
        }
        size_t at = in_.size();
        in_.resize(at + kReadStep);
        ssize_t n = ReceiveStep(in_.data() + at, kReadStep);
        // Cut back to what really arrived; an error or a close adds nothing.
        in_.resize(at + size_t(n > 0 ? n : 0));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closed_ = true;
    }
    return !closed_;
}

size_t CClientSocket::ReadInto(uint8_t* data, size_t capacity) {
    // Buffered bytes go first, or the stream would come out of order. The cap protects the cast: a
    // capacity of 4,294,967,296 would otherwise turn into 0.
    if (Buffered() > 0) return Receive(data, uint32_t(std::min<size_t>(capacity, UINT32_MAX)));
    if (fd_ < 0 || closed_) return 0;
    for (;;) {
        ssize_t n = ReceiveStep(data, capacity);
        if (n > 0) return size_t(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        closed_ = true;
        // 0 stands for "nothing yet" as well as "closed"; only the latter sets closed_.
        return 0;
    }
}

uint32_t CClientSocket::Receive(void* data, uint32_t capacity) {
    size_t n = std::min<size_t>(capacity, Buffered());
    if (n > 0) std::memcpy(data, in_.data() + inAt_, n);
    inAt_ += n;
    return uint32_t(n);
}

void CClientSocket::Send(const uint8_t* data, uint32_t length) {
    if (fd_ < 0 || closed_) return;
    // Asked before the new bytes are added. If older ones are still queued, the socket was full,
    // and sending is left to a later Flush.
    bool idle = !WantsWrite();
    out_.insert(out_.end(), data, data + length);
    if (idle) Flush();
}

void CClientSocket::Flush() {
    while (fd_ >= 0 && WantsWrite()) {
        ssize_t n = SendStep(out_.data() + outAt_, out_.size() - outAt_);
        if (n > 0) {
            // A partial send only moves the mark: with 100 bytes queued and 60 taken, the next
            // round sends the 40 from offset 60.
            outAt_ += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closed_ = true;  // the peer has gone; reading finds out the rest
        out_.clear();
        outAt_ = 0;
        return;
    }
    out_.clear();
    outAt_ = 0;
}

void CClientSocket::Disconnect() {
    // The TLS close goes out before shutdown() ends the sending side. The descriptor itself stays
    // open until Reset or the destructor.
    if (tls_ && !closed_) tls_->Close();
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    closed_ = true;
}
