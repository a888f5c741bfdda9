/*
 * Carries a plain connection's bytes straight between the caller and the kernel and turns each
 * system call's result into an EStream outcome. A call interrupted by a signal is repeated at
 * once, while a socket that is not ready becomes a wait the caller must act on. The stream object
 * keeps nothing between calls, so one instance can serve every plain connection.
 */
#include "framework/UTransportStream.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

bool IsNoRoom(int error) {
    return error == ENOBUFS || error == ENOMEM || error == EMSGSIZE;
}

// What a failed call on the socket means. EINTR is retried by the callers
// below; EAGAIN waits for `wanted`.
SStreamResult Refused(int error, EStream wanted) {
    if (error == EAGAIN || error == EWOULDBLOCK) return {wanted};
    return {IsNoRoom(error) ? EStream::NoRoom : EStream::Failed};
}

class CPlainTcpStream final : public CTransportStream {
public:
    SStreamResult Read(int fd, void* data, size_t capacity) override {
        for (;;) {
            ssize_t n = recv(fd, data, capacity, 0);
            if (n > 0) return {EStream::Moved, size_t(n)};
            // A zero `capacity` would also make recv return 0, so callers must offer room or they
            // would see a false end.
            if (n == 0) return {EStream::Ended};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {EStream::WantsRead};
            return {EStream::Failed};
        }
    }

    SStreamResult Write(int fd, const iovec* parts, int count) override {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(parts);
        message.msg_iovlen = size_t(count);
        for (;;) {
            ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return {EStream::Moved, size_t(n)};
            if (errno != EINTR) return Refused(errno, EStream::WantsWrite);
        }
    }

    bool CanSendFile() const override { return true; }

    // sendfile cannot be told MSG_NOSIGNAL: UTransport::Init ignores SIGPIPE.
    SStreamResult SendFile(int fd, int file, uint64_t offset, size_t length) override {
        for (;;) {
            // sendfile advances `position`, not `offset`, so a retry starts at the caller's place
            // again and the caller adds the moved bytes itself.
            off_t position = off_t(offset);
            ssize_t n = sendfile(fd, file, &position, length);
            if (n >= 0) return {EStream::Moved, size_t(n)};
            if (errno != EINTR) return Refused(errno, EStream::WantsWrite);
        }
    }
};

}  // namespace

namespace UTransportStream {

CTransportStream& PlainTcp() {
    static CPlainTcpStream stream;
    return stream;
}

}  // namespace UTransportStream
