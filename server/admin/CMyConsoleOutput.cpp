#include "server/admin/CMyConsoleOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "framework/SError.h"
#include "framework/UApplication.h"

CMyConsoleOutput::CMyConsoleOutput(int fd, size_t capacity) : capacity_(capacity) {
    Open(fd);
    UApplication::AddBeforeWaitHook(OnBeforeWait, this);
}

CMyConsoleOutput::~CMyConsoleOutput() {
    UApplication::RemoveBeforeWaitHook(OnBeforeWait, this);
    DrainBeforeExit();
    WatchWritable(false);
    if (restoreFlags_ >= 0) fcntl(fd_, F_SETFL, restoreFlags_);
    if (ownFd_) close(fd_);
}

void CMyConsoleOutput::Open(int fd) {
    fd_ = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // No stream there (closed at start): nothing can ever be written.
        broken_ = true;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        mode_ = EMode::socket;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;  // a file: writes do not wait
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        fd_ = own;
        ownFd_ = true;
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
        restoreFlags_ = flags;
}

void CMyConsoleOutput::WriteLine(std::string_view line) {
    if (broken_) return;
    if (dropped_ > 0 || PendingBytes() + line.size() > capacity_) {
        ++dropped_;
        return;
    }
    if (head_ > 0 && head_ >= pending_.size() / 2) {
        pending_.erase(0, head_);
        head_ = 0;
    }
    pending_.append(line);
}

void CMyConsoleOutput::Flush() {
    for (;;) {
        if (broken_) return;
        if (dropped_ > 0 && PendingBytes() <= capacity_ / 2) QueueDropNotice();
        if (PendingBytes() == 0 || !WriteSome()) break;
    }
    if (broken_) return;
    if (PendingBytes() == 0) {
        // A buffer that grew while the reader stalled is given back.
        if (pending_.capacity() > kKeptCapacity) pending_ = std::string();
        pending_.clear();
        head_ = 0;
    }
    WatchWritable(PendingBytes() > 0);
}

bool CMyConsoleOutput::WriteSome() {
    const char* data = pending_.data() + head_;
    size_t size = PendingBytes();
    ssize_t n = mode_ == EMode::socket ? send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : write(fd_, data, size);
    if (n > 0) {
        head_ += size_t(n);
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    Break(n < 0 ? errno : EIO);
    return false;
}

// Takes the place of the lines lost since the buffer filled up; the lines
// queued after it are those that came once there was room again.
void CMyConsoleOutput::QueueDropNotice() {
    std::string notice =
        std::to_string(dropped_) + (dropped_ == 1 ? " line" : " lines") + " dropped\n";
    dropped_ = 0;
    pending_.append(notice);
}

void CMyConsoleOutput::WatchWritable(bool on) {
    if (on == watching_) return;
    if (on) {
        try {
            UApplication::Watch(fd_, EPOLLOUT, OnWritable, this);
        } catch (const SError&) {
            // Not a stream epoll can watch (it then never reports "full"
            // either): the next turn's hook tries again.
            return;
        }
    } else {
        UApplication::Unwatch(fd_);
    }
    watching_ = on;
}

void CMyConsoleOutput::Break(int osError) {
    broken_ = true;
    pending_ = std::string();
    head_ = 0;
    dropped_ = 0;
    WatchWritable(false);
    if (exiting_) return;  // the application that would record it is going away
    SError error = ErrorFromSystem(osError);
    UApplication::PostMessage(msg_ErrorReport, &error, sizeof error, 10, nullptr, nullptr, nullptr);
}

// The server is quitting: a reader that is merely slow still gets the last
// lines, but one that never reads holds the exit up only for a bounded time.
void CMyConsoleOutput::DrainBeforeExit() {
    using Clock = std::chrono::steady_clock;
    exiting_ = true;
    const auto end = Clock::now() + std::chrono::milliseconds(kExitDrainMilliseconds);
    while (!broken_ && (PendingBytes() > 0 || dropped_ > 0)) {
        if (PendingBytes() == 0) QueueDropNotice();
        if (WriteSome()) continue;
        if (broken_) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd_, POLLOUT, 0};
        int ready = poll(&p, 1, int(left.count()));
        if (ready == 0 || (ready < 0 && errno != EINTR)) return;
    }
}

// While the stream is full the loop's watch says when it has room again, so
// a stalled reader costs no system call per turn.
void CMyConsoleOutput::OnBeforeWait(void* context) {
    auto* self = static_cast<CMyConsoleOutput*>(context);
    if (!self->watching_ && (self->PendingBytes() > 0 || self->dropped_ > 0)) self->Flush();
}

void CMyConsoleOutput::OnWritable(void* context, uint32_t) {
    static_cast<CMyConsoleOutput*>(context)->Flush();
}
