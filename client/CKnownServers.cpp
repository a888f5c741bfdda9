/*
 * Loads a text file of server keys, answers which fingerprints are recorded for an address, and
 * appends new ones. The constructor and Parse both go through ParseText, which sorts the lines
 * into entries and damaged line numbers. Add writes the file first and the list in memory after
 * it, so a later Find sees the new key without reading the file again. Find compares addresses
 * exactly, so callers should build them with AddressOf.
 */
#include "client/CKnownServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/CClientConfig.h"
#include "client/CClientError.h"

namespace {

constexpr std::string_view kFingerprintPrefix = "SHA256:";
constexpr size_t kDigestBase64 = 43;  // 32 bytes, unpadded
constexpr const char* kHeader =
    "# Keys of the servers corvane-client trusts, one a line: HOST:PORT FINGERPRINT.\n"
    "# Remove a line to be asked again the next time.\n";

bool IsBase64(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

bool IsPort(std::string_view text) {
    // At most five characters, all digits, keep std::stoul from throwing. "65535" passes and
    // "65536" fails on the last check.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(std::string(text)) <= 65535;
}

bool IsAddress(std::string_view text) {
    // The last colon is the one before the port, since an IPv6 host has colons of its own.
    // "[::1]:5500" splits into "[::1]" and "5500", while "::1:5500" is refused because its host
    // has colons but no brackets.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !IsPort(text.substr(colon + 1)))
        return false;
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') return host.size() > 2 && host.back() == ']';
    return host.find_first_of(" \t[]:") == std::string_view::npos;
}

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void FileFail(const std::string& what, const std::string& path) {
    ClientFail(exit_NoConnection, what + " " + path + ": " + strerror(errno));
}

// Makes the folders of `path` that are missing, each 0700.
void MakeFolders(const std::string& path) {
    // The search starts at 1 to pass over a leading '/'. Only parts followed by a '/' are made, so
    // for "/a/b/known_servers" these are "/a" and "/a/b", and the file name is left to open. A
    // folder that already exists is no error.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string folder = path.substr(0, at);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            FileFail("cannot make the folder", folder);
    }
}

}  // namespace

CKnownServers::CKnownServers(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    if (!in) {
        // A missing file is an empty list, as on a first run. Other failures are raised, so that
        // recorded keys are not taken for unknown ones.
        if (errno == ENOENT) return;
        FileFail("cannot read", path_);
    }
    std::ostringstream text;
    text << in.rdbuf();
    ParseText(text.str());
}

CKnownServers CKnownServers::Parse(std::string path, std::string_view text) {
    CKnownServers known;
    known.path_ = std::move(path);
    known.ParseText(text);
    return known;
}

void CKnownServers::ParseText(std::string_view text) {
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        // A last line without a new line ends at the end of the text; `at` then lies past it and
        // the loop stops.
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        line.remove_prefix(first);
        size_t gap = line.find_first_of(" \t");
        // A line with only one word leaves `second` at npos, so its fingerprint is empty and the
        // line counts as damaged.
        size_t second = gap == std::string_view::npos ? gap : line.find_first_not_of(" \t", gap);
        std::string_view address = line.substr(0, gap);
        std::string_view fingerprint =
            second == std::string_view::npos ? std::string_view() : line.substr(second);
        // Only trailing blanks are cut. Further words stay in the fingerprint, whose check then
        // fails.
        size_t tail = fingerprint.find_last_not_of(" \t");
        fingerprint = fingerprint.substr(0, tail == std::string_view::npos ? 0 : tail + 1);
        if (!IsAddress(address) || !IsFingerprint(fingerprint)) {
            damaged_.push_back(number);
            continue;
        }
        entries_.push_back({std::string(address), std::string(fingerprint), number});
    }
}

std::string CKnownServers::DefaultPath() {
    std::optional<std::string> folder = CClientConfig::Folder();
    if (!folder)
        ClientFail(exit_NoConnection,
                   "cannot find the home folder for known_servers (HOME is unset)");
    return *folder + "/known_servers";
}

std::string CKnownServers::AddressOf(std::string_view host, uint16_t port) {
    std::string name(host);
    in6_addr ipv6;
    // "::1" with port 5500 gives "[::1]:5500", its brackets keeping the port apart; "Example.ORG"
    // gives "example.org:5500".
    if (inet_pton(AF_INET6, name.c_str(), &ipv6) == 1) {
        name = "[" + name + "]";
    } else {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
    }
    return name + ":" + std::to_string(port);
}

bool CKnownServers::IsFingerprint(std::string_view text) {
    if (!text.starts_with(kFingerprintPrefix)) return false;
    std::string_view digest = text.substr(kFingerprintPrefix.size());
    return digest.size() == kDigestBase64 && std::all_of(digest.begin(), digest.end(), IsBase64);
}

std::vector<CKnownServers::SEntry> CKnownServers::Find(const std::string& address) const {
    std::vector<SEntry> found;
    for (const SEntry& entry : entries_)
        if (entry.address == address) found.push_back(entry);
    return found;
}

void CKnownServers::Add(const std::string& address, const std::string& fingerprint) {
    MakeFolders(path_);
    // O_RDWR is needed to read the last byte below, O_APPEND puts the write at the file's end, and
    // O_NOFOLLOW refuses a symbolic link as the file itself.
    int fd = open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) FileFail("cannot open", path_);
    struct stat status {};
    std::string text;
    if (fstat(fd, &status) == 0 && status.st_size == 0) {
        text = kHeader;
    } else {
        // An edited file may lack its final new line, and the new entry would then join the last
        // line. Starting from '\n' means that a failed read adds nothing.
        char last = '\n';
        if (pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n') text = "\n";
    }
    text += address + " " + fingerprint + "\n";
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close may change errno, so the value from write is kept for the message. An error from close
    // is reported only when the write itself succeeded.
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    errno = error;
    if (!written) FileFail("cannot write", path_);
    entries_.push_back({address, fingerprint, 0});
}
