/*
 * Keeps account passwords in one of three forms, and the form decides how an offer is checked.
 * Digested and FromDigest yield a digest, while FromClearRecord holds raw bytes until Sealed
 * digests them. Matches repeats the hash under the stored salt and parameters, through the same
 * DigestOf that made new digests. NeedSodium runs ahead of the random source and the hash.
 */
#include "store/CMyPasswords.h"

#include <sodium.h>

#include <algorithm>

#include "framework/SError.h"

namespace CMyPasswords {

namespace {

constexpr uint32_t kMaxOpsLimit = 16;
constexpr uint32_t kMaxMemLimit = 64u << 20;

// libsodium is made ready once, before its first use.
void NeedSodium() {
    // A static initialiser runs once even when several threads arrive together. A failure is
    // remembered, so every later call raises too.
    static const bool ready = sodium_init() >= 0;
    if (!ready) RaiseErrorAt(errClass_General, errGen_BadState, "sodium_init", __LINE__);
}

}  // namespace

// Both ceilings are inclusive: 16 passes over 64 MiB are accepted, 17 passes are not.
bool AcceptableParams(const SMyDigestParams& p) {
    return p.algorithm == kPasswordAlgArgon2id && p.opsLimit >= crypto_pwhash_OPSLIMIT_MIN &&
           p.opsLimit <= kMaxOpsLimit && p.memLimit >= crypto_pwhash_MEMLIMIT_MIN &&
           p.memLimit <= kMaxMemLimit;
}

namespace {

// The digest of `bytes` under the salt and parameters. The only failure of
// crypto_pwhash with acceptable parameters is memory that cannot be had.
std::array<uint8_t, SMyPasswordDigest::kDigestSize> DigestOf(std::span<const uint8_t> bytes,
                                                             const SMyPasswordDigest& with) {
    NeedSodium();
    std::array<uint8_t, SMyPasswordDigest::kDigestSize> out;
    const int failed = crypto_pwhash(
        out.data(), out.size(), reinterpret_cast<const char*>(bytes.data()), bytes.size(),
        with.salt.data(), with.params.opsLimit, with.params.memLimit, crypto_pwhash_ALG_ARGON2ID13);
    if (failed) RaiseErrorAt(errClass_Memory, errMem_OutOfMemory, "crypto_pwhash", __LINE__);
    return out;
}

}  // namespace

}  // namespace CMyPasswords

using CMyPasswords::kMaxPasswordSize;

CMyOffer::CMyOffer(std::span<const uint8_t> offered) {
    offered = offered.first(std::min(offered.size(), kMaxPasswordSize));
    std::copy(offered.begin(), offered.end(), bytes_.begin());
    length_ = uint8_t(offered.size());
}

CMyOffer::~CMyOffer() {
    // Unlike a plain memset on a dying object, sodium_memzero is not optimised away.
    sodium_memzero(bytes_.data(), bytes_.size());
}

CMyPassword::~CMyPassword() {
    Wipe();
}

CMyPassword::CMyPassword(const CMyPassword& other)
    : form_(other.form_),
      digest_(other.digest_),
      clear_(other.clear_),
      clearLength_(other.clearLength_) {}

CMyPassword& CMyPassword::operator=(const CMyPassword& other) {
    // Without this check, self-assignment would wipe the clear bytes before copying them.
    if (this != &other) {
        Wipe();
        form_ = other.form_;
        digest_ = other.digest_;
        clear_ = other.clear_;
        clearLength_ = other.clearLength_;
    }
    return *this;
}

// Leaves form_ as it was, so it suits only an object that is being destroyed or about to be given
// a new form.
void CMyPassword::Wipe() {
    sodium_memzero(clear_.data(), clear_.size());
    clearLength_ = 0;
}

CMyPassword CMyPassword::Digested(std::span<const uint8_t> offered) {
    CMyPassword password;
    offered = offered.first(std::min(offered.size(), kMaxPasswordSize));
    if (offered.empty()) return password;
    CMyPasswords::NeedSodium();
    randombytes_buf(password.digest_.salt.data(), password.digest_.salt.size());
    password.digest_.params = CMyPasswords::kDigestParams;
    // DigestOf reads the salt and parameters from digest_, so both must be filled in before this
    // call.
    password.digest_.digest = CMyPasswords::DigestOf(offered, password.digest_);
    password.form_ = EForm::Digest;
    return password;
}

CMyPassword CMyPassword::Dummy() {
    std::array<uint8_t, kMaxPasswordSize> unknown;
    CMyPasswords::NeedSodium();
    randombytes_buf(unknown.data(), unknown.size());
    // All 32 bytes are offered, so the result has form Digest and a non-empty offer checked
    // against it costs a full hash.
    CMyPassword dummy = Digested(unknown);
    sodium_memzero(unknown.data(), unknown.size());
    return dummy;
}

CMyPassword CMyPassword::FromDigest(const SMyPasswordDigest& digest) {
    // Checked on entry because Matches later passes these stored parameters to crypto_pwhash
    // without looking at them again.
    if (!CMyPasswords::AcceptableParams(digest.params)) {
        RaiseErrorAt(errClass_General, errGen_BadFormat, "CMyPassword::FromDigest", __LINE__);
    }
    CMyPassword password;
    password.digest_ = digest;
    password.form_ = EForm::Digest;
    return password;
}

CMyPassword CMyPassword::FromClearRecord(std::span<const uint8_t> stored) {
    CMyPassword password;
    stored = stored.first(std::min(stored.size(), kMaxPasswordSize));
    if (stored.empty()) return password;
    std::copy(stored.begin(), stored.end(), password.clear_.begin());
    password.clearLength_ = uint8_t(stored.size());
    password.form_ = EForm::Clear;
    return password;
}

const SMyPasswordDigest* CMyPassword::Digest() const {
    return form_ == EForm::Digest ? &digest_ : nullptr;
}

bool CMyPassword::Matches(std::span<const uint8_t> offered) const {
    // Also keeps the copy into the 32-byte padded array below within bounds.
    if (offered.size() > kMaxPasswordSize) return false;
    switch (form_) {
        case EForm::None:
            return offered.empty();
        case EForm::Digest: {
            // Digested never makes a digest of an empty password, so an empty offer is refused
            // without hashing.
            if (offered.empty()) return false;
            auto digest = CMyPasswords::DigestOf(offered, digest_);
            return sodium_memcmp(digest.data(), digest_.digest.data(), digest.size()) == 0;
        }
        case EForm::Clear: {
            // Both sides padded to 32 bytes and compared whole, so the time
            // taken tells nothing of where the first difference lies.
            std::array<uint8_t, kMaxPasswordSize> padded = {};
            std::copy(offered.begin(), offered.end(), padded.begin());
            const bool same = sodium_memcmp(padded.data(), clear_.data(), padded.size()) == 0;
            sodium_memzero(padded.data(), padded.size());
            // Padding makes a two-byte password and the same bytes plus a zero byte look equal;
            // the lengths 2 and 3 tell them apart. The single & evaluates both sides whatever the
            // first one gives.
            return same & (offered.size() == clearLength_);
        }
    }
    return false;
}

CMyPassword CMyPassword::Sealed() const {
    if (form_ != EForm::Clear) return *this;
    // The clear form holds at least one byte, so this cannot turn a password into none.
    return Digested(std::span<const uint8_t>(clear_.data(), clearLength_));
}
