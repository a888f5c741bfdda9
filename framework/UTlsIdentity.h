// The identity a server shows on an encrypted connection: its certificate
// and key, and the fingerprint that names the key to the people who check it.
//
// The fingerprint is "SHA256:" and the base64 (unpadded) of the SHA-256
// digest of the public key's SubjectPublicKeyInfo in DER, the form people
// know from SSH host keys. It names the key, not the certificate, so a
// certificate made again for the same key (a new name, a later expiry)
// keeps its fingerprint.
//
// Failures raise STlsFailure with one line that says what and why, in the
// library's words where it has any.
#pragma once

#include <string>

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

struct STlsFailure {
    std::string text;
};

namespace UTlsIdentity {

// The fingerprint of a key, or of the key a certificate carries.
std::string Fingerprint(EVP_PKEY* key);
std::string Fingerprint(X509* certificate);
// The fingerprint of the first certificate in a PEM file.
std::string FingerprintOfFile(const std::string& certificatePath);

// A fresh ECDSA P-256 key and a certificate for it signed by itself, naming
// `hostName` as its subject and its one DNS (or IP) alternative name, valid
// from now for `days` days. Both are PEM text.
struct SSelfSigned {
    std::string certificatePem;
    std::string keyPem;
};
SSelfSigned MakeSelfSigned(const std::string& hostName, int days);

// The library's errors waiting on this thread, as one line (and cleared);
// `fallback` when there are none.
std::string LibraryReason(const std::string& fallback);

}  // namespace UTlsIdentity
