/*
 * Writes and reads the news records byte by byte. The writers ask AddField for a field of the
 * exact final size, passing no data, and fill it through the returned pointer. The readers step
 * through a CReader and give up at the first read that fails, so the sizes and offsets on both
 * sides must change together.
 */
#include "protocol/UNewsRecords.h"

#include <algorithm>

#include "protocol/TransactionIDs.h"

namespace UNewsRecords {

namespace {

// The largest length that fits the one-byte prefix written before a name.
constexpr size_t kMaxName = 255;

std::string_view Cut(std::string_view name) {
    return name.substr(0, std::min(name.size(), kMaxName));
}

}  // namespace

// Six bytes surround the name: kind 2, count 2, length 1 and a closing zero. "News" makes a
// 10-byte field with the zero at offset 9.
void AddBundle(TFieldData reply, uint16_t itemCount, std::string_view name) {
    name = Cut(name);
    const size_t n = name.size();
    uint8_t* p = UFieldData::AddField(reply, field_NewsItem, nullptr, uint32_t(n + 6));
    UBytes::PutU16(p, kBundle);
    UBytes::PutU16(p + 2, itemCount);
    p[4] = uint8_t(n);
    std::copy_n(name.data(), n, p + 5);
    p[5 + n] = 0;
}

// The 32 extra bytes are 29 before the name and three zeros after it.
void AddCategory(TFieldData reply, uint16_t articleCount, const std::array<uint8_t, 16>& uniqueID,
                 uint32_t postCounter, uint32_t secondCounter, std::string_view name) {
    name = Cut(name);
    const size_t n = name.size();
    uint8_t* p = UFieldData::AddField(reply, field_NewsItem, nullptr, uint32_t(n + 32));
    UBytes::PutU16(p, kCategory);
    UBytes::PutU16(p + 2, articleCount);
    std::copy(uniqueID.begin(), uniqueID.end(), p + 4);
    UBytes::PutU32(p + 20, postCounter);
    UBytes::PutU32(p + 24, secondCounter);
    p[28] = uint8_t(n);
    std::copy_n(name.data(), n, p + 29);
    std::fill_n(p + 29 + n, 3, 0);
}

// No length is stored; the name runs to the end of the field.
void AddOldEntry(TFieldData reply, uint8_t kind, std::string_view name) {
    name = Cut(name);
    const size_t n = name.size();
    uint8_t* p = UFieldData::AddField(reply, field_NewsItemOld, nullptr, uint32_t(n + 1));
    p[0] = kind;
    std::copy_n(name.data(), n, p + 1);
}

std::optional<SNewsItem> ReadItem(std::span<const uint8_t> field) {
    UBytes::CReader r(field);
    SNewsItem item;
    uint8_t length = 0;
    if (!r.GetU16(item.kind) || !r.GetU16(item.count)) return std::nullopt;
    // Passes over the 16-byte ID and both 4-byte counters, which only a category has.
    if (item.kind == kCategory && !r.Skip(24)) return std::nullopt;
    if (!r.GetU8(length) || !r.GetBytes(length, item.name)) return std::nullopt;
    return item;
}

std::optional<uint32_t> ReadListHeader(UBytes::CReader& list) {
    uint32_t zero = 0, count = 0;
    // The count is returned as sent, not checked against the bytes that follow.
    if (!list.GetU32(zero) || !list.GetU32(count) || !list.Skip(2)) return std::nullopt;
    return count;
}

std::optional<SArticleEntry> ReadArticle(UBytes::CReader& list) {
    SArticleEntry e;
    uint8_t titleLength = 0, posterLength = 0;
    if (!list.GetU32(e.id) || !list.GetBytes(8, e.date) || !list.GetU32(e.parentID) ||
        !list.GetU32(e.flags) || !list.GetU16(e.flavourCount) || !list.GetU8(titleLength) ||
        !list.GetBytes(titleLength, e.title) || !list.GetU8(posterLength) ||
        !list.GetBytes(posterLength, e.poster))
        return std::nullopt;
    // A flavour is a length byte, that many bytes and two more, so length 10 skips 12.
    for (uint16_t f = 0; f < e.flavourCount; ++f) {
        uint8_t length = 0;
        if (!list.GetU8(length) || !list.Skip(length + 2u)) return std::nullopt;
    }
    return e;
}

}  // namespace UNewsRecords
