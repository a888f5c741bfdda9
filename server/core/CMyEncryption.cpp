/*
 * Reads the encryption settings and brings the TLS context in line with them. ReadConf resolves
 * the mode and the paths without changing the object, and Load checks and adopts them. Start and
 * Reload both go through these two but end a failure differently: Start lets SMyEncryptionFailure
 * out, Reload turns it into a line for the log.
 */
#include "server/core/CMyEncryption.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "framework/UTlsIdentity.h"

namespace {

[[noreturn]] void Fail(std::string text) {
    throw SMyEncryptionFailure{std::move(text)};
}

// The key must be its owner's alone.
void CheckKeyFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        Fail("cannot read the key " + path + ": " + std::strerror(errno));
    // Any permission bit for group or others refuses the key: 0640 fails on the group's read bit,
    // while 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        Fail("the key " + path + " may be read by others than its owner (mode " + mode +
             "); make it readable by its owner only (chmod 600)");
    }
}

bool Encrypts(EMyTlsMode mode) {
    return mode != EMyTlsMode::off;
}

}  // namespace

CMyEncryption::SLoaded CMyEncryption::ReadConf() const {
    SMyServerConf conf;
    try {
        conf = CMyServerConf::Read(folder_);
    } catch (const SMyConfError& error) {
        Fail(error.text);
    }
    return {CMyServerConf::EffectiveTlsMode(conf, folder_),
            CMyServerConf::Resolve(folder_, conf.certificate),
            CMyServerConf::Resolve(folder_, conf.key)};
}

void CMyEncryption::Load(const SLoaded& loaded) {
    if (Encrypts(loaded.mode)) {
        CheckKeyFile(loaded.key);
        try {
            context_.Load(loaded.certificate, loaded.key);
        } catch (const STlsFailure& failure) {
            Fail(failure.text);
        }
    }
    // Reached only when the key check and the context load raised nothing, so a failed reload
    // leaves the mode and both paths as they were.
    mode_ = loaded.mode;
    certificate_ = loaded.certificate;
    key_ = loaded.key;
}

void CMyEncryption::Start() {
    Load(ReadConf());
}

std::string CMyEncryption::Reload() {
    try {
        SLoaded loaded = ReadConf();
        // Stops only a change between "off" and an encrypting mode; "on" to "required" goes
        // through Load.
        if (Encrypts(loaded.mode) != Encrypts(mode_))
            return std::string("Encryption mode \"") + CMyServerConf::ModeName(loaded.mode) +
                   "\" takes effect at the next start; mode \"" + CMyServerConf::ModeName(mode_) +
                   "\" stays";
        Load(loaded);
        // From "off" to "off" there is nothing to report, and the line is empty.
        if (!Encrypts(mode_)) return "";
        return std::string("Reloaded the certificate (mode \"") + CMyServerConf::ModeName(mode_) +
               "\", key " + UTlsIdentity::FingerprintOfFile(certificate_) + ")";
    } catch (const SMyEncryptionFailure& failure) {
        return "Encryption not reloaded: " + failure.text;
    } catch (const STlsFailure& failure) {
        // Load turns its own STlsFailure into the other type, so this one belongs to the
        // fingerprint, when the new certificate is already in use.
        return "Reloaded the certificate; its fingerprint cannot be shown: " + failure.text;
    }
}

std::vector<std::string> CMyEncryption::FilesRead() const {
    std::vector<std::string> files{CMyServerConf::Resolve(folder_, CMyServerConf::kFileName)};
    if (Encrypts(mode_)) {
        files.push_back(certificate_);
        files.push_back(key_);
    }
    return files;
}
