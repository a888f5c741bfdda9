// "Server.conf": the server folder's settings that the preferences file
// cannot hold, as TOML text the operator may edit. The server reads it at
// start-up and on SIGHUP; corvane-admin shows and sets its keys.
//
// A missing file means every default. A file that cannot be read, or that
// is not TOML, or that gives a key a value it cannot take, raises
// SMyConfError naming the file, the line and the column of the mistake.
// Keys the server does not know are refused the same way (a misspelt key
// would otherwise be a setting silently not applied).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class EMyTlsMode : uint8_t {
    off,       // every connection plain
    on,        // encrypted connections beside plain ones, on the same ports
    required,  // plain handshakes refused on both ports
};

struct SMyServerConf {
    // [tls] mode: as written; absent means "on" when the certificate and
    // the key both exist, else "off" (EffectiveTlsMode).
    std::optional<EMyTlsMode> tlsMode;
    // [tls] certificate and key: as written, relative to the folder unless
    // absolute.
    std::string certificate = "TLS/certificate.pem";
    std::string key = "TLS/key.pem";
    // [metrics] file: where the metrics text is written, relative to the
    // folder unless absolute; empty (the default) writes none.
    std::string metricsFile;
    // [metrics] interval: seconds between two writes of the file.
    uint32_t metricsInterval = 15;
    // trusted: IPv4 addresses (network order, as the transport gives a
    // peer's) that the flood guards never ban; they keep the per-address
    // connection limit.
    std::vector<uint32_t> trusted;
    // [web] enabled: whether the main port serves the web client beside its
    // own protocol; absent means yes when the folder "Web" lies beside the
    // program (EffectiveWebEnabled).
    std::optional<bool> webEnabled;
    // [web] head-timeout: seconds a web connection has to send a whole
    // request head, after it connects or after its last response.
    uint32_t webHeadTimeout = 10;
};

struct SMyConfError {
    std::string text;  // "Server.conf:3:8: ..." or "Server.conf: ..."
};

namespace CMyServerConf {

constexpr const char* kFileName = "Server.conf";
// A longer file is refused unread: it cannot be a settings file.
constexpr size_t kMaxFileSize = 64 * 1024;

// The keys, as the operator names them ("table.key").
// "trusted", a list, is not among them: the operator edits it in the file.
constexpr std::array<const char*, 7> kKeys = {"tls.mode",        "tls.certificate",  "tls.key",
                                              "metrics.file",    "metrics.interval", "web.enabled",
                                              "web.head-timeout"};
// The bounds of metrics.interval, in seconds.
constexpr uint32_t kMinMetricsInterval = 1;
constexpr uint32_t kMaxMetricsInterval = 86400;
// The bounds of web.head-timeout, in seconds.
constexpr uint32_t kMinWebHeadTimeout = 1;
constexpr uint32_t kMaxWebHeadTimeout = 300;
// The folder of the web client's files, beside the program.
constexpr const char* kWebFolder = "Web";

// Reads the folder's Server.conf (every default when it is missing). Raises
// SMyConfError when it cannot be read or holds a mistake.
SMyServerConf Read(const std::string& folder);
// The settings a Server.conf text holds; SMyConfError names the mistake.
SMyServerConf Parse(std::string_view text);

// Why VALUE cannot be set as KEY (an unknown key, a value the key cannot
// take), or nullopt when it can.
std::optional<std::string> Problem(std::string_view key, std::string_view value);
// The text with KEY (one of kKeys) set to VALUE: the key's value is
// rewritten in place, keeping the operator's comments and every other line;
// a missing key is added under its [table] header, a missing table at the
// end. The result is read back before it is returned, so it always parses
// and holds VALUE. Raises SMyConfError for an unknown key, a value the key
// cannot take, or a text that does not parse.
std::string WithValue(std::string_view text, std::string_view key, std::string_view value);
// WithValue applied to the folder's Server.conf (created when missing), the
// file replaced atomically (a temporary file, flushed, renamed over it).
// A failed write raises SError and leaves the old file as it was.
void Set(const std::string& folder, std::string_view key, std::string_view value);
// The value KEY has in the settings, as config show prints it ("" for a
// mode that is not written).
std::string ValueOf(const SMyServerConf& conf, std::string_view key);

// A path of the file resolved against the folder.
std::string Resolve(const std::string& folder, const std::string& path);

// The mode the server runs in: the one written, else "on" when the
// certificate and the key both exist.
EMyTlsMode EffectiveTlsMode(const SMyServerConf& conf, const std::string& folder);

// Whether the main port serves the web client: as written, else when the
// folder "Web" exists.
bool EffectiveWebEnabled(const SMyServerConf& conf, const std::string& folder);

const char* ModeName(EMyTlsMode mode);  // "off", "on", "required"
// The mode a name gives; nullopt for any other text.
std::optional<EMyTlsMode> ModeNamed(std::string_view name);

}  // namespace CMyServerConf
