// How one run of the client decides to trust the server it encrypts to,
// from the options:
//
//   --tls-fingerprint SHA256:...  the key must be this one;
//   --tls-ca FILE                 the certificate chain must lead to FILE
//                                 and name the host (checked in the
//                                 handshake, CTlsStream);
//   neither                       trust on first use: the key must be the
//                                 one known_servers (CKnownServers) holds
//                                 for host:port. A host:port it does not
//                                 hold yet is asked about on a terminal, or
//                                 taken with --accept-new, and remembered.
//
// Every refusal raises SClientError with exit_NoConnection (3) and says
// why; a changed key names the file and the line that holds the old one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/CTlsStream.h"

class CClientOutput;

struct STlsOptions {
    bool on = false;         // --tls (implied by the options below)
    std::string pinned;      // --tls-fingerprint
    std::string caFile;      // --tls-ca
    bool acceptNew = false;  // --accept-new
};

class CServerTrust {
public:
    // A new key is asked about when standard input and standard error are
    // a terminal; known keys are kept in CKnownServers::DefaultPath().
    CServerTrust(const STlsOptions& options, CClientOutput& out);

    const CTlsSettings& Settings() const { return settings_; }

    enum class EApproval {
        trusted,   // pinned, verified, or known (or taken with --accept-new)
        askedNow,  // a person has just said yes: the handshake they waited on may be stale
    };
    // Decides on the key the server at host:port showed; refusals raise.
    EApproval Approve(const std::string& host, uint16_t port, const std::string& key);

private:
    // The question a terminal is asked, on standard error, answered on
    // standard input (a line: "yes" or "no"); none at the input's end.
    static std::optional<bool> AskTerminal(const std::string& question);
    EApproval ApproveKnown(const std::string& address, const std::string& key);

    const STlsOptions options_;
    CClientOutput& out_;
    const bool onTerminal_;
    CTlsSettings settings_;
};
