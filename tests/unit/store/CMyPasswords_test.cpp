/*
 * Checks that a stored password, kept either as a salted digest or as an old clear record, matches
 * the bytes it was made from and nothing else. The tests make passwords through the factories for
 * both forms and hand them to one helper that offers near misses. A clear record yields no digest
 * until it is sealed, and a digest that comes from storage is accepted only when its cost
 * parameters lie within fixed limits.
 */
#include "store/CMyPasswords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "framework/SError.h"

namespace {

using namespace std::string_literals;

// The span points into the caller's text, so a temporary string is good only until the end of the
// full expression. The length comes from the view, which keeps zero bytes inside a password.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool Holds(std::span<const uint8_t> haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Offers against a stored password: the same bytes only, nothing shorter,
// longer, differently cased, with a trailing NUL, and never a 33rd byte.
void ExpectOnlyItselfMatches(const CMyPassword& stored, const std::string& password) {
    // Flipping bit 0x20 changes the case of a letter: 's', 0x73, becomes 'S', 0x53. The password
    // must not be empty, since substr(1) would then throw.
    const std::string offers[] = {
        password.substr(0, password.size() - 1),
        password + "x",
        password + "\0"s,
        std::string(1, char(password[0] ^ 0x20)) + password.substr(1),
        "",
    };
    EXPECT_TRUE(stored.Matches(Bytes(password)));
    for (const std::string& offer : offers) {
        EXPECT_FALSE(stored.Matches(Bytes(offer))) << "offer of " << offer.size() << " bytes";
    }
}

TEST(CMyPassword, DigestAndOldClearFormsMatchOnlyTheSameBytes) {
    // These are an ordinary password, one of the full 32 bytes, and one with a zero byte in the
    // middle, which a comparison of C strings would cut to one byte.
    for (const std::string& password : {"secret"s, std::string(32, 'p'), "\xD2\x00z"s}) {
        SCOPED_TRACE(password.size());
        ExpectOnlyItselfMatches(CMyPassword::Digested(Bytes(password)), password);
        ExpectOnlyItselfMatches(CMyPassword::FromClearRecord(Bytes(password)), password);
    }
}

TEST(CMyPassword, EmptyPasswordIsNoPasswordAndMatchesOnlyAnEmptyOffer) {
    for (const CMyPassword& none :
         {CMyPassword(), CMyPassword::Digested({}), CMyPassword::FromClearRecord({})}) {
        EXPECT_TRUE(none.IsEmpty());
        EXPECT_EQ(none.Digest(), nullptr);
        EXPECT_TRUE(none.Matches({}));
        EXPECT_FALSE(none.Matches(Bytes("x")));
    }
}

TEST(CMyPassword, OnlyThe32BytesTakenAtCreationCountAndLongerOffersNeverMatch) {
    const std::string taken(32, 'q');
    // 36 bytes go in and the first 32 count. An offer is not cut the same way, so the very text
    // given at creation fails.
    const CMyPassword stored = CMyPassword::Digested(Bytes(taken + "tail"));
    EXPECT_TRUE(stored.Matches(Bytes(taken)));
    EXPECT_FALSE(stored.Matches(Bytes(taken + "tail")));
    EXPECT_FALSE(CMyPassword::FromClearRecord(Bytes(taken)).Matches(Bytes(taken + "t")));
}

TEST(CMyPassword, DigestHoldsSaltParametersAndNeverThePassword) {
    const std::string password = "hunter2hunter2";
    const CMyPassword a = CMyPassword::Digested(Bytes(password));
    const CMyPassword b = CMyPassword::Digested(Bytes(password));
    ASSERT_NE(a.Digest(), nullptr);
    EXPECT_TRUE(a.Digest()->params == CMyPasswords::kDigestParams);
    // A fresh salt for each digest makes the same password look different in two records.
    EXPECT_NE(a.Digest()->salt, b.Digest()->salt);
    EXPECT_NE(a.Digest()->digest, b.Digest()->digest);
    EXPECT_FALSE(Holds(a.Digest()->digest, password.substr(0, 4)));
}

TEST(CMyPassword, SealingAnOldClearPasswordGivesADigestOfTheSameBytes) {
    const CMyPassword clear = CMyPassword::FromClearRecord(Bytes("old-style"));
    EXPECT_EQ(clear.Digest(), nullptr);  // its bytes are never handed out
    const CMyPassword sealed = clear.Sealed();
    ASSERT_NE(sealed.Digest(), nullptr);
    ExpectOnlyItselfMatches(sealed, "old-style");
    // A second sealing must keep the digest; making a new one would bring a new salt and so other
    // bytes.
    EXPECT_EQ(sealed.Sealed().Digest()->digest, sealed.Digest()->digest);  // already sealed
}

TEST(CMyPassword, StoredDigestIsUsableOnlyWithAcceptableParameters) {
    const CMyPassword made = CMyPassword::Digested(Bytes("pw"));
    ExpectOnlyItselfMatches(CMyPassword::FromDigest(*made.Digest()), "pw");

    // The refused rows each break one limit: work of 1 to 16, memory of 8192 to 64 << 20 bytes,
    // and the one algorithm.
    const struct {
        SMyDigestParams params;
        bool acceptable;
    } cases[] = {
        {CMyPasswords::kDigestParams, true},
        {{kPasswordAlgArgon2id, 1, 8192}, true},        // libsodium's least work
        {{kPasswordAlgArgon2id, 16, 64u << 20}, true},  // the ceiling
        {{kPasswordAlgArgon2id, 0, 4u << 20}, false},
        {{kPasswordAlgArgon2id, 17, 4u << 20}, false},
        {{kPasswordAlgArgon2id, 2, 8191}, false},
        {{kPasswordAlgArgon2id, 2, (64u << 20) + 1}, false},
        {{1, 2, 4u << 20}, false},  // Argon2i
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.params.algorithm << "/" << c.params.opsLimit << "/" << c.params.memLimit);
        EXPECT_EQ(CMyPasswords::AcceptableParams(c.params), c.acceptable);
        SMyPasswordDigest digest = *made.Digest();
        // The digest stays valid and just its parameters change, so a refusal can come from
        // nothing else.
        digest.params = c.params;
        if (!c.acceptable) {
            try {
                CMyPassword::FromDigest(digest);
                ADD_FAILURE() << "accepted";
            } catch (const SError& e) {
                EXPECT_TRUE(e.Is(errClass_General, errGen_BadFormat));
            }
        }
    }
}

}  // namespace
