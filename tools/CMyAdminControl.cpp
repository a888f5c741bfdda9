/*
 * Finds out whether a folder's server is running and exchanges newline-ended JSON with it over a
 * Unix-domain socket. A CConnection connects when it is built; Request then sends one line, and
 * ReadLine gathers bytes in buffered_ until the answer's newline. WaitReadable comes before each
 * recv, so a silent server ends in a time-out and not in a hang. Trouble while connecting or
 * asking leaves through Fail, so an answer that is returned is a JSON object whose "ok" is true.
 */
#include "tools/CMyAdminControl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/CMyFolderLock.h"
#include "tools/CMyAdminTool.h"

namespace CMyAdminControl {

using CMyAdminTool::Fail;
using nlohmann::json;

namespace {

constexpr size_t kMaxAnswerBytes = size_t(256) << 20;

// Waits for the descriptor to be readable until the deadline; false on time-out.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so a signal that interrupts poll does not lengthen the
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond rounds down to 0 and counts as expired. A negative time
        // must not reach poll, which would take it as no limit.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, int(left.count()));
        // A hang-up or a socket error also counts as readable; the recv that follows reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// The server holds an exclusive lock (CMyFolderLock.h): a shared one cannot
// be had while it runs. A lock file the tool may not open (it is the
// owner's) cannot tell: the server's socket then answers or says no.
bool IsRunning(const std::string& dir) {
    std::string path = dir + "/" + CMyFolderLock::kFileName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Without a lock file no server holds it; any other failure to open it counts as running.
    if (fd < 0) return errno != ENOENT;
    // A shared lock that is granted proves that nobody holds the exclusive one; the close below
    // drops it again.
    bool held = flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

void RequireRunning(const std::string& dir) {
    if (!IsRunning(dir)) Fail("no server runs in " + dir + " (start it first)");
}

CConnection::CConnection(const std::string& dir) : dir_(dir) {
    std::string path = dir + "/" + kSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with a sun_path of 108 bytes, a path of 107 is the
    // longest taken.
    if (path.size() >= sizeof address.sun_path)
        Fail("the path of " + path + " is too long for a socket");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail(std::string("cannot make a socket: ") + strerror(errno));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
    // Kept before close, which may overwrite errno.
    int error = errno;
    // Fail throws out of the constructor, and the destructor does not run for an object that was
    // never finished, so the socket is closed here.
    close(fd_);
    fd_ = -1;
    std::string why = strerror(error);
    if (error == EACCES)
        why += " (the control socket is its owner's: run corvane-admin as the folder's owner)";
    if (error == ENOENT || error == ECONNREFUSED)
        why += " (the server runs without a control socket; its log says why)";
    Fail("cannot reach the server in " + dir + " at " + path + ": " + why);
}

CConnection::~CConnection() {
    if (fd_ >= 0) close(fd_);
}

json CConnection::Request(const json& request) {
    std::string line = request.dump() + "\n";
    for (size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would end the
        // tool without a message. send may take only part of the line, hence the loop.
        ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            Fail("the server in " + dir_ + " closed the control connection: " + strerror(errno));
        sent += size_t(n);
    }
    json answer;
    try {
        answer = json::parse(ReadLine());
    } catch (const json::exception&) {
        Fail("the server in " + dir_ + " answered with something that is not JSON");
    }
    // An answer without "ok" counts as refused.
    if (!answer.is_object() || !answer.value("ok", false))
        Fail(answer.is_object() ? answer.value("error", "the request failed")
                                : "the request failed");
    return answer;
}

std::string CConnection::ReadLine() {
    // One deadline for the whole line: an answer that trickles in does not get 30 s afresh with
    // each piece.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    size_t scanned = 0;  // the bytes already looked through for a newline
    for (;;) {
        size_t end = buffered_.find('\n', scanned);
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            // Bytes after the newline stay for the next call, which therefore scans from 0 again.
            buffered_.erase(0, end + 1);
            return line;
        }
        scanned = buffered_.size();
        if (buffered_.size() > kMaxAnswerBytes) Fail("the server's answer is too long");
        if (!WaitReadable(fd_, deadline))
            Fail("the server in " + dir_ + " did not answer within " +
                 std::to_string(kTimeout.count()) + " s");
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means that the server closed its end; a part of a line received before that is
        // dropped.
        if (n <= 0)
            Fail("the server in " + dir_ +
                 " closed the control connection without an answer (it accepts only the "
                 "folder's owner and root)");
        buffered_.append(chunk, size_t(n));
    }
}

bool CConnection::WaitForClose() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
        if (!WaitReadable(fd_, deadline)) return false;
        char chunk[4096];
        // What still arrives is thrown away; only the end of the stream matters, and a reset
        // counts as one.
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
    }
}

json Request(const std::string& dir, const json& request) {
    CConnection connection(dir);
    return connection.Request(request);
}

}  // namespace CMyAdminControl
