// Server.conf as TOML, read with tomlplusplus. What the file may hold:
//
//   [tls]
//   mode = "off" | "on" | "required"      # absent: "on" when both files exist
//   certificate = "TLS/certificate.pem"   # relative to the folder unless absolute
//   key = "TLS/key.pem"
//
//   trusted = ["127.0.0.1", ...]          # top level: IPv4 addresses, dotted
//
//   [metrics]
//   file = "Metrics.prom"                 # relative to the folder unless absolute; "" none
//   interval = 15                         # seconds, 1 to 86400
//
//   [web]
//   enabled = true | false                # absent: true when the folder "Web" exists
//   head-timeout = 10                     # seconds, 1 to 300
//
// Any other table or key, and a value of another type, is a mistake named by
// its line and column. tomlplusplus counts columns in characters from 1 and
// ends a value's region one character after it; WithValue turns both into
// byte offsets of the text to rewrite one value in place.
#include "store/CMyServerConf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "framework/UFileHost.h"
#include "framework/UFileIO.h"

namespace {

// Server.conf holds no secret (the key is a file of its own).
constexpr mode_t kNewFileMode = 0644;

[[noreturn]] void Refuse(const std::string& reason) {
    throw SMyConfError{std::string(CMyServerConf::kFileName) + ": " + reason};
}

[[noreturn]] void Refuse(const toml::source_position& at, const std::string& reason) {
    throw SMyConfError{std::string(CMyServerConf::kFileName) + ":" + std::to_string(at.line) + ":" +
                       std::to_string(at.column) + ": " + reason};
}

std::string KeyList() {
    std::string list;
    for (const char* key : CMyServerConf::kKeys)
        list += list.empty() ? key : std::string(", ") + key;
    return list + ", trusted";
}

toml::table ParseTree(std::string_view text) {
    try {
        return toml::parse(text, std::string_view(CMyServerConf::kFileName));
    } catch (const toml::parse_error& error) {
        Refuse(error.source().begin, std::string(error.description()));
    }
}

std::string StringOf(const toml::node& node, const std::string& key) {
    const toml::value<std::string>* value = node.as_string();
    if (value == nullptr) Refuse(node.source().begin, key + " must be a string (in quotes)");
    return value->get();
}

// The reason VALUE cannot be KEY's, or nullopt when it can.
std::optional<std::string> PathProblem(std::string_view key, std::string_view path) {
    if (path.empty()) return std::string(key) + " must name a file";
    if (path.find('\0') != std::string_view::npos)
        return std::string(key) + " must not hold a NUL character";
    return std::nullopt;
}

std::string PathOf(const toml::node& node, const std::string& key) {
    std::string path = StringOf(node, key);
    if (std::optional<std::string> problem = PathProblem(key, path))
        Refuse(node.source().begin, *problem);
    return path;
}

std::string ModeProblem(std::string_view name) {
    return "tls.mode must be \"off\", \"on\" or \"required\", not \"" + std::string(name) + "\"";
}

EMyTlsMode ModeOf(const toml::node& node) {
    std::string name = StringOf(node, "tls.mode");
    std::optional<EMyTlsMode> mode = CMyServerConf::ModeNamed(name);
    if (!mode) Refuse(node.source().begin, ModeProblem(name));
    return *mode;
}

// The table's entries in the order the text gives them (the table keeps
// them sorted by name), so that the first mistake in the file is the one
// named.
struct SEntry {
    const toml::key* key;
    const toml::node* value;
};
std::vector<SEntry> InTextOrder(const toml::table& table) {
    std::vector<SEntry> entries;
    for (auto&& [key, value] : table) entries.push_back({&key, &value});
    std::sort(entries.begin(), entries.end(), [](const SEntry& a, const SEntry& b) {
        return a.key->source().begin < b.key->source().begin;
    });
    return entries;
}

// A key that holds whole seconds within bounds, as the file and the tool
// take it.
struct SSecondsKey {
    const char* name;
    uint32_t min;
    uint32_t max;
};
constexpr SSecondsKey kInterval = {"metrics.interval", CMyServerConf::kMinMetricsInterval,
                                   CMyServerConf::kMaxMetricsInterval};
constexpr SSecondsKey kHeadTimeout = {"web.head-timeout", CMyServerConf::kMinWebHeadTimeout,
                                      CMyServerConf::kMaxWebHeadTimeout};

std::string SecondsProblem(const SSecondsKey& key) {
    return std::string(key.name) + " must be a whole number of seconds from " +
           std::to_string(key.min) + " to " + std::to_string(key.max);
}

// VALUE as the tool takes it: digits only, no leading zero, within bounds.
std::optional<uint32_t> SecondsNamed(std::string_view value, const SSecondsKey& key) {
    if (value.empty() || value.size() > 5 || value[0] == '0') return std::nullopt;
    uint32_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + uint32_t(c - '0');
    }
    if (seconds < key.min || seconds > key.max) return std::nullopt;
    return seconds;
}

// The node as the file holds it: a TOML integer within bounds.
uint32_t SecondsOf(const toml::node& node, const SSecondsKey& key) {
    const toml::value<int64_t>* value = node.as_integer();
    if (value == nullptr || value->get() < key.min || value->get() > key.max)
        Refuse(node.source().begin, SecondsProblem(key));
    return uint32_t(value->get());
}

// The keys whose values the file holds as TOML numbers or booleans, written
// as they are typed rather than as strings.
bool IsBareValue(std::string_view key) {
    return key == "metrics.interval" || key == "web.enabled" || key == "web.head-timeout";
}

// metrics.file may be empty (no file); otherwise it is a path.
std::string MetricsFileOf(const toml::node& node) {
    std::string path = StringOf(node, "metrics.file");
    if (path.empty()) return path;
    if (std::optional<std::string> problem = PathProblem("metrics.file", path))
        Refuse(node.source().begin, *problem);
    return path;
}

void ReadMetrics(const toml::node& node, SMyServerConf& conf) {
    const toml::table* metrics = node.as_table();
    if (metrics == nullptr) Refuse(node.source().begin, "metrics must be a table ([metrics])");
    for (auto [key, value] : InTextOrder(*metrics)) {
        if (*key == "file") {
            conf.metricsFile = MetricsFileOf(*value);
        } else if (*key == "interval") {
            conf.metricsInterval = SecondsOf(*value, kInterval);
        } else {
            Refuse(key->source().begin, "unknown key metrics." + std::string(key->str()) +
                                            " (the keys are " + KeyList() + ")");
        }
    }
}

// trusted: a list of dotted IPv4 addresses.
void ReadTrusted(const toml::node& node, SMyServerConf& conf) {
    const toml::array* list = node.as_array();
    if (list == nullptr)
        Refuse(node.source().begin, "trusted must be a list of addresses ([\"127.0.0.1\"])");
    for (const toml::node& item : *list) {
        std::string text = StringOf(item, "each trusted address");
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) != 1)
            Refuse(item.source().begin, "trusted holds \"" + text +
                                            "\", which is not an IPv4 address such as 127.0.0.1");
        conf.trusted.push_back(address.s_addr);
    }
}

void ReadTls(const toml::node& node, SMyServerConf& conf) {
    const toml::table* tls = node.as_table();
    if (tls == nullptr) Refuse(node.source().begin, "tls must be a table ([tls])");
    for (auto [key, value] : InTextOrder(*tls)) {
        if (*key == "mode") {
            conf.tlsMode = ModeOf(*value);
        } else if (*key == "certificate") {
            conf.certificate = PathOf(*value, "tls.certificate");
        } else if (*key == "key") {
            conf.key = PathOf(*value, "tls.key");
        } else {
            Refuse(key->source().begin, "unknown key tls." + std::string(key->str()) +
                                            " (the keys are " + KeyList() + ")");
        }
    }
}

void ReadWeb(const toml::node& node, SMyServerConf& conf) {
    const toml::table* web = node.as_table();
    if (web == nullptr) Refuse(node.source().begin, "web must be a table ([web])");
    for (auto [key, value] : InTextOrder(*web)) {
        if (*key == "enabled") {
            const toml::value<bool>* enabled = value->as_boolean();
            if (enabled == nullptr)
                Refuse(value->source().begin, "web.enabled must be true or false");
            conf.webEnabled = enabled->get();
        } else if (*key == "head-timeout") {
            conf.webHeadTimeout = SecondsOf(*value, kHeadTimeout);
        } else {
            Refuse(key->source().begin, "unknown key web." + std::string(key->str()) +
                                            " (the keys are enabled, head-timeout)");
        }
    }
}

[[noreturn]] void CannotRead(const char* why) {
    Refuse(std::string("cannot read it: ") + why);
}

// The whole file, or nullopt when there is none.
std::optional<std::string> ReadText(const std::string& path) {
    UFileHost::CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0 && errno == ENOENT) return std::nullopt;
    if (fd.Get() < 0) CannotRead(strerror(errno));
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) CannotRead(strerror(errno));
    if (!S_ISREG(st.st_mode)) CannotRead("it is not a file");
    if (uint64_t(st.st_size) > CMyServerConf::kMaxFileSize) CannotRead("it is larger than 64 KiB");
    std::string text(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = read(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) CannotRead(strerror(errno));
        if (n == 0) break;  // shrunk meanwhile: what is there
        done += size_t(n);
    }
    text.resize(done);
    return text;
}

// The file a write replaces: the target of a link the operator put there, so
// that the link stays.
std::string WriteTarget(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// "tls.mode" as its table and its key; nullopt for a key the file cannot hold.
struct SKeyName {
    std::string table;
    std::string name;
};
std::optional<SKeyName> Split(std::string_view key) {
    for (const char* known : CMyServerConf::kKeys) {
        if (key != known) continue;
        size_t dot = key.find('.');
        return SKeyName{std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
    }
    return std::nullopt;
}

// VALUE as a TOML basic string.
std::string Quoted(std::string_view value) {
    std::string quoted = "\"";
    for (char c : value) {
        auto byte = uint8_t(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04X", unsigned(byte));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The byte offset of a position: LINE counts lines from 1, COLUMN the
// characters (UTF-8 sequences) of that line from 1.
size_t OffsetOf(std::string_view text, const toml::source_position& at) {
    size_t offset = 0;
    for (uint32_t line = 1; line < at.line; ++line) {
        offset = text.find('\n', offset);
        if (offset == std::string_view::npos) return text.size();
        ++offset;
    }
    for (uint32_t column = 1; column < at.column && offset < text.size(); ++column) {
        ++offset;
        while (offset < text.size() && (uint8_t(text[offset]) & 0xC0) == 0x80) ++offset;
    }
    return offset;
}

// The offset just after the newline that ends LINE (the text's end if none).
size_t EndOfLine(std::string_view text, uint32_t line) {
    size_t start = OffsetOf(text, toml::source_position{line, 1});
    size_t newline = text.find('\n', start);
    return newline == std::string_view::npos ? text.size() : newline + 1;
}

bool IsHeaderLine(std::string_view text, uint32_t line) {
    size_t start = OffsetOf(text, toml::source_position{line, 1});
    size_t first = text.find_first_not_of(" \t", start);
    return first != std::string_view::npos && text[first] == '[' && text.substr(first, 2) != "[[";
}

std::string Rewritten(std::string_view text, const toml::table& tree, const SKeyName& key,
                      const std::string& quoted) {
    std::string result(text);
    const toml::node* tableNode = tree.get(key.table);
    if (tableNode == nullptr) {
        if (!result.empty()) result += result.back() == '\n' ? "\n" : "\n\n";
        return result + "[" + key.table + "]\n" + key.name + " = " + quoted + "\n";
    }
    const toml::table& table = *tableNode->as_table();
    if (const toml::node* existing = table.get(key.name)) {
        size_t begin = OffsetOf(text, existing->source().begin);
        size_t end = OffsetOf(text, existing->source().end);
        return result.replace(begin, end - begin, quoted);
    }
    const toml::source_position at = table.source().begin;
    if (table.is_inline() || !IsHeaderLine(text, at.line))
        Refuse(at, key.table + " is not written as a [" + key.table + "] table; add " + key.table +
                       "." + key.name + " there by hand");
    const size_t end = EndOfLine(text, at.line);
    const bool ended = end > 0 && text[end - 1] == '\n';  // else the header ends the text
    return result.insert(end, (ended ? "" : "\n") + key.name + " = " + quoted + "\n");
}

}  // namespace

namespace CMyServerConf {

SMyServerConf Read(const std::string& folder) {
    std::optional<std::string> text = ReadText(Resolve(folder, kFileName));
    return text ? Parse(*text) : SMyServerConf{};
}

SMyServerConf Parse(std::string_view text) {
    toml::table tree = ParseTree(text);
    SMyServerConf conf;
    for (auto [key, value] : InTextOrder(tree)) {
        if (*key == "tls") {
            ReadTls(*value, conf);
        } else if (*key == "metrics") {
            ReadMetrics(*value, conf);
        } else if (*key == "trusted") {
            ReadTrusted(*value, conf);
        } else if (*key == "web") {
            ReadWeb(*value, conf);
        } else if (value->is_table()) {
            Refuse(key->source().begin, "unknown table [" + std::string(key->str()) +
                                            "] (the keys are " + KeyList() + ")");
        } else {
            Refuse(key->source().begin,
                   "unknown key " + std::string(key->str()) + " (the keys are " + KeyList() + ")");
        }
    }
    return conf;
}

std::optional<std::string> Problem(std::string_view key, std::string_view value) {
    if (!Split(key)) return "unknown key " + std::string(key) + " (the keys are " + KeyList() + ")";
    if (key == "tls.mode")
        return ModeNamed(value) ? std::nullopt : std::optional<std::string>(ModeProblem(value));
    if (key == kInterval.name)
        return SecondsNamed(value, kInterval)
                   ? std::nullopt
                   : std::optional<std::string>(SecondsProblem(kInterval));
    if (key == "web.enabled")
        return value == "true" || value == "false"
                   ? std::nullopt
                   : std::optional<std::string>("web.enabled must be true or false");
    if (key == kHeadTimeout.name)
        return SecondsNamed(value, kHeadTimeout)
                   ? std::nullopt
                   : std::optional<std::string>(SecondsProblem(kHeadTimeout));
    if (key == "metrics.file" && value.empty()) return std::nullopt;  // no file
    return PathProblem(key, value);
}

std::string WithValue(std::string_view text, std::string_view key, std::string_view value) {
    if (std::optional<std::string> problem = Problem(key, value)) Refuse(*problem);
    const SMyServerConf before = Parse(text);
    const std::string result = Rewritten(text, ParseTree(text), *Split(key),
                                         IsBareValue(key) ? std::string(value) : Quoted(value));
    const SMyServerConf after = Parse(result);
    for (const char* other : kKeys) {
        const std::string expected = other == key ? std::string(value) : ValueOf(before, other);
        if (ValueOf(after, other) != expected)
            Refuse("setting " + std::string(key) + " would change " + other +
                   "; edit the file by hand");
    }
    return result;
}

void Set(const std::string& folder, std::string_view key, std::string_view value) {
    const std::string path = WriteTarget(Resolve(folder, kFileName));
    std::optional<std::string> text = ReadText(path);
    const std::string result = WithValue(text.value_or(""), key, value);
    struct stat st;
    // The operator's own permissions are kept.
    mode_t mode = text && stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : kNewFileMode;
    UFileSys::WriteFileAtomically(
        path, std::span(reinterpret_cast<const uint8_t*>(result.data()), result.size()), mode);
}

std::string ValueOf(const SMyServerConf& conf, std::string_view key) {
    if (key == "tls.mode") return conf.tlsMode ? ModeName(*conf.tlsMode) : "";
    if (key == "tls.certificate") return conf.certificate;
    if (key == "tls.key") return conf.key;
    if (key == "metrics.file") return conf.metricsFile;
    if (key == "metrics.interval") return std::to_string(conf.metricsInterval);
    if (key == "web.enabled") return conf.webEnabled ? (*conf.webEnabled ? "true" : "false") : "";
    if (key == "web.head-timeout") return std::to_string(conf.webHeadTimeout);
    return "";
}

std::string Resolve(const std::string& folder, const std::string& path) {
    if (path.starts_with('/') || folder.empty()) return path;
    return folder.back() == '/' ? folder + path : folder + "/" + path;
}

EMyTlsMode EffectiveTlsMode(const SMyServerConf& conf, const std::string& folder) {
    if (conf.tlsMode) return *conf.tlsMode;
    struct stat st;
    bool both = stat(Resolve(folder, conf.certificate).c_str(), &st) == 0 &&
                stat(Resolve(folder, conf.key).c_str(), &st) == 0;
    return both ? EMyTlsMode::on : EMyTlsMode::off;
}

bool EffectiveWebEnabled(const SMyServerConf& conf, const std::string& folder) {
    if (conf.webEnabled) return *conf.webEnabled;
    struct stat st;
    return stat(Resolve(folder, kWebFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* ModeName(EMyTlsMode mode) {
    switch (mode) {
        case EMyTlsMode::off:
            return "off";
        case EMyTlsMode::on:
            return "on";
        case EMyTlsMode::required:
            return "required";
    }
    return "off";
}

std::optional<EMyTlsMode> ModeNamed(std::string_view name) {
    for (EMyTlsMode mode : {EMyTlsMode::off, EMyTlsMode::on, EMyTlsMode::required})
        if (name == ModeName(mode)) return mode;
    return std::nullopt;
}

}  // namespace CMyServerConf
