/*
 * Produces TLS identities with OpenSSL along two paths. One reduces a public key to a printable
 * digest, with the file and certificate variants each unwrapping one layer before calling the key
 * variant. The other builds a key and a certificate signed with it, wholly in memory, and returns
 * both as PEM text. A failed library call goes through Fail, which throws with the library's
 * queued error, and the owning pointers release what was made so far.
 */
#include "framework/UTlsIdentity.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The free function is part of the type, so the deleter holds no state. It must return void, which
// BIO_free_all does and BIO_free does not.
template <typename T, void (*Free)(T*)>
struct SFree {
    void operator()(T* p) const { Free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, SFree<EVP_PKEY, EVP_PKEY_free>>;
using TCertificate = std::unique_ptr<X509, SFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, SFree<BIO, BIO_free_all>>;

[[noreturn]] void Fail(const std::string& what) {
    throw STlsFailure{UTlsIdentity::LibraryReason(what)};
}

// EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminator that
// its result leaves out. A 32-byte digest needs 4 * 11 + 1 = 45 bytes, gives 44 characters, and
// keeps 43 once its one '=' is dropped.
std::string Base64Unpadded(const unsigned char* data, int length) {
    std::vector<unsigned char> text(size_t(4 * ((length + 2) / 3) + 1));
    int written = EVP_EncodeBlock(text.data(), data, length);
    std::string result(reinterpret_cast<const char*>(text.data()), size_t(written));
    while (!result.empty() && result.back() == '=') result.pop_back();
    return result;
}

std::string TextOf(BIO* bio) {
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminator, so it is copied by length while the
    // BIO lives.
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(length));
}

// The subject's alternative name: an IP address when the name is one.
std::string AlternativeName(const std::string& hostName) {
    unsigned char address[16];
    if (inet_pton(AF_INET, hostName.c_str(), address) == 1 ||
        inet_pton(AF_INET6, hostName.c_str(), address) == 1)
        return "IP:" + hostName;
    return "DNS:" + hostName;
}

void AddExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject here, as it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension is freed on success too, and before Fail
    // throws.
    if (!extension || !X509_add_ext(certificate, extension, -1)) {
        X509_EXTENSION_free(extension);
        Fail("cannot add the certificate's extensions");
    }
    X509_EXTENSION_free(extension);
}

}  // namespace

namespace UTlsIdentity {

std::string LibraryReason(const std::string& fallback) {
    // Takes the oldest queued error; the rest are dropped below, so they cannot be reported for a
    // later failure.
    unsigned long code = ERR_get_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    const char* reason = ERR_reason_error_string(code);
    return fallback + ": " + (reason ? reason : text);
}

std::string Fingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    if (length <= 0) Fail("cannot encode the public key");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The result is kept so that der is freed before Fail can throw.
    bool done = EVP_Digest(der, size_t(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!done) Fail("cannot digest the public key");
    return "SHA256:" + Base64Unpadded(digest, int(digestLength));
}

std::string Fingerprint(X509* certificate) {
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key) Fail("the certificate carries no public key");
    return Fingerprint(key);
}

std::string FingerprintOfFile(const std::string& certificatePath) {
    TBio file(BIO_new_file(certificatePath.c_str(), "r"));
    if (!file) Fail("cannot open " + certificatePath);
    TCertificate certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate) Fail(certificatePath + " holds no PEM certificate");
    return Fingerprint(certificate.get());
}

SSelfSigned MakeSelfSigned(const std::string& hostName, int days) {
    if (hostName.empty() || hostName.size() > 253)
        throw STlsFailure{"the host name must be 1 to 253 characters"};
    if (days < 1 || days > 36500) throw STlsFailure{"the days must be 1 to 36500"};
    TKey key(EVP_EC_gen("P-256"));
    if (!key) Fail("cannot make an ECDSA P-256 key");
    TCertificate certificate(X509_new());
    if (!certificate) Fail("cannot make a certificate");
    X509* c = certificate.get();
    X509_set_version(c, 2);  // v3: it carries extensions
    unsigned char serial[16];
    FILE* random = fopen("/dev/urandom", "rb");
    bool haveSerial = random && fread(serial, 1, sizeof serial, random) == sizeof serial;
    if (random) fclose(random);
    if (!haveSerial) throw STlsFailure{"cannot read /dev/urandom for the serial number"};
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // The value is written into the certificate's own serial field; the BIGNUM is only a carrier,
    // freed either way.
    if (!number || !BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c))) {
        BN_free(number);
        Fail("cannot set the serial number");
    }
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    // Widened before multiplying: 36500 days are 3153600000 seconds, more than a 32-bit int holds.
    X509_gmtime_adj(X509_getm_notAfter(c), long(days) * 24 * 60 * 60);
    // Must come before the extensions, because the "hash" key identifier is computed from this
    // key.
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    // A 100-character name keeps its first 64 here and all 100 in the alternative name.
    std::string commonName = hostName.substr(0, 64);  // the attribute's own bound
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                    -1, 0))
        Fail("cannot name the certificate's subject");
    X509_set_issuer_name(c, name);
    AddExtension(c, NID_subject_alt_name, AlternativeName(hostName));
    AddExtension(c, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c, NID_key_usage, "critical,digitalSignature");
    AddExtension(c, NID_ext_key_usage, "serverAuth");
    AddExtension(c, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields set above.
    if (X509_sign(c, key.get(), EVP_sha256()) <= 0) Fail("cannot sign the certificate");

    TBio certificateText(BIO_new(BIO_s_mem()));
    TBio keyText(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the key's PEM text is unencrypted.
    if (!certificateText || !keyText || !PEM_write_bio_X509(certificateText.get(), c) ||
        !PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        Fail("cannot write the certificate and key as PEM");
    return {TextOf(certificateText.get()), TextOf(keyText.get())};
}

}  // namespace UTlsIdentity
