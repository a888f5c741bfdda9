/*
 * Finds the folder of the client's settings and turns a TOML file into an SClientConfig. Read
 * fetches the text and passes it to Parse, which has a CReader check the entries one at a time and
 * store them. A key left out keeps the default of SClientConfig, and so does everything when the
 * file does not exist. Errors go through UsageError, with line and column once there is text to
 * point into.
 */
#include "client/CClientConfig.h"

#include <pwd.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/CClientArgs.h"

namespace CClientConfig {

namespace {

namespace fs = std::filesystem;

// An empty HOME counts as unset, and the user database is asked next. Its answer lies in storage
// that a later getpwuid may overwrite, so it is copied into the returned string.
std::optional<std::string> HomeFolder() {
    if (const char* home = getenv("HOME"); home && *home) return home;
    if (const passwd* user = getpwuid(getuid()); user && user->pw_dir) return user->pw_dir;
    return std::nullopt;
}

// What the reader holds while it walks the table: the file, for the errors.
class CReader {
public:
    explicit CReader(const std::string& path) : path_(path) {}

    // Gives messages such as "client.toml:3:8: port must be a whole number from 1 to 65534". The
    // readers below use their pointer right after a failed check would have called this, so it
    // must never return.
    [[noreturn]] void Refuse(const toml::source_position& at, const std::string& reason) const {
        UsageError(path_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
                   reason);
    }

    // Nothing is converted: nick = 5 is refused, not read as "5". An empty string passes here.
    std::string Text(const toml::node& node, std::string_view key) const {
        const toml::value<std::string>* value = node.as_string();
        if (value == nullptr) Refuse(node.source().begin, std::string(key) + " must be a string");
        return value->get();
    }

    bool Yes(const toml::node& node, std::string_view key) const {
        const toml::value<bool>* value = node.as_boolean();
        if (value == nullptr)
            Refuse(node.source().begin, std::string(key) + " must be true or false");
        return value->get();
    }

    // The range is checked in 64 bits before narrowing; unchecked, 70000 would turn into 4464. So
    // low and high must themselves fit uint16_t.
    uint16_t Number(const toml::node& node, std::string_view key, int64_t low, int64_t high) const {
        const toml::value<int64_t>* value = node.as_integer();
        if (value == nullptr || value->get() < low || value->get() > high)
            Refuse(node.source().begin, std::string(key) + " must be a whole number from " +
                                            std::to_string(low) + " to " + std::to_string(high));
        return uint16_t(value->get());
    }

    // A file named in the file: "~/" is the home folder, and a relative
    // path starts at the folder of client.toml.
    std::string File(const toml::node& node, std::string_view key) const {
        std::string path = Text(node, key);
        // Must come before path.front() below, which needs at least one character.
        if (path.empty()) Refuse(node.source().begin, std::string(key) + " must name a file");
        std::optional<std::string> home = HomeFolder();
        // substr(1) drops only the "~", so "~/pw" with the home /home/ann becomes /home/ann/pw.
        if (path.starts_with("~/") && home) return *home + path.substr(1);
        if (path.front() == '/') return path;
        fs::path folder = fs::path(path_).parent_path();
        // For "conf/client.toml" the file "pw" becomes "conf/pw"; a bare "client.toml" has no
        // parent, and "pw" stays as it is.
        return folder.empty() ? path : (folder / path).string();
    }

    void Take(const toml::key& key, const toml::node& node, SClientConfig& config) const {
        const std::string_view name = key.str();
        if (name == "host") {
            config.host = Text(node, name);
        } else if (name == "port") {
            // Stops at 65534 because transfers use the port above this one, which must still be a
            // valid port.
            config.port = Number(node, name, 1, 65534);
        } else if (name == "login") {
            config.login = Text(node, name);
        } else if (name == "password-file") {
            config.passwordFile = File(node, name);
        } else if (name == "nick") {
            config.nick = Text(node, name);
        } else if (name == "icon") {
            config.icon = Number(node, name, 0, 32767);
        } else if (name == "tls") {
            config.tls = Yes(node, name);
        } else if (name == "tls-fingerprint") {
            config.tlsFingerprint = Text(node, name);
        } else if (name == "tls-ca") {
            config.tlsCa = File(node, name);
        } else if (name == "accept-new") {
            config.acceptNew = Yes(node, name);
        } else {
            // Points at the key, not its value, so a misspelt setting is reported instead of
            // silently ignored. The list in the message is kept by hand beside the branches above.
            Refuse(key.source().begin,
                   "unknown key " + std::string(name) +
                       " (the keys are host, port, login, password-file, nick, icon, tls, "
                       "tls-fingerprint, tls-ca, accept-new)");
        }
    }

private:
    // A reference, so the string given to the constructor must outlive the reader.
    const std::string& path_;
};

}  // namespace

// XDG_CONFIG_HOME counts only as an absolute path; unset, empty or relative, it gives way to
// .config in the home folder. The folder is neither created nor checked.
std::optional<std::string> Folder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/corvane";
    std::optional<std::string> home = HomeFolder();
    if (!home) return std::nullopt;
    return *home + "/.config/corvane";
}

SClientConfig Read(const std::string& path) {
    std::error_code error;
    // Asked first because opening a folder as a stream can succeed and fail only on reading. With
    // the error code, a missing path gives false instead of throwing.
    if (fs::is_directory(path, error)) UsageError(path + " is a folder, not a file of settings");
    // Cleared so that the test below does not see a value left by an earlier call.
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        // No such file, or a parent that is not a folder, means no settings; other failures, such
        // as denied permission, are reported.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        UsageError("cannot read " + path + ": " + strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path);
}

// The path is not opened here; it serves the messages and the relative file names.
SClientConfig Parse(std::string_view text, const std::string& path) {
    CReader reader(path);
    toml::table table;
    try {
        table = toml::parse(text, std::string_view(path));
    } catch (const toml::parse_error& error) {
        reader.Refuse(error.source().begin, std::string(error.description()));
    }
    SClientConfig config;
    // The table is walked in the order of its sorted keys, not of the file, so of a wrong tls and
    // a wrong icon the icon is reported first.
    for (const auto& [key, node] : table) reader.Take(key, node, config);
    return config;
}

}  // namespace CClientConfig
