#include "store/CMyPrefs.h"

#include <sodium.h>
#include <sys/stat.h>

#include <optional>
#include <span>
#include <vector>

#include "framework/SError.h"
#include "framework/UFileSys.h"
#include "store/CMyPrefsFile.h"

namespace {

// The file is created readable and writable by the server's account only,
// since it holds the tracker passwords.
constexpr mode_t kFileMode = 0600;

std::string PathIn(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// At most maxBytes from the start of the file, or nullopt when it cannot be
// found, opened or read: loading never fails on the file.
std::optional<std::vector<uint8_t>> ReadFileStart(const std::string& path, size_t maxBytes) {
    try {
        CFileRef file(path);
        UFileSys::Open(&file, fsMode_ReadShared);
        std::vector<uint8_t> bytes(maxBytes);
        bytes.resize(UFileSys::Read(&file, 0, bytes.data(), uint32_t(maxBytes)));
        return bytes;
    } catch (const SError&) {
        return std::nullopt;  // every default, as for a missing file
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
    // Replaced atomically: a failed save leaves the previous file as it was.
    UFileSys::WriteFileAtomically(PathIn(serverFolder, kFileName), image, kFileMode);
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
