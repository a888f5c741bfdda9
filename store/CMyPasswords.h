// How the server keeps the password of an account: never in a readable form.
//
// A password travels as an opaque string of up to 32 bytes and is compared
// byte for byte. What the server stores is a salted, memory-hard digest of
// those bytes (Argon2id through libsodium): a 16-byte salt, the digest's work
// parameters and the 32-byte digest. An empty password stays empty: there is
// nothing to digest and only an empty offer matches it.
//
// Account records written before digests were kept hold the password bytes
// themselves. Such a record is still read, and its password is compared in
// constant time; the next time the record is written the bytes are replaced
// by a digest (Sealed). No operation here hands the password bytes out again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Argon2id as libsodium numbers it (crypto_pwhash_ALG_ARGON2ID13).
constexpr uint16_t kPasswordAlgArgon2id = 2;

// The work parameters of one digest, as stored beside it.
struct SMyDigestParams {
    uint16_t algorithm = kPasswordAlgArgon2id;
    uint32_t opsLimit = 0;  // passes over the memory
    uint32_t memLimit = 0;  // bytes of memory

    bool operator==(const SMyDigestParams&) const = default;
};

// A stored digest with everything needed to check an offer against it.
struct SMyPasswordDigest {
    static constexpr size_t kSaltSize = 16;
    static constexpr size_t kDigestSize = 32;

    std::array<uint8_t, kSaltSize> salt = {};
    SMyDigestParams params;
    std::array<uint8_t, kDigestSize> digest = {};
};

namespace CMyPasswords {

// Longest password, in bytes, as it travels and as old records hold it.
constexpr size_t kMaxPasswordSize = 32;

// The parameters of every new digest: two passes over 3 MiB. One check costs
// about 6 ms on the server's machine, 8 ms while it is busy, single-threaded
// (bench/password_bench.cpp). Checks run on the worker threads
// (CMyPasswordWork.h), so this cost bounds how many log-ins a second they
// answer, not how long the loop waits. Records keep their own parameters,
// so changing these never invalidates a stored digest.
constexpr SMyDigestParams kDigestParams = {kPasswordAlgArgon2id, 2, 3u << 20};

// True when stored parameters may be used to check an offer: Argon2id, and
// work within libsodium's bounds and below a ceiling that keeps a damaged
// record from stalling the server (at most 16 passes over 64 MiB).
bool AcceptableParams(const SMyDigestParams& params);

}  // namespace CMyPasswords

// A password as a client offered it (at most 32 bytes are taken), copied so
// that it can be checked off the loop after the request's fields are gone.
// Its bytes are wiped when the copy goes.
class CMyOffer {
public:
    explicit CMyOffer(std::span<const uint8_t> offered);
    ~CMyOffer();
    CMyOffer(const CMyOffer& other) = default;
    CMyOffer& operator=(const CMyOffer& other) = default;

    std::span<const uint8_t> Bytes() const { return {bytes_.data(), length_}; }

private:
    std::array<uint8_t, CMyPasswords::kMaxPasswordSize> bytes_ = {};
    uint8_t length_ = 0;
};

class CMyPassword {
public:
    // No password: only an empty offer matches.
    CMyPassword() = default;
    ~CMyPassword();
    CMyPassword(const CMyPassword& other);
    CMyPassword& operator=(const CMyPassword& other);

    // The digest of a password as offered by a client (at most 32 bytes are
    // taken), with a fresh random salt and kDigestParams; an empty offer
    // gives no password. Raises class 3 code 101 when the digest's memory
    // cannot be had.
    static CMyPassword Digested(std::span<const uint8_t> offered);
    // The digest, made with kDigestParams, of a random password nobody knows:
    // what a log-in to a missing account is checked against, so that its
    // answer takes as long as a wrong password's.
    static CMyPassword Dummy();
    // A digest read from a record; its parameters must be acceptable
    // (callers check AcceptableParams first; others raise class 1 code 8).
    static CMyPassword FromDigest(const SMyPasswordDigest& digest);
    // The password bytes held by an old record (at most 32 taken); empty
    // gives no password. Kept privately, only to be compared and sealed.
    static CMyPassword FromClearRecord(std::span<const uint8_t> stored);

    bool IsEmpty() const { return form_ == EForm::None; }
    // The stored digest, or null when there is none (no password, or the
    // clear bytes of an old record).
    const SMyPasswordDigest* Digest() const;

    // True when the offered bytes are the password: same length, same bytes.
    // A digest is compared by digesting the offer with the stored salt and
    // parameters; old clear bytes in constant time over all 32 bytes. An
    // offer longer than 32 bytes never matches.
    bool Matches(std::span<const uint8_t> offered) const;

    // The same password in storable form: clear bytes become a digest (new
    // salt); no password and a digest are returned unchanged.
    CMyPassword Sealed() const;

private:
    enum class EForm : uint8_t { None, Digest, Clear };

    void Wipe();

    EForm form_ = EForm::None;
    SMyPasswordDigest digest_;                                        // form Digest
    std::array<uint8_t, CMyPasswords::kMaxPasswordSize> clear_ = {};  // form Clear
    uint8_t clearLength_ = 0;                                         // form Clear, 1..32
};
