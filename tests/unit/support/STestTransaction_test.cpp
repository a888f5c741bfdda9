// The test client's own reading of field lists: the integer rule and lists
// whose count or sizes lie, since tests judge the server's replies by them.
#include "tests/support/STestTransaction.h"

#include <gtest/gtest.h>

namespace {

using TBytes = std::vector<uint8_t>;

TEST(STestTransaction, IntegersUseTwoBytesBelow65536AndReadBackUnsigned) {
    struct SCase {
        uint32_t value;
        TBytes encoded;
    };
    // 65535 is the largest value that still fits two bytes and 65536 the first that needs four, so
    // a border off by one fails here.
    const SCase encodings[] = {
        {0, {0, 0}},
        {65535, {0xFF, 0xFF}},
        {65536, {0, 1, 0, 0}},
        {uint32_t(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const SCase& c : encodings) {
        CTestFields fields;
        fields.AddInteger(7, c.value);
        EXPECT_EQ(fields.Fields()[0].bytes, c.encoded) << c.value;
    }
    struct SRead {
        TBytes bytes;
        uint32_t want;
    };
    // Up to two bytes are read as a number, high byte first; three bytes fit neither width and
    // give 0, and from four on the rest is ignored.
    const SRead readings[] = {
        {{}, 0},
        {{0xFE}, 0xFE},
        {{0xFF, 0xFF}, 65535},  // not sign-extended
        {{1, 2, 3}, 0},
        {{0, 1, 0, 0}, 65536},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 0x12345678},  // first four bytes
    };
    for (const SRead& r : readings)
        EXPECT_EQ(DecodeTestInteger(r.bytes), r.want) << r.bytes.size() << " bytes";
}

TEST(STestTransaction, ListsThatLieShowTheWholeFieldsAndAreMarkedMalformed) {
    struct SCase {
        const char* what;
        TBytes data;
        size_t fields;
        bool wellFormed;
    };
    // A list is a two-byte field count, then for each field a two-byte id, a two-byte size and its
    // bytes: 0, 1, 0, 100, 0, 2, 'o', 'k' holds one field, id 100, of two bytes. In the case that
    // runs past the end, the second field claims nine bytes where one is left, so just the first
    // is kept.
    const SCase cases[] = {
        {"empty list", {0, 0}, 0, true},
        {"no data at all", {}, 0, false},
        {"one field", {0, 1, 0, 100, 0, 2, 'o', 'k'}, 1, true},
        {"empty field", {0, 1, 0, 100, 0, 0}, 1, true},
        {"count says 3, one field", {0, 3, 0, 100, 0, 2, 'o', 'k'}, 1, false},
        {"size runs past the end", {0, 2, 0, 100, 0, 1, 'o', 0, 101, 0, 9, 'x'}, 1, false},
        {"bytes after the last field", {0, 1, 0, 100, 0, 1, 'o', 0xAA}, 1, false},
    };
    for (const SCase& c : cases) {
        STestTransaction t = STestTransaction::Decode({}, c.data);
        EXPECT_EQ(t.fields.size(), c.fields) << c.what;
        EXPECT_EQ(t.wellFormed, c.wellFormed) << c.what;
        // The raw bytes are kept as they came, for a malformed list too.
        EXPECT_EQ(t.data, c.data) << c.what;
    }
}

TEST(STestTransaction, RepeatedIdsAreKeptInOrder) {
    CTestFields fields;
    // The third 200 is empty and still counts: GetTexts must give it as "", not pass over it.
    fields.AddText(200, "a").AddInteger(300, 1).AddText(200, "b").AddBytes(200, {});
    STestHeader header{0, 1, 0, 9, 1, 0, 0};
    STestTransaction t = STestTransaction::Decode(header, fields.Flatten());
    ASSERT_TRUE(t.wellFormed);
    EXPECT_TRUE(t.isReply);
    EXPECT_EQ(t.error, 1u);
    EXPECT_EQ(t.GetTexts(200), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(t.GetText(200), "a");
    EXPECT_EQ(t.GetIntegers(300), std::vector<uint32_t>{1});
    EXPECT_TRUE(t.FindAll(400).empty());
    EXPECT_FALSE(t.Has(400));
}

}  // namespace
