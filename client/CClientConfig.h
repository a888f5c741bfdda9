// The client's configuration file: client.toml in the client's own folder
// (Folder below), for what a user would otherwise give at every run:
//
//   host = "chat.example.org"
//   port = 5500                     # 1 to 65534; transfers use port + 1
//   login = "alice"
//   password-file = "~/.cvpass"     # relative: from the folder of client.toml
//   nick = "Alice"
//   icon = 128                      # 0 to 32767
//   tls = true
//   tls-fingerprint = "SHA256:..."  # or tls-ca = "company-ca.pem"
//   accept-new = false
//
// Every key may be left out, and the command line's options win over the
// file's. A file that is not there is no error; an unknown key, a value of
// the wrong type or out of range, or a mistake of syntax is a usage error
// (exit_Usage) that names the file, the line and the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct SClientConfig {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::optional<std::string> login;         // UTF-8
    std::optional<std::string> passwordFile;  // resolved: absolute, or as the user wrote it
    std::optional<std::string> nick;          // UTF-8
    std::optional<uint16_t> icon;
    std::optional<bool> tls;
    std::optional<std::string> tlsFingerprint;
    std::optional<std::string> tlsCa;  // resolved like passwordFile
    std::optional<bool> acceptNew;
};

namespace CClientConfig {

constexpr const char* kFileName = "client.toml";

// The folder of the client's own files (client.toml, known_servers):
// $XDG_CONFIG_HOME/corvane when that is an absolute path, else
// ~/.config/corvane; none when there is no home folder to find.
std::optional<std::string> Folder();
// What the file at `path` says; nothing when it is not there.
SClientConfig Read(const std::string& path);
// What `text`, the file at `path`, says.
SClientConfig Parse(std::string_view text, const std::string& path);

}  // namespace CClientConfig
