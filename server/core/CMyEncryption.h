// The server's encrypted connections: the mode Server.conf sets, and the
// TLS context made from its certificate and key, which the listeners offer
// to connections whose first byte asks for it (UTlsStream.h).
//
// Start reads Server.conf and, unless the mode is "off", the certificate
// and the key. A key file that anyone but its owner may read is refused (a
// copy of it would let another host pass for this server). Reload (SIGHUP)
// reads them again: a new context for new connections, the ones open keep
// theirs; when the reload fails, the context and the mode in use stay. A
// change between "off" and an encrypting mode changes which listeners offer
// TLS, and so waits for the next start; "on" and "required" change at once.
//
// Failures raise SMyEncryptionFailure with one line that says why (for the
// operator, and for the start-up's last word).
#pragma once

#include <string>
#include <vector>

#include "framework/UTlsStream.h"
#include "store/CMyServerConf.h"

struct SMyEncryptionFailure {
    std::string text;
};

class CMyEncryption {
public:
    explicit CMyEncryption(std::string folder) : folder_(std::move(folder)) {}

    void Start();
    // Returns the line for the log: what was reloaded, or why nothing was.
    std::string Reload();

    EMyTlsMode Mode() const { return mode_; }
    bool IsRequired() const { return mode_ == EMyTlsMode::required; }
    // What the listeners offer: null while the mode is "off".
    CStreamChoice* Choice() { return mode_ == EMyTlsMode::off ? nullptr : &context_; }
    // The files the server reads again on SIGHUP (the confinement keeps them
    // readable): Server.conf, and in an encrypting mode the certificate and
    // the key.
    std::vector<std::string> FilesRead() const;

private:
    struct SLoaded {
        EMyTlsMode mode;
        std::string certificate;  // resolved against the folder
        std::string key;
    };
    SLoaded ReadConf() const;
    void Load(const SLoaded& loaded);

    const std::string folder_;
    EMyTlsMode mode_ = EMyTlsMode::off;
    std::string certificate_;
    std::string key_;
    CTlsContext context_;
};
