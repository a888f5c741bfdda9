/*
 * Checks the 734-byte record that holds one user account: Build writes an SMyAccount as version 2,
 * with a password digest, and Parse reads that as well as version 1, with a clear password. The
 * tests use offsets written out as numbers, so the layout is checked independently of the code's
 * own constants. Old records are assembled by hand, digests are recomputed with libsodium, and
 * damaged records are made by patching a good image.
 */
#include "store/CMyUserDataFile.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The span doesn't own its bytes, so the text must outlive it. A temporary string passed within
// one call expression lives long enough.
std::span<const uint8_t> View(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool Holds(std::span<const uint8_t> image, std::string_view needle) {
    return std::search(image.begin(), image.end(), needle.begin(), needle.end()) != image.end();
}

// A text field as the layout has it: 2-byte length, then the bytes.
void PutText(Bytes& image, size_t at, std::string_view text) {
    // Nothing checks the room here: the caller must make sure that at + 2 + the text's length
    // stays within the image.
    UBytes::PutU16(&image[at], uint16_t(text.size()));
    std::copy(text.begin(), text.end(), &image[at + 2]);
}

// An old (version 1) record made from the layout, independently of the code.
Bytes OldRecord(std::string_view login, std::string_view password) {
    // The password field comes last and sets the size: 700 + 2 bytes of length + 32 bytes of text
    // = 734.
    Bytes image(734, 0);
    UBytes::PutU16(&image[0], 1);
    // The bytes run 0x11, 0x22 up to 0x88, all different, so a shifted or reversed copy would
    // show.
    for (int i = 0; i < 8; ++i) image[4 + i] = uint8_t(0x11 * (i + 1));
    PutText(image, 528, "Old Name");
    PutText(image, 596, "old text");
    PutText(image, 664, login);
    PutText(image, 700, password);
    return image;
}

SMyAccount SampleAccount(std::string_view password) {
    SMyAccount account;
    account.name.Assign(
        "R\x8E"
        "ne Admin");  // Mac Roman é
    account.text.Assign("some account text");
    account.login.Assign("ReneA");
    account.password = CMyPassword::Digested(View(password));
    for (int i = 0; i < 8; ++i) account.access.bytes[i] = uint8_t(0xA5 ^ i);  // unnamed bits too
    return account;
}

// Passes only when Parse throws an SError with both this class and this code.
void ExpectRaises(std::span<const uint8_t> image, int16_t cls, int16_t code) {
    try {
        CMyUserDataFile::Parse(image);
        ADD_FAILURE() << "accepted";
    } catch (const SError& e) {
        EXPECT_TRUE(e.Is(cls, code)) << e.errClass << "/" << e.code;
    }
}

TEST(UserDataImage, BuildWritesVersion2WithEveryFieldAtItsOffset) {
    const SMyAccount account = SampleAccount("open sesame");
    const CMyUserDataFile::TImage image = CMyUserDataFile::Build(account);
    EXPECT_EQ(UBytes::GetU16(&image[0]), 2);
    EXPECT_TRUE(std::equal(account.access.bytes, account.access.bytes + 8, &image[4]));
    EXPECT_EQ(UBytes::GetU16(&image[528]), account.name.Length());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&image[530]), account.name.Length()),
              account.name.View());
    EXPECT_EQ(UBytes::GetU16(&image[596]), account.text.Length());
    EXPECT_EQ(UBytes::GetU16(&image[664]), 5);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&image[666]), 5), "ReneA");
    EXPECT_EQ(UBytes::GetU16(&image[700]), 32);

    // The digest checks out with libsodium from the stored salt and parameters.
    EXPECT_EQ(UBytes::GetU16(&image[12]), 2);  // Argon2id
    uint8_t expected[32];
    // Argon2id gives the same digest for the same password, salt and limits, so what the record
    // stores must be enough to repeat it. The 11 is the length of "open sesame"; the 16-byte salt
    // at 24 ends at 40, where the zero bytes checked below begin.
    ASSERT_EQ(crypto_pwhash(expected, 32, "open sesame", 11, &image[24], UBytes::GetU32(&image[16]),
                            UBytes::GetU32(&image[20]), crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_TRUE(std::equal(expected, expected + 32, &image[702]));
    EXPECT_FALSE(Holds(image, "open sesame"));
    EXPECT_FALSE(Holds(image, "sesame"));

    // Every byte not written is 0.
    const size_t zeroRanges[][2] = {{2, 4}, {40, 528}, {594, 596}, {662, 664}, {698, 700}};
    // Each pair is a start and an end that is not included. The short ones are gaps after a full
    // text area: the name's 64 bytes start at 530 and end at 594, two bytes before the next length
    // at 596.
    for (const auto& range : zeroRanges) {
        EXPECT_TRUE(
            std::all_of(&image[range[0]], &image[range[1]], [](uint8_t b) { return b == 0; }))
            << "bytes " << range[0] << ".." << range[1];
    }
    // The unused rest of the name area must be zero too: the sample name has 10 bytes, so this
    // covers 540 to 594.
    EXPECT_TRUE(std::all_of(&image[530 + account.name.Length()], &image[594],
                            [](uint8_t b) { return b == 0; }));
}

TEST(UserDataImage, RoundTripKeepsEveryFieldAndTheDigest) {
    const SMyAccount account = SampleAccount("pw");
    const SMyAccount back = CMyUserDataFile::Parse(CMyUserDataFile::Build(account));
    EXPECT_EQ(back.name, account.name);
    EXPECT_EQ(back.text, account.text);
    EXPECT_EQ(back.login, account.login);
    EXPECT_TRUE(back.access == account.access);
    // Stops the test if there is no digest, because the next line dereferences the pointer.
    ASSERT_NE(back.password.Digest(), nullptr);
    EXPECT_EQ(back.password.Digest()->digest, account.password.Digest()->digest);
    EXPECT_TRUE(back.password.Matches(View("pw")));
    EXPECT_FALSE(back.password.Matches(View("pW")));
}

TEST(UserDataImage, EmptyPasswordIsStoredAsLengthZeroWithNoDigest) {
    SMyAccount account = SampleAccount("");
    const CMyUserDataFile::TImage image = CMyUserDataFile::Build(account);
    EXPECT_EQ(UBytes::GetU16(&image[700]), 0);
    // Covers the digest's kind, limits and salt: without a password none of them may be filled in.
    EXPECT_TRUE(std::all_of(&image[12], &image[528], [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(&image[702], image.end(), [](uint8_t b) { return b == 0; }));
    const SMyAccount back = CMyUserDataFile::Parse(image);
    EXPECT_TRUE(back.password.IsEmpty());
    EXPECT_TRUE(back.password.Matches({}));
}

// A version 1 password stays clear in memory, so Digest gives nullptr, yet Matches still works on
// it. One character less or more must fail, so the comparison takes in the length. Build then
// makes the digest, which means that writing an old account back is enough to convert its record.
TEST(UserDataImage, OldClearRecordIsReadComparedAndRewrittenAsDigest) {
    const Bytes old = OldRecord("Oldie", "plain-pass");
    const SMyAccount account = CMyUserDataFile::Parse(old);
    EXPECT_EQ(account.login.View(), "Oldie");
    EXPECT_EQ(account.name.View(), "Old Name");
    EXPECT_EQ(account.access.bytes[7], 0x88);
    EXPECT_EQ(account.password.Digest(), nullptr);
    EXPECT_TRUE(account.password.Matches(View("plain-pass")));
    EXPECT_FALSE(account.password.Matches(View("plain-pas")));
    EXPECT_FALSE(account.password.Matches(View("plain-passX")));

    const CMyUserDataFile::TImage rewritten = CMyUserDataFile::Build(account);
    EXPECT_EQ(UBytes::GetU16(&rewritten[0]), 2);
    EXPECT_FALSE(Holds(rewritten, "plain-pass"));
    EXPECT_TRUE(CMyUserDataFile::Parse(rewritten).password.Matches(View("plain-pass")));

    const SMyAccount none = CMyUserDataFile::Parse(OldRecord("x", ""));
    EXPECT_TRUE(none.password.IsEmpty());
}

TEST(UserDataImage, SizeVersionAndDamageAreCheckedWhileTooLongTextsAreCut) {
    const CMyUserDataFile::TImage good = CMyUserDataFile::Build(SampleAccount("pw"));
    // Copies the good image and overwrites one 16-bit field, so each case differs from a valid
    // record in just that place.
    auto with = [&](size_t at, uint16_t value) {
        Bytes image(good.begin(), good.end());
        UBytes::PutU16(&image[at], value);
        return image;
    };
    // The two limits are 32 bits wide and patched by halves: 0 at 16 + 2 clears the low half of
    // the passes, and 0xFFFF at 20 sets the high half of the memory limit, making it at least
    // 0xFFFF0000 bytes.
    const struct {
        const char* what;
        Bytes image;
        int16_t cls, code;  // 0: read
    } cases[] = {
        {"733 bytes", Bytes(good.begin(), good.end() - 1), errClass_General, errGen_BadFormat},
        {"no bytes", Bytes(), errClass_General, errGen_BadFormat},
        {"735 bytes",
         [&] {
             // A record that is too long is still read and the extra byte ignored, while one that
             // is a byte short is refused.
             Bytes b(good.begin(), good.end());
             b.push_back(0xFF);
             return b;
         }(),
         0, 0},
        {"version 0", with(0, 0), errClass_General, errGen_BadVersion},
        {"version 3", with(0, 3), errClass_General, errGen_BadVersion},
        {"digest of 31 bytes", with(700, 31), errClass_General, errGen_BadFormat},
        {"unknown digest", with(12, 1), errClass_General, errGen_BadFormat},
        {"no passes", with(16 + 2, 0), errClass_General, errGen_BadFormat},
        {"4 GiB of memory", with(20, 0xFFFF), errClass_General, errGen_BadFormat},
        {"name of 65 bytes", with(528, 65), 0, 0},
        {"login of 0xFFFF bytes", with(664, 0xFFFF), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.cls != 0) {
            ExpectRaises(c.image, c.cls, c.code);
            continue;
        }
        const SMyAccount account = CMyUserDataFile::Parse(c.image);
        EXPECT_LE(account.name.Length(), 64u);
        EXPECT_LE(account.login.Length(), 32u);
        // The password lies behind the name and login, so a match shows that later fields are
        // found at fixed offsets and aren't shifted by a wrong length before them.
        EXPECT_TRUE(account.password.Matches(View("pw")));
    }
    Bytes oldLong = OldRecord("o", "");
    UBytes::PutU16(&oldLong[700], 40);  // an old password area holds 32 bytes at most
    std::fill(&oldLong[702], &oldLong[734], 'k');
    // The length of 40 is cut to 32. Taking 40 bytes from offset 702 would run 8 bytes past the
    // end of the record.
    EXPECT_TRUE(CMyUserDataFile::Parse(oldLong).password.Matches(View(std::string(32, 'k'))));
}

}  // namespace
