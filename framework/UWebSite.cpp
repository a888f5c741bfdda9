/*
 * Decides which accepted connections get a web stream, shuts down those that wait too long for a
 * request head, and turns request fields into file paths, header blocks and WebSocket answers.
 * Streams enter and leave the deadline list through Wait and StopWaiting, and one timer, armed for
 * the oldest entry, drives Expire. For a file, the target passes through FilePathOf and then
 * OpenBeneath: the first judges the text, the second has the kernel enforce the folder boundary.
 */
#include "framework/UWebSite.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "framework/SError.h"
#include "framework/UDateTime.h"
#include "framework/UHttpRequest.h"
#include "framework/UWebStream.h"

namespace {

constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct SType {
    const char* extension;
    const char* type;
};
constexpr SType kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
    {"wav", "audio/wav"},
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(uint8_t(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// %XX decoded; nullopt-like "" with `bad` set for a broken escape.
std::string Decoded(std::string_view text, bool& bad) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be present: for "%4" the index 0 + 2 is not below the size 2, so the
        // escape is broken, while "%41" gives 4 * 16 + 1 = 65, an "A".
        int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0) {
            bad = true;
            return "";
        }
        out.push_back(char(high * 16 + low));
        i += 2;
    }
    return out;
}

struct SStatus {
    int code;
    const char* reason;
};
constexpr SStatus kStatuses[] = {
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {206, "Partial Content"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {416, "Range Not Satisfiable"},
    {431, "Request Header Fields Too Large"},
};

const char* ReasonOf(int code) {
    for (const SStatus& status : kStatuses)
        if (status.code == code) return status.reason;
    return "Error";
}

bool IsServedName(std::string_view name) {
    return !name.empty() && name.front() != '.';
}

}  // namespace

// A head time-out of 0 seconds is raised to 1, so `headMs_` is at least 1000.
CWebSite::CWebSite(const std::string& folder, CStreamChoice* tls, uint32_t headSeconds)
    : tls_(tls), headMs_(std::max<uint32_t>(headSeconds, 1) * 1000) {
    folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

CWebSite::~CWebSite() {
    while (oldest_) StopWaiting(*oldest_);
    UTimer::Dispose(timer_);
    if (folder_ >= 0) close(folder_);
}

std::unique_ptr<CTransportStream> CWebSite::StreamFor(uint8_t firstByte) {
    // The plain case is settled by this first byte, so that stream starts in HTTP mode; the TLS
    // case passes true because the first decrypted byte has yet to be looked at.
    if (UHttpRequest::CanBeginRequest(firstByte))
        return std::make_unique<CWebStream>(*this, nullptr, false);
    if (!tls_) return nullptr;
    std::unique_ptr<CTransportStream> tls = tls_->StreamFor(firstByte);
    if (!tls) return nullptr;
    return std::make_unique<CWebStream>(*this, std::move(tls), true);
}

// Appending keeps the list sorted by deadline, because every stream waits the same `headMs_`. A
// stream already in the list is unlinked first, so calling this again moves it to the end with a
// fresh deadline.
void CWebSite::Wait(CWebStream& stream) {
    StopWaiting(stream);
    stream.deadline_ = UDateTime::GetMilliseconds() + headMs_;
    stream.older_ = newest_;
    stream.newer_ = nullptr;
    if (newest_)
        newest_->newer_ = &stream;
    else
        oldest_ = &stream;
    newest_ = &stream;
    stream.waiting_ = true;
    // Only a stream that is alone in the list needs the timer started; otherwise it already runs
    // for an earlier deadline.
    if (oldest_ == &stream) Arm();
}

// The timer is left running even when the oldest stream leaves. It then fires early, Expire finds
// nothing due and arms it for the new oldest.
void CWebSite::StopWaiting(CWebStream& stream) {
    if (!stream.waiting_) return;
    if (stream.older_)
        stream.older_->newer_ = stream.newer_;
    else
        oldest_ = stream.newer_;
    if (stream.newer_)
        stream.newer_->older_ = stream.older_;
    else
        newest_ = stream.older_;
    stream.older_ = stream.newer_ = nullptr;
    stream.waiting_ = false;
}

void CWebSite::Arm() {
    if (!oldest_) return;
    uint64_t now = UDateTime::GetMilliseconds();
    // A deadline already reached gives a wait of 1 ms, so expiry still happens from the timer and
    // not inside this call.
    uint64_t wait = oldest_->deadline_ > now ? oldest_->deadline_ - now : 1;
    if (!timer_) timer_ = UTimer::NewStopped(OnTimer, this);
    UTimer::Start(timer_, uint32_t(std::max<uint64_t>(wait, 1)), false);
}

void CWebSite::OnTimer(void* context, void*, uint32_t, const void*, uint32_t) {
    static_cast<CWebSite*>(context)->Expire();
}

// A connection past its time-out is shut down: the transport then finds its
// end like any other and tells its owner.
void CWebSite::Expire() {
    uint64_t now = UDateTime::GetMilliseconds();
    while (oldest_ && oldest_->deadline_ <= now) {
        CWebStream& stream = *oldest_;
        // Unlinking comes first so that the loop advances to the next oldest; the descriptor is
        // only shut down here, not closed, since the transport still holds it.
        StopWaiting(stream);
        if (stream.fd_ >= 0) shutdown(stream.fd_, SHUT_RDWR);
    }
    Arm();
}

namespace UWebSite {

std::string_view ContentTypeOf(std::string_view path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot counts only after the last slash: "v1.2/readme" has no extension and falls through to
    // the bytes type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view extension = path.substr(dot + 1);
        for (const SType& type : kTypes)
            if (UHttpRequest::SameText(extension, type.extension)) return type.type;
    }
    return "application/octet-stream";
}

std::string FilePathOf(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (target.empty() || target.front() != '/') return "";
    if (target == "/") return "index.html";
    bool bad = false;
    // Decoding comes before the name checks, so "/%2e%2e/x" is judged as "../x" and refused for
    // its leading dot.
    std::string path = Decoded(target.substr(1), bad);
    if (bad || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return "";
    std::string_view rest = path;
    while (true) {
        size_t slash = rest.find('/');
        // Each name between slashes is checked, so "a//b" and "docs/" are refused too, for their
        // empty names.
        if (!IsServedName(rest.substr(0, slash))) return "";
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return path;
}

// On success the caller owns the descriptor and must close it; `size` is written only then.
int OpenBeneath(int folderFd, const std::string& path, uint64_t* size) {
    if (folderFd < 0 || path.empty()) return -1;
    open_how how{};
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the check for a regular
    // file can turn it down.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The kernel applies these limits to every step of the path, symbolic links included, and also
    // refuses to cross into another mounted file system.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    int fd = int(syscall(SYS_openat2, folderFd, path.c_str(), &how, sizeof how));
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    *size = uint64_t(st.st_size);
    return fd;
}

bool IsHostText(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    // Colons and brackets admit forms such as "[::1]:8080"; spaces, semicolons and line ends fail,
    // since the text goes into a policy inside a header.
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(uint8_t(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

std::string ResponseHead(int status, std::string_view extra, std::string_view host, bool encrypted,
                         bool close) {
    std::string csp =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "connect-src 'self'";
    if (IsHostText(host)) csp += (encrypted ? " wss://" : " ws://") + std::string(host);
    csp += "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
    head += extra;
    head += "Content-Security-Policy: " + csp + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
    // A 101 gets no line here because its caller passes "Connection: Upgrade" in `extra`.
    if (status != 101) head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    return head + "\r\n";
}

std::string WebSocketAccept(std::string_view key) {
    // The key is hashed as the text that was sent, without decoding its base64.
    std::string text = std::string(key) + kWebSocketGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        RaiseError(errClass_Memory, errMem_OutOfMemory);
    // Base64 makes 4 characters of every 3 bytes begun, plus a closing NUL: the 20 bytes of SHA-1
    // become 28 characters, and `n` leaves out the NUL.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(encoded, digest, int(length));
    return std::string(reinterpret_cast<char*>(encoded), size_t(n));
}

}  // namespace UWebSite
