// corvane-admin tls: the server's identity on encrypted connections, the
// certificate and key files that Server.conf names (TLS/certificate.pem and
// TLS/key.pem by default).
//
// init makes a self-signed ECDSA P-256 certificate with OpenSSL's own calls
// and prints its fingerprint, the text users compare with what their client
// shows. The key is written 0600 from its first byte (a temporary file made
// by mkostemp, renamed into place), in a folder made 0700 when missing:
// nobody but the server's account needs either. A running server never
// writes these files and reads them only at start-up and on SIGHUP, so init
// works while it runs and says that the new identity waits for either.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "framework/UFileIO.h"
#include "framework/UTlsIdentity.h"
#include "store/CMyServerConf.h"
#include "tools/CMyAdminControl.h"
#include "tools/CMyAdminTool.h"

namespace CMyAdminTool {

namespace {

namespace fs = std::filesystem;

// About 27 months: long enough to be no chore, short enough that a key
// forgotten on an old disk stops being trusted by a client that checks dates.
constexpr int kDefaultDays = 825;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kCertificateMode = 0644;
constexpr mode_t kFolderMode = 0700;

template <typename T, void (*Free)(T*)>
struct SFree {
    void operator()(T* p) const { Free(p); }
};
using TCertificate = std::unique_ptr<X509, SFree<X509, X509_free>>;
using TKey = std::unique_ptr<EVP_PKEY, SFree<EVP_PKEY, EVP_PKEY_free>>;
using TBio = std::unique_ptr<BIO, SFree<BIO, BIO_free_all>>;

int Days(const std::optional<std::string>& text) {
    if (!text) return kDefaultDays;
    int days = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), days);
    if (error != std::errc() || end != text->data() + text->size() || days < 1 || days > 36500)
        Usage("--days takes a whole number of days from 1 to 36500, not " + Quoted(*text));
    return days;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The folders above PATH, made owner-only where missing.
void MakeFolders(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty() || fs::is_directory(parent)) return;
    MakeFolders(parent.string());
    if (mkdir(parent.c_str(), kFolderMode) != 0 && errno != EEXIST)
        Fail("cannot make the folder " + parent.string() + ": " + strerror(errno));
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    try {
        UFileSys::WriteFileAtomically(
            path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode);
    } catch (const SError& error) {
        Fail("cannot write " + path + ": " + ErrorText(error));
    }
}

// The library's failures, in the operator's words.
template <typename F>
void SayingWhy(F&& work) {
    try {
        work();
    } catch (const STlsFailure& failure) {
        Fail(failure.text);
    }
}

void MakeIdentity(const std::string& dir, const STlsInitWords& words) {
    std::string name = words.name.value_or(HostName());
    int days = Days(words.days);
    bool force = words.force;
    CheckServerFolder(dir, EUse::change);
    const SMyServerConf conf = ReadConf(dir);
    const std::string certificate = CMyServerConf::Resolve(dir, conf.certificate);
    const std::string key = CMyServerConf::Resolve(dir, conf.key);
    for (const std::string& path : {key, certificate})
        if (!force && Exists(path))
            Fail(path + " exists already; --force replaces it (clients that know the old " +
                 "fingerprint will refuse the new one)");
    UTlsIdentity::SSelfSigned made;
    try {
        made = UTlsIdentity::MakeSelfSigned(name, days);
    } catch (const STlsFailure& failure) {
        Fail("cannot make the certificate: " + failure.text);
    }
    MakeFolders(key);
    MakeFolders(certificate);
    WriteFile(key, made.keyPem, kKeyMode);
    WriteFile(certificate, made.certificatePem, kCertificateMode);
    printf("certificate %s (for %s, %d days)\n", certificate.c_str(), name.c_str(), days);
    printf("key %s\n", key.c_str());
    printf("fingerprint %s\n", UTlsIdentity::FingerprintOfFile(certificate).c_str());
    if (conf.tlsMode == EMyTlsMode::off)
        printf("note: Server.conf sets tls.mode off; corvane-admin config set tls.mode on\n");
    if (CMyAdminControl::IsRunning(dir))
        printf(
            "note: the running server takes the new certificate on SIGHUP or at its next "
            "start\n");
    SayChanged(dir);
}

TCertificate LoadCertificate(const std::string& path) {
    TBio file(BIO_new_file(path.c_str(), "r"));
    if (!file && !Exists(path))
        Fail("no certificate at " + path + "; make one with: corvane-admin tls init");
    if (!file) Fail(UTlsIdentity::LibraryReason("cannot read " + path));
    TCertificate certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate) Fail(UTlsIdentity::LibraryReason(path + " holds no PEM certificate"));
    return certificate;
}

std::string Subject(X509* certificate) {
    TBio text(BIO_new(BIO_s_mem()));
    if (!text ||
        X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0)
        return "(unreadable)";
    char* data = nullptr;
    long length = BIO_get_mem_data(text.get(), &data);
    return std::string(data, size_t(length));
}

std::string Expiry(X509* certificate) {
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    tm when{};
    if (!ASN1_TIME_to_tm(notAfter, &when)) return "(unreadable)";
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when);
    return std::string(text) + (X509_cmp_current_time(notAfter) < 0 ? " (expired)" : "");
}

// What the server will say of the key beside the certificate.
std::string KeyState(const std::string& path, X509* certificate) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string("(") + strerror(errno) + ")";
    if ((st.st_mode & 077) != 0)
        return "(readable by others than its owner: the server refuses it)";
    TBio file(BIO_new_file(path.c_str(), "r"));
    TKey key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return UTlsIdentity::LibraryReason("(unreadable") + ")";
    return X509_check_private_key(certificate, key.get()) == 1
               ? ""
               : UTlsIdentity::LibraryReason("(does not match the certificate") + ")";
}

void ShowIdentity(const std::string& dir) {
    CheckServerFolder(dir);
    const SMyServerConf conf = ReadConf(dir);
    const std::string path = CMyServerConf::Resolve(dir, conf.certificate);
    TCertificate certificate = LoadCertificate(path);
    const std::string key = CMyServerConf::Resolve(dir, conf.key);
    const std::string keyState = KeyState(key, certificate.get());
    printf("certificate %s\n", path.c_str());
    printf("subject %s\n", Subject(certificate.get()).c_str());
    printf("expires %s\n", Expiry(certificate.get()).c_str());
    printf("key %s%s%s\n", key.c_str(), keyState.empty() ? "" : " ", keyState.c_str());
    printf("fingerprint %s\n", UTlsIdentity::Fingerprint(certificate.get()).c_str());
}

}  // namespace

void TlsInit(const std::string& dir, const STlsInitWords& words) {
    SayingWhy([&] { MakeIdentity(dir, words); });
}

void TlsShow(const std::string& dir) {
    SayingWhy([&] { ShowIdentity(dir); });
}

}  // namespace CMyAdminTool
