// The account record "UserData", exactly 734 bytes, every integer big-endian,
// every byte not written by the server 0:
//
//   record     = version:u16              1 or 2 (Build writes 2)
//                reserved:u16
//                access:u8[8]             the privilege set, all 64 bits
//                digestInfo:u8[516]       offset 12
//                name:text(64)            offset 528
//                reserved:u16
//                accountText:text(64)     offset 596
//                reserved:u16
//                login:text(32)           offset 664
//                reserved:u16
//                password:text(32)        offset 700
//   text(n)    = length:u16 bytes:u8[n]   length 0..n (larger is cut to n),
//                                         bytes past the length 0
//   digestInfo = algorithm:u16            2: Argon2id
//                reserved:u16
//                opsLimit:u32 memLimit:u32  passes, bytes of memory
//                salt:u8[16]
//                reserved:u8[488]         in version 1 all 516 bytes are 0
//
// password, version 1: the password bytes themselves (length 0: none).
// password, version 2: length 0 (no password, digestInfo 0) or 32, the
// Argon2id digest of the password bytes under digestInfo.
#include "store/CMyUserDataFile.h"

#include <algorithm>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace CMyUserDataFile {

namespace {

constexpr size_t kVersionAt = 0;
constexpr size_t kAccessAt = 4;
constexpr size_t kDigestInfoAt = 12;
constexpr size_t kNameAt = 528;
constexpr size_t kTextAt = 596;
constexpr size_t kLoginAt = 664;
constexpr size_t kPasswordAt = 700;

// Within digestInfo.
constexpr size_t kAlgorithmAt = kDigestInfoAt;
constexpr size_t kOpsLimitAt = kDigestInfoAt + 4;
constexpr size_t kMemLimitAt = kDigestInfoAt + 8;
constexpr size_t kSaltAt = kDigestInfoAt + 12;

[[noreturn]] void RaiseBad(int16_t code, uint32_t line) {
    RaiseErrorAt(errClass_General, code, "CMyUserDataFile::Parse", line);
}

// The bytes of a text(n) field, its length cut to n.
std::span<const uint8_t> GetText(std::span<const uint8_t> image, size_t at, size_t n) {
    size_t length = std::min<size_t>(UBytes::GetU16(&image[at]), n);
    return image.subspan(at + 2, length);
}

template <size_t N>
void PutText(TImage& image, size_t at, const TPString<N>& text) {
    UBytes::PutU16(&image[at], uint16_t(text.Length()));
    std::copy_n(text.Chars(), text.Length(), &image[at + 2]);
}

CMyPassword GetDigestPassword(std::span<const uint8_t> image) {
    const uint16_t length = UBytes::GetU16(&image[kPasswordAt]);
    if (length == 0) return CMyPassword();
    if (length != SMyPasswordDigest::kDigestSize) RaiseBad(errGen_BadFormat, __LINE__);
    SMyPasswordDigest digest;
    digest.params.algorithm = UBytes::GetU16(&image[kAlgorithmAt]);
    digest.params.opsLimit = UBytes::GetU32(&image[kOpsLimitAt]);
    digest.params.memLimit = UBytes::GetU32(&image[kMemLimitAt]);
    if (!CMyPasswords::AcceptableParams(digest.params)) RaiseBad(errGen_BadFormat, __LINE__);
    std::copy_n(&image[kSaltAt], digest.salt.size(), digest.salt.begin());
    std::copy_n(&image[kPasswordAt + 2], digest.digest.size(), digest.digest.begin());
    return CMyPassword::FromDigest(digest);
}

void PutDigest(TImage& image, const SMyPasswordDigest& digest) {
    UBytes::PutU16(&image[kAlgorithmAt], digest.params.algorithm);
    UBytes::PutU32(&image[kOpsLimitAt], digest.params.opsLimit);
    UBytes::PutU32(&image[kMemLimitAt], digest.params.memLimit);
    std::copy(digest.salt.begin(), digest.salt.end(), &image[kSaltAt]);
    UBytes::PutU16(&image[kPasswordAt], uint16_t(digest.digest.size()));
    std::copy(digest.digest.begin(), digest.digest.end(), &image[kPasswordAt + 2]);
}

}  // namespace

SMyAccount Parse(std::span<const uint8_t> image) {
    if (image.size() < kRecordSize) RaiseBad(errGen_BadFormat, __LINE__);
    const uint16_t version = UBytes::GetU16(&image[kVersionAt]);
    if (version != kVersionClear && version != kVersionDigest)
        RaiseBad(errGen_BadVersion, __LINE__);

    SMyAccount account;
    std::copy_n(&image[kAccessAt], sizeof account.access.bytes, account.access.bytes);
    auto name = GetText(image, kNameAt, SMyAccount::kMaxName);
    auto text = GetText(image, kTextAt, SMyAccount::kMaxText);
    auto login = GetText(image, kLoginAt, SMyAccount::kMaxLogin);
    account.name.Assign(name.data(), name.size());
    account.text.Assign(text.data(), text.size());
    account.login.Assign(login.data(), login.size());
    account.password = version == kVersionDigest
                           ? GetDigestPassword(image)
                           : CMyPassword::FromClearRecord(
                                 GetText(image, kPasswordAt, CMyPasswords::kMaxPasswordSize));
    return account;
}

TImage Build(const SMyAccount& account) {
    TImage image = {};
    UBytes::PutU16(&image[kVersionAt], kVersionDigest);
    std::copy_n(account.access.bytes, sizeof account.access.bytes, &image[kAccessAt]);
    PutText(image, kNameAt, account.name);
    PutText(image, kTextAt, account.text);
    PutText(image, kLoginAt, account.login);
    const CMyPassword sealed = account.password.Sealed();
    if (const SMyPasswordDigest* digest = sealed.Digest()) PutDigest(image, *digest);
    return image;
}

}  // namespace CMyUserDataFile
