/*
 * These tests fix both the byte format and the behaviour of field lists. A list is a two-byte
 * field count followed by the fields, each with a two-byte id, a two-byte size and its data, all
 * numbers big-endian. Lists are either built through the Add calls and compared with literal
 * bytes, or made from raw bytes to see how the readers treat counts and sizes that do not match
 * the data. Fields can be reached by id or by a position that starts at 1, and lookups by id must
 * stay right after each change to the list.
 */
#include "framework/UFieldData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "framework/UDebug.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the call and reports the (class, code) it raised, or (0, 0).
template <typename F>
std::pair<int, int> RaisedBy(F call) {
    try {
        call();
    } catch (const SError& e) {
        return {e.errClass, e.code};
    }
    // Neither expected pair equals (0, 0), so a call that raises nothing fails the comparison.
    // Exceptions of other types are not caught here and fail the test by themselves.
    return {0, 0};
}

const std::pair<int, int> kBadParam{errClass_General, errGen_BadParam};
const std::pair<int, int> kTooLarge{errClass_General, errGen_TooLarge};

// A list over raw bytes, as a peer could send them.
TFieldData Over(Bytes bytes) {
    // The list made here is not a CFieldList that cleans up at the end of its scope, so each test
    // passes it to Dispose itself.
    return UFieldData::New(std::move(bytes));
}

TEST(UFieldDataAdd, IntegersTakeTwoBytesBelow65536AndFourOtherwise) {
    struct {
        uint32_t value;
        Bytes want;
    } cases[] = {
        {0, {0x00, 0x00}},
        {65535, {0xFF, 0xFF}},
        {65536, {0x00, 0x01, 0x00, 0x00}},
        {uint32_t(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        CFieldList list;
        UFieldData::AddInteger(list, 0x0102, c.value);
        // The fixed part is count 1, id 0x0102 and the size, whose high byte is 0 because the data
        // is just 2 or 4 bytes long. For 65536 the whole list is 00 01 01 02 00 04 00 01 00 00.
        Bytes want = {0x00, 0x01, 0x01, 0x02, 0x00, uint8_t(c.want.size())};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(UFieldData::GetData(list), want) << c.value;
        EXPECT_EQ(UFieldData::GetInteger(list, 0x0102), c.value);
    }
}

TEST(UFieldDataAdd, FieldsAppendInOrderAndTheCountGrows) {
    CFieldList list;
    UFieldData::AddText(list, 100, "hi");
    UFieldData::AddCString(list, 101, "abc");
    const uint8_t p[] = {1, 'z'};
    UFieldData::AddPString(list, 102, p);
    // A null string adds no field and raises nothing, so the count in the expected bytes stays at
    // 3. The Pascal string before it is stored without its length byte, since the field header
    // already carries the size.
    UFieldData::AddPString(list, 103, nullptr);
    UFieldData::AddCString(list, 104, nullptr);
    const Bytes want = {0, 3, 0,   100, 0,   2, 'h', 'i', 0, 101,
                        0, 3, 'a', 'b', 'c', 0, 102, 0,   1, 'z'};
    EXPECT_EQ(UFieldData::GetData(list), want);
}

TEST(UFieldDataAdd, LengthZeroLeavesTheListUnchanged) {
    CFieldList list;
    // The null result means that no field was made, although the data pointer is valid. An empty
    // list still has its two count bytes.
    EXPECT_EQ(UFieldData::AddField(list, 5, "x", 0), nullptr);
    UFieldData::AddText(list, 5, "");
    UFieldData::AddCString(list, 5, "");
    EXPECT_EQ(UFieldData::GetData(list), (Bytes{0, 0}));

    // The same rule is checked on a list that already holds a field, where a header written too
    // early would show up in the bytes or in the count.
    UFieldData::AddInteger(list, 7, 1);
    const Bytes before = UFieldData::GetData(list);
    EXPECT_EQ(UFieldData::AddField(list, 8, nullptr, 0), nullptr);
    EXPECT_EQ(UFieldData::GetData(list), before);
    EXPECT_EQ(UFieldData::GetFieldCount(list), 1u);
}

TEST(UFieldDataAdd, FieldAbove65535BytesIsTooLargeAndSaysSo) {
    // Static storage lets the lambda below write to the string without capturing it; a lambda that
    // captures could not be converted to a plain function pointer.
    static std::string said;
    UDebug::SetObserver([](const char* text) { said = text; });
    CFieldList list;
    std::string big(65536, 'a');
    EXPECT_EQ(RaisedBy([&] { UFieldData::AddField(list, 1, big.data(), 65536); }), kTooLarge);
    EXPECT_EQ(said, "UFieldData::AddField() - maximum field size is 65535 bytes");
    EXPECT_EQ(RaisedBy([&] { UFieldData::AddText(list, 1, big); }), kTooLarge);
    // Takes the observer off again so that messages from later tests do not end up in this string.
    UDebug::SetObserver(nullptr);
    // Both refused calls must leave the list as it was, with no header or count behind.
    EXPECT_EQ(UFieldData::GetData(list), (Bytes{0, 0}));

    // 65535 is the largest value the two-byte size can hold, so this length has to pass.
    UFieldData::AddField(list, 1, big.data(), 65535);
    EXPECT_EQ(UFieldData::GetFieldSize(list, 1), 65535u);
}

TEST(UFieldDataAdd, IdZeroAndMissingListAreBadParameters) {
    CFieldList list;
    EXPECT_EQ(RaisedBy([&] { UFieldData::AddField(list, 0, "x", 1); }), kBadParam);
    EXPECT_EQ(RaisedBy([&] { UFieldData::AddInteger(list, 0, 1); }), kBadParam);
    EXPECT_EQ(RaisedBy([] { UFieldData::AddField(nullptr, 1, "x", 1); }), kBadParam);
    EXPECT_EQ(RaisedBy([] { UFieldData::GetInteger(nullptr, 1); }), kBadParam);
    EXPECT_EQ(RaisedBy([] { UFieldData::GetFieldCount(nullptr); }), kBadParam);
    EXPECT_EQ(RaisedBy([] { UFieldData::GetData(nullptr); }), kBadParam);
    // Unlike the calls above, disposing of a null list is allowed. An exception here would fail
    // the test.
    UFieldData::Dispose(nullptr);
}

TEST(UFieldDataAdd, ReservedSpaceIsFilledThroughThePointer) {
    CFieldList list;
    // With null data and a length above 0, the field is added with its full size and the result
    // points at its bytes for the caller to fill. The test writes them before it calls anything
    // else on the list.
    uint8_t* p = UFieldData::AddField(list, 9, nullptr, 3);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 3);
    uint8_t got[8] = {0};
    EXPECT_EQ(UFieldData::GetField(list, 9, got, sizeof got), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "abc");
    EXPECT_EQ(UFieldData::GetField(list, 9, got, 2), 2u);  // cut at the capacity
}

TEST(UFieldDataAdd, TheCountStopsAt65535Fields) {
    CFieldList list;
    // The count is also a two-byte number. One more field would wrap it to 0, so the extra call
    // has to be refused and the count must keep its value.
    for (int i = 0; i < 65535; i++) UFieldData::AddInteger(list, 1, 0);
    EXPECT_EQ(RaisedBy([&] { UFieldData::AddInteger(list, 1, 0); }), kTooLarge);
    EXPECT_EQ(UFieldData::GetFieldCount(list), 65535u);
}

TEST(UFieldDataRead, IntegersReadBackUnsignedBySize) {
    // Fields: 1 -> one byte, 2 -> two, 3 -> three, 4 -> four, 6 -> six, 7 -> empty.
    TFieldData list = Over({0, 6,                                //
                            0, 1, 0, 1, 0x80,                    //
                            0, 2, 0, 2, 0xFF, 0xFF,              //
                            0, 3, 0, 3, 1,    2,    3,           //
                            0, 4, 0, 4, 0x80, 0,    0, 1,        //
                            0, 6, 0, 6, 1,    2,    3, 4, 5, 6,  //
                            0, 7, 0, 0});
    // One, two and four bytes are read as unsigned numbers, so 0x80 gives 128 and not a negative
    // value. Three bytes give 0, and of six bytes the first four count: 01 02 03 04. The empty
    // field 7 and the missing id 8 also read as 0.
    struct {
        uint16_t id;
        uint32_t want;
    } cases[] = {{1, 0x80}, {2, 65535}, {3, 0}, {4, 0x80000001}, {6, 0x01020304}, {7, 0}, {8, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(UFieldData::GetInteger(list, c.id), c.want) << c.id;
        // For the missing id 8 the position is 0, which is no field's position, so reading by
        // position must give the same 0.
        uint32_t position = UFieldData::GetFieldPosition(list, c.id);
        EXPECT_EQ(UFieldData::GetIntegerAt(list, position), c.want) << c.id;
    }
    EXPECT_EQ(UFieldData::GetFieldPosition(list, 8), 0u);
    UFieldData::Dispose(list);
}

TEST(UFieldDataRead, ListsThatLieShowOnlyTheirWholeFields) {
    struct {
        const char* what;
        Bytes bytes;
        uint32_t fields;
    } cases[] = {
        {"count 3, one whole field", {0, 3, 0, 1, 0, 1, 'a'}, 1},
        {"second header cut", {0, 2, 0, 1, 0, 1, 'a', 0, 2, 0}, 1},
        {"size runs past the end", {0, 2, 0, 1, 0, 1, 'a', 0, 2, 0, 5, 'b'}, 1},
        {"count 0 over a field", {0, 0, 0, 1, 0, 1, 'a'}, 0},
        {"count 1 of two fields", {0, 1, 0, 1, 0, 1, 'a', 0, 2, 0, 1, 'b'}, 1},
        {"count only", {0, 5}, 0},
        {"one byte", {9}, 0},
        {"no data", {}, 0},
    };
    // The visible count is the smaller of the announced count and the number of fields that fit
    // completely. In "size runs past the end" two fields are announced, but the second claims 5
    // bytes with 1 left, so one field remains. Extra bytes behind the announced count stay hidden
    // too.
    for (const auto& c : cases) {
        TFieldData list = Over(c.bytes);
        EXPECT_EQ(UFieldData::GetFieldCount(list), c.fields) << c.what;
        EXPECT_EQ(UFieldData::GetFieldID(list, c.fields + 1), 0) << c.what;
        EXPECT_EQ(UFieldData::GetFieldSize(list, 2), 0u) << c.what;
        UFieldData::Dispose(list);
    }
}

TEST(UFieldDataRead, RepeatedIdsAreReadByPosition) {
    CFieldList list;
    UFieldData::AddText(list, 300, "ann");
    UFieldData::AddInteger(list, 301, 7);
    UFieldData::AddText(list, 300, "bob");
    UFieldData::AddText(list, 300, "cy");
    ASSERT_EQ(UFieldData::GetFieldCount(list), 4u);
    const uint16_t ids[] = {300, 301, 300, 300};
    const char* texts[] = {"ann", nullptr, "bob", "cy"};
    // Positions start at 1 and the arrays at 0, hence p - 1. The null text marks the integer
    // field, which is read separately below.
    for (uint32_t p = 1; p <= 4; p++) {
        EXPECT_EQ(UFieldData::GetFieldID(list, p), ids[p - 1]);
        if (texts[p - 1] == nullptr) continue;
        auto view = UFieldData::GetFieldViewAt(list, p);
        EXPECT_EQ(std::string(view.begin(), view.end()), texts[p - 1]);
    }
    EXPECT_EQ(UFieldData::GetIntegerAt(list, 2), 7u);
    EXPECT_EQ(UFieldData::GetFieldPosition(list, 301), 2u);
    uint32_t found = UFieldData::GetFieldPosition(list, 300);
    // Three fields share id 300, and the test does not fix which of them a lookup by id returns.
    // Code that needs a certain one has to go by position.
    EXPECT_TRUE(found == 1 || found == 3 || found == 4);
    EXPECT_EQ(UFieldData::GetFieldID(list, 0), 0);
    EXPECT_EQ(UFieldData::GetFieldID(list, 5), 0);

    char got[4] = {0};
    // The arguments after the list are the position, the offset in the field, the buffer and its
    // capacity. Field 3 is "bob", so offset 1 leaves two bytes.
    EXPECT_EQ(UFieldData::ReadFieldAt(list, 3, 1, got, sizeof got), 2u);  // "ob"
    EXPECT_EQ(std::string(got, 2), "ob");
    EXPECT_EQ(UFieldData::ReadFieldAt(list, 3, 3, got, sizeof got), 0u);  // at the end
    EXPECT_EQ(UFieldData::ReadFieldAt(list, 9, 0, got, sizeof got), 0u);  // no such field
    EXPECT_EQ(UFieldData::ReadFieldAt(list, 1, 0, got, 2), 2u);           // cut at length
}

TEST(UFieldDataRead, TextsAreCutToTheCapacity) {
    CFieldList list;
    UFieldData::AddText(list, 1, "hello");
    UFieldData::AddText(list, 2, std::string(300, 'x'));
    struct {
        uint16_t id;
        uint32_t capacity;
        std::string pstring;  // characters after the length byte
        std::string cstring;
    } cases[] = {
        {1, 1, "", ""},
        {1, 3, "he", "he"},
        {1, 6, "hello", "hello"},
        {1, 64, "hello", "hello"},
        {2, 400, std::string(255, 'x'), std::string(300, 'x')},
        {9, 64, "", ""},  // missing
    };
    for (const auto& c : cases) {
        // The capacity includes the length byte or the final zero, so a capacity of 3 leaves room
        // for "he". A length byte ends at 255, which is why the 300 characters are cut in the
        // Pascal form even with 400 bytes available, while the C string gets them all. The filler
        // makes bytes that were never written visible.
        std::vector<uint8_t> p(c.capacity, 0xEE);
        UFieldData::GetPString(list, c.id, p.data(), c.capacity);
        EXPECT_EQ(std::string(p.begin() + 1, p.begin() + 1 + p[0]), c.pstring)
            << c.id << "/" << c.capacity;
        std::vector<char> s(c.capacity, 'E');
        UFieldData::GetCString(list, c.id, s.data(), c.capacity);
        EXPECT_EQ(std::string(s.data()), c.cstring) << c.id << "/" << c.capacity;
    }
    uint8_t untouched = 0xEE;
    // With capacity 0 there is no room even for the length byte, so nothing may be written.
    UFieldData::GetPString(list, 1, &untouched, 0);
    EXPECT_EQ(untouched, 0xEE);
}

TEST(UFieldDataRead, LookupsFollowEveryChange) {
    CFieldList list;
    UFieldData::AddInteger(list, 1, 10);
    EXPECT_EQ(UFieldData::GetInteger(list, 2), 0u);  // cached as missing
    // The failed lookup has to come before this call: if its result were kept after the add, the
    // next read would still give 0.
    UFieldData::AddInteger(list, 2, 20);
    EXPECT_EQ(UFieldData::GetInteger(list, 2), 20u);
    EXPECT_EQ(UFieldData::GetFieldCount(list), 2u);

    // The new bytes replace the whole list: one field with id 2 and the single byte 5. Field 1
    // must be gone and field 2 must not give its former value 20.
    UFieldData::SetData(list, Bytes{0, 1, 0, 2, 0, 1, 5});
    EXPECT_EQ(UFieldData::GetInteger(list, 2), 5u);
    EXPECT_EQ(UFieldData::GetInteger(list, 1), 0u);

    // Taking the data hands out the complete bytes and leaves an empty list behind, which can be
    // filled again as shown below.
    TBuffer taken = UFieldData::TakeData(list);
    EXPECT_EQ(taken, (Bytes{0, 1, 0, 2, 0, 1, 5}));
    EXPECT_EQ(UFieldData::GetFieldCount(list), 0u);
    EXPECT_EQ(UFieldData::GetInteger(list, 2), 0u);

    UFieldData::AddInteger(list, 2, 30);
    EXPECT_EQ(UFieldData::GetInteger(list, 2), 30u);
    UFieldData::Clear(list);
    EXPECT_EQ(UFieldData::GetInteger(list, 2), 0u);
    EXPECT_EQ(UFieldData::GetData(list), (Bytes{0, 0}));
}

TEST(UFieldDataRead, ManyIdsAreFoundByBinarySearch) {
    CFieldList list;
    // Ids go in from high to low, so the order of the bytes is the reverse of a sorted index. The
    // unsigned counter reaches exactly 0 because 500 is a multiple of 5. In the second loop id + 1
    // is never a multiple of 5 and so hits the gaps.
    for (uint16_t id = 500; id > 0; id -= 5) UFieldData::AddInteger(list, id, id * 3u);
    for (uint16_t id = 5; id <= 500; id += 5) {
        EXPECT_EQ(UFieldData::GetInteger(list, id), id * 3u) << id;
        EXPECT_EQ(UFieldData::GetInteger(list, id + 1), 0u) << id;
    }
}

}  // namespace
