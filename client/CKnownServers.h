// The servers whose keys this user has trusted: the file known_servers in
// the client's configuration folder ($XDG_CONFIG_HOME/corvane, else
// ~/.config/corvane). A person may read and edit it; the client only ever
// appends to it.
//
//   file    := line*
//   line    := blank | "#" comment | address blanks fingerprint
//   address := host ":" port | "[" ipv6 "]" ":" port
//   fingerprint := "SHA256:" base64 (unpadded, 43 characters)
//
// Host names are kept in lower case (names are the same in any case); an
// address is kept as it was typed. A line that does not parse is left
// alone and counted as damaged (the client says so and goes on). A host and
// port may stand on more than one line: a key on any of them is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CKnownServers {
public:
    struct SEntry {
        std::string address;  // "host:port" as written in the file
        std::string fingerprint;
        size_t line = 0;  // 1-based
    };

    // The file's lines, parsed (the file need not exist).
    explicit CKnownServers(std::string path);
    static CKnownServers Parse(std::string path, std::string_view text);

    // The default place: $XDG_CONFIG_HOME/corvane/known_servers when that
    // variable names an absolute folder, else $HOME/.config/corvane/...
    static std::string DefaultPath();
    // How host and port are written in the file.
    static std::string AddressOf(std::string_view host, uint16_t port);
    // True when the text has the form of a fingerprint.
    static bool IsFingerprint(std::string_view text);

    const std::string& Path() const { return path_; }
    // The entries for an address, in file order.
    std::vector<SEntry> Find(const std::string& address) const;
    // The lines that did not parse (1-based).
    const std::vector<size_t>& Damaged() const { return damaged_; }

    // Appends the line, creating the folder (0700) and the file (0600) as
    // needed. Failure raises SClientError with exit_NoConnection and the
    // system's words (a key that cannot be remembered is not trusted).
    void Add(const std::string& address, const std::string& fingerprint);

private:
    CKnownServers() = default;
    void ParseText(std::string_view text);

    std::string path_;
    std::vector<SEntry> entries_;
    std::vector<size_t> damaged_;
};
