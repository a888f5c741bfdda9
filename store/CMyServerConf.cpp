// Server.conf as TOML, read with tomlplusplus. What the file may hold:
//
//   [tls]
//   mode = "off" | "on" | "required"      # absent: "on" when both files exist
//   certificate = "TLS/certificate.pem"   # relative to the folder unless absolute
//   key = "TLS/key.pem"
//
// Any other table or key, and a value of another type, is a mistake named by
// its line and column. tomlplusplus counts columns in characters from 1 and
// ends a value's region one character after it; WithValue turns both into
// byte offsets of the text to rewrite one value in place.
#include "store/CMyServerConf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/UFileIO.h"

namespace {

// Server.conf holds no secret: readable by all, like Prefs' neighbours.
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
    return list;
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

void ReadTls(const toml::node& node, SMyServerConf& conf) {
    const toml::table* tls = node.as_table();
    if (tls == nullptr) Refuse(node.source().begin, "tls must be a table ([tls])");
    for (auto&& [key, value] : *tls) {
        if (key == "mode") {
            conf.tlsMode = ModeOf(value);
        } else if (key == "certificate") {
            conf.certificate = PathOf(value, "tls.certificate");
        } else if (key == "key") {
            conf.key = PathOf(value, "tls.key");
        } else {
            Refuse(key.source().begin, "unknown key tls." + std::string(key.str()) +
                                           " (the keys are " + KeyList() + ")");
        }
    }
}

// The whole file, or nullopt when there is none.
std::optional<std::string> ReadText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) Refuse(std::string("cannot read it: ") + strerror(errno));
    struct stat st;
    std::string text;
    const char* problem = nullptr;
    if (fstat(fd, &st) != 0) {
        problem = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "it is not a file";
    } else if (uint64_t(st.st_size) > CMyServerConf::kMaxFileSize) {
        problem = "it is larger than 64 KiB";
    } else {
        text.resize(size_t(st.st_size));
        ssize_t n;
        do n = read(fd, text.data(), text.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            problem = strerror(errno);
        else
            text.resize(size_t(n));  // a file shrunk meanwhile: what is there
    }
    close(fd);
    if (problem != nullptr) Refuse(std::string("cannot read it: ") + problem);
    return text;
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
    return result.insert(EndOfLine(text, at.line), key.name + " = " + quoted + "\n");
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
    for (auto&& [key, value] : tree) {
        if (key == "tls") {
            ReadTls(value, conf);
        } else if (value.is_table()) {
            Refuse(key.source().begin, "unknown table [" + std::string(key.str()) +
                                           "] (the keys are " + KeyList() + ")");
        } else {
            Refuse(key.source().begin,
                   "unknown key " + std::string(key.str()) + " (the keys are " + KeyList() + ")");
        }
    }
    return conf;
}

std::optional<std::string> Problem(std::string_view key, std::string_view value) {
    if (!Split(key)) return "unknown key " + std::string(key) + " (the keys are " + KeyList() + ")";
    if (key == "tls.mode")
        return ModeNamed(value) ? std::nullopt : std::optional<std::string>(ModeProblem(value));
    return PathProblem(key, value);
}

std::string WithValue(std::string_view text, std::string_view key, std::string_view value) {
    if (std::optional<std::string> problem = Problem(key, value)) Refuse(*problem);
    const SMyServerConf before = Parse(text);
    const std::string result = Rewritten(text, ParseTree(text), *Split(key), Quoted(value));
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
    const std::string path = Resolve(folder, kFileName);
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
