/*
 * Writes news entries into a reply's field list and reads them back, checking both the raw bytes
 * and the decoded values. Folder entries go through the Add methods, then ReadItem. Article lists
 * are built by hand and consumed through one reader, so each ReadArticle must stop exactly where
 * the next entry begins. Input that ends too early must give an empty result.
 */
#include "protocol/UNewsRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/CFieldList.h"
#include "protocol/TransactionIDs.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Copies the field out, so the bytes no longer depend on the list. Positions count from 1.
TBytes FieldBytes(TFieldData list, uint32_t position) {
    std::span<const uint8_t> view = UFieldData::GetFieldViewAt(list, position);
    return TBytes(view.begin(), view.end());
}

std::string Text(std::span<const uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The entries as the client reads them are the ones the server wrote, byte
// for byte as the grammar lays them out (kind, count, the category's 24
// bytes of identity and counters, the name and its padding).
TEST(UNewsRecords, FolderEntriesReadBackAsWritten) {
    std::array<uint8_t, 16> id{};
    // Sixteen different values, so that shifted or reordered identity bytes would alter the entry.
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(0xA0 + i);
    const std::string longName(255, 'n');
    CFieldList reply;
    UNewsRecords::AddBundle(reply, 7, "Bundle");
    UNewsRecords::AddCategory(reply, 65535, id, 0x01020304, 0x05060708, "Cat.cnz");
    UNewsRecords::AddBundle(reply, 0, "");
    // A name is cut at 255 bytes, so the added "cut" must be gone when the entry is read back.
    UNewsRecords::AddBundle(reply, 1, longName + "cut");

    const TBytes category = FieldBytes(reply, 2);
    // Kind and count take 4 bytes, identity and counters 24, the name's length 1, the name 7 and
    // its padding 3, which makes 39.
    ASSERT_EQ(category.size(), 32u + 7);
    // The two counters follow 4 bytes of kind and count and 16 of identity, each with its high
    // byte first.
    EXPECT_EQ(TBytes(category.begin() + 20, category.begin() + 28),
              (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(TBytes(category.end() - 3, category.end()), (TBytes{0, 0, 0}));
    // A bundle has no identity or counters, so only 6 bytes surround its six-letter name.
    EXPECT_EQ(FieldBytes(reply, 1).size(), 6u + 6);

    struct {
        uint16_t kind;
        uint16_t count;
        std::string name;
    } expected[] = {{UNewsRecords::kBundle, 7, "Bundle"},
                    {UNewsRecords::kCategory, 65535, "Cat.cnz"},
                    {UNewsRecords::kBundle, 0, ""},
                    {UNewsRecords::kBundle, 1, longName}};
    ASSERT_EQ(UFieldData::GetFieldCount(reply), std::size(expected));
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(UFieldData::GetFieldID(reply, i + 1), field_NewsItem);
        std::optional<UNewsRecords::SNewsItem> item =
            UNewsRecords::ReadItem(UFieldData::GetFieldViewAt(reply, i + 1));
        ASSERT_TRUE(item) << i;
        EXPECT_EQ(item->kind, expected[i].kind) << i;
        EXPECT_EQ(item->count, expected[i].count) << i;
        EXPECT_EQ(Text(item->name), expected[i].name) << i;
    }
}

TEST(UNewsRecords, EntriesCutShortReadAsNone) {
    CFieldList reply;
    UNewsRecords::AddCategory(reply, 3, {}, 0, 0, "Category");
    const TBytes whole = FieldBytes(reply, 1);
    // The whole entry is 40 bytes. The cuts leave nothing, part of the count, kind and count
    // alone, everything before the name's length, and finally 36 bytes, which lack the three
    // padding bytes and the name's last letter. Losing padding alone is not tried here.
    for (size_t cut : {size_t(0), size_t(3), size_t(4), size_t(28), whole.size() - 4})
        EXPECT_FALSE(UNewsRecords::ReadItem(std::span(whole).first(cut))) << cut;
}

TEST(UNewsRecords, OldEntryIsKindAndName) {
    CFieldList reply;
    UNewsRecords::AddOldEntry(reply, UNewsRecords::kOldCategory, "News.cnz");
    EXPECT_EQ(UFieldData::GetFieldID(reply, 1), field_NewsItemOld);
    // The old form has a one-byte kind and neither count, length nor padding, so the name runs to
    // the field's end.
    EXPECT_EQ(FieldBytes(reply, 1), (TBytes{10, 'N', 'e', 'w', 's', '.', 'c', 'n', 'z'}));
}

// An article list laid out by hand: two articles, the second a reply with two
// flavours, then the bytes of a third that stop inside it.
TEST(UNewsRecords, ArticleListReadsEntryByEntry) {
    // The header is 10 bytes, with the article count, 3, in the fifth to eighth.
    TBytes list = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0};
    auto u32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) list.push_back(uint8_t(v >> s));
    };
    auto text = [&](std::string_view t) {
        list.push_back(uint8_t(t.size()));
        list.insert(list.end(), t.begin(), t.end());
    };
    // Appends one entry: 22 fixed bytes, then title and poster, each behind a length byte, then
    // every flavour as a counted text and two more bytes.
    auto article = [&](uint32_t id, uint32_t parent, std::string_view title,
                       std::vector<std::string_view> flavours) {
        u32(id);
        list.insert(list.end(), {0x07, 0xE3, 0, 0, 0, 0, 0, 9});
        u32(parent);
        u32(0);
        list.push_back(0);
        list.push_back(uint8_t(flavours.size()));
        text(title);
        text("poster");
        for (std::string_view f : flavours) {
            text(f);
            list.insert(list.end(), {0, 5});
        }
    };
    article(1, 0, "First", {"text/plain"});
    article(2, 1, "Re: First", {"text/plain", "image/gif"});
    const size_t whole = list.size();
    article(3, 0, "Cut", {"text/plain"});
    // Leaves 20 of the third article's 22 fixed bytes, so it ends just before the flavour count
    // although the header promises three articles.
    list.resize(whole + 20);

    UBytes::CReader r(list);
    EXPECT_EQ(UNewsRecords::ReadListHeader(r), 3u);
    std::optional<UNewsRecords::SArticleEntry> first = UNewsRecords::ReadArticle(r);
    std::optional<UNewsRecords::SArticleEntry> second = UNewsRecords::ReadArticle(r);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->parentID, 0u);
    EXPECT_EQ(Text(first->title), "First");
    EXPECT_EQ(Text(first->poster), "poster");
    EXPECT_EQ(first->date[1], 0xE3);
    EXPECT_EQ(second->id, 2u);
    EXPECT_EQ(second->parentID, 1u);
    EXPECT_EQ(second->flavourCount, 2u);
    EXPECT_EQ(Text(second->title), "Re: First");
    // Only the third article's 20 bytes are left, which shows that ReadArticle also passed over
    // both flavours of the second.
    EXPECT_EQ(r.Remaining(), 20u);
    EXPECT_FALSE(UNewsRecords::ReadArticle(r));

    // One byte less than a header.
    UBytes::CReader shortHeader(std::span<const uint8_t>(list).first(9));
    EXPECT_FALSE(UNewsRecords::ReadListHeader(shortHeader));
}

}  // namespace
