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

#include <cstdint>
#include <optional>
#include <string>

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
};

struct SMyConfError {
    std::string text;  // "Server.conf:3:8: ..." or "Server.conf: ..."
};

namespace CMyServerConf {

constexpr const char* kFileName = "Server.conf";

// Reads the folder's Server.conf (every default when it is missing).
SMyServerConf Read(const std::string& folder);

// A path of the file resolved against the folder.
std::string Resolve(const std::string& folder, const std::string& path);

// The mode the server runs in: the one written, else "on" when the
// certificate and the key both exist.
EMyTlsMode EffectiveTlsMode(const SMyServerConf& conf, const std::string& folder);

const char* ModeName(EMyTlsMode mode);  // "off", "on", "required"

}  // namespace CMyServerConf
