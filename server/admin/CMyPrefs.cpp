#include "server/admin/CMyPrefs.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "framework/SError.h"
#include "server/admin/CMyPrefsFile.h"

namespace {

// The file is created readable and writable by the server's account only,
// since it holds the tracker passwords.
constexpr mode_t kFileMode = 0600;
constexpr const char* kTempSuffix = ".tmp";

std::string PathIn(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// --- File access. Plain POSIX for now; the only two places that touch the disk.

// At most maxBytes from the start of the file, or nullopt when it cannot be
// opened or read.
std::optional<std::vector<uint8_t>> ReadFileStart(const std::string& path, size_t maxBytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<uint8_t> bytes(maxBytes);
    size_t got = 0;
    while (got < maxBytes) {
        const ssize_t n = read(fd, bytes.data() + got, maxBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    close(fd);
    bytes.resize(got);
    return bytes;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes = bytes.subspan(size_t(n));
    }
    return true;
}

// Writes a fresh temporary file beside path with exactly the given mode,
// flushes it to the disk and renames it over path. Any failure removes the
// temporary file, leaves path as it was and raises the mapped system error.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
    const std::string temp = path + kTempSuffix;
    // A stale temporary file from an interrupted save is replaced; anything
    // else in its place (a folder) makes the save fail.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) RaiseSystemError(errno);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) RaiseSystemError(errno);
    // fchmod: the umask must not loosen or tighten the mode.
    const bool written = fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
    int error = written ? 0 : errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temp.c_str());  // best effort: the error raised is the first one
        RaiseSystemError(error);
    }
}

// A random non-zero number from the system's secure source (0 would be
// replaced again at every load, so it never counts as made).
uint32_t NewPassID() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) RaiseError(errClass_General, errGen_BadState);
    uint32_t id = 0;
    while (id == 0) id = randombytes_random();
    return id;
}

// The transport's by-name record from the tracker's address text.
void BuildAddress(SMyTracker& tracker) {
    const std::string_view text = tracker.trackerAddress.View();
    SNamedAddress& a = tracker.address;
    a.family = addrFamily_Name;
    a.port = text.find(':') == std::string_view::npos ? SMyTracker::kDefaultPort : 0;
    a.length = uint8_t(text.size());
    std::memset(a.text, 0, sizeof a.text);
    std::memcpy(a.text, text.data(), text.size());
}

bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

namespace CMyPrefs {

SMyPrefsLoad Load(const std::string& serverFolder) {
    SMyPrefsLoad result;
    const auto bytes = ReadFileStart(PathIn(serverFolder, kFileName), CMyPrefsFile::kMaxRead);
    result.existed = bytes.has_value();
    std::optional<SMySettings> parsed;
    if (bytes) parsed = CMyPrefsFile::Parse(*bytes);
    result.used = parsed.has_value();
    result.settings = parsed ? *parsed : Defaults();
    ApplyLoadRules(result.settings);
    return result;
}

void Save(const std::string& serverFolder, const SMySettings& settings) {
    const std::vector<uint8_t> image = CMyPrefsFile::Build(settings);
    WriteFileAtomically(PathIn(serverFolder, kFileName), image, kFileMode);
}

SMySettings Defaults() {
    return SMySettings{};
}

void ApplyLoadRules(SMySettings& settings) {
    if (settings.trackerPassID == 0) settings.trackerPassID = NewPassID();
    SMyTracker& first = settings.trackers[0];
    if (first.trackerAddress.Empty()) {
        SetTrackerAddress(first, kDefaultTrackerHost);
        first.trackerLogin.Clear();
        first.trackerPassword.Clear();
    }
    if (settings.serverPort == 0) settings.serverPort = SMySettings::kDefaultServerPort;
}

void SetTrackerAddress(SMyTracker& tracker, std::string_view text) {
    tracker.trackerAddress.Assign(text);
    BuildAddress(tracker);
}

void BuildTrackerAddresses(SMySettings& settings) {
    for (SMyTracker& t : settings.trackers) BuildAddress(t);
}

std::string OneWord(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && IsWhiteSpace(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !IsWhiteSpace(text[end])) ++end;
    std::string word(text.substr(start, end - start));
    for (char& c : word) {
        const auto byte = uint8_t(c);
        if (byte < 0x20 || byte > 0x7E) c = 'x';
    }
    return word;
}

}  // namespace CMyPrefs
