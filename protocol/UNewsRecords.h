// The records of the threaded news as replies carry them (docs/protocol.md,
// "News"): the news folder entry, one field per bundle or category, and the
// article list, one field for a whole category. The server writes them and
// the client reads them here, with the same offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "framework/UBytes.h"
#include "framework/UFieldData.h"

namespace UNewsRecords {

// The kind word of a news folder entry (field_NewsItem).
constexpr uint16_t kBundle = 2;
constexpr uint16_t kCategory = 3;

// The kind byte of an entry for clients before version 15 (field_NewsItemOld).
constexpr uint8_t kOldFolder = 1;
constexpr uint8_t kOldCategory = 10;
constexpr uint8_t kOldOther = 255;

// The fixed part of the article list before its entries.
constexpr size_t kListHeaderBytes = 10;

// Each adds one entry field to `reply`; a name longer than 255 bytes is cut.
void AddBundle(TFieldData reply, uint16_t itemCount, std::string_view name);
void AddCategory(TFieldData reply, uint16_t articleCount, const std::array<uint8_t, 16>& uniqueID,
                 uint32_t postCounter, uint32_t secondCounter, std::string_view name);
void AddOldEntry(TFieldData reply, uint8_t kind, std::string_view name);

// A news folder entry as read (views into the field).
struct SNewsItem {
    uint16_t kind = 0;   // kBundle or kCategory
    uint16_t count = 0;  // items of a bundle, articles of a category
    std::span<const uint8_t> name;
};
// The entry of one field_NewsItem, or none when it is cut short.
std::optional<SNewsItem> ReadItem(std::span<const uint8_t> field);

// One article of the list as read (views into the list).
struct SArticleEntry {
    uint32_t id = 0;
    std::span<const uint8_t> date;  // 8 bytes
    uint32_t parentID = 0;          // 0: a thread's first article
    uint32_t flags = 0;
    uint16_t flavourCount = 0;
    std::span<const uint8_t> title;
    std::span<const uint8_t> poster;
};
// The entry count of the list header, the reader left after it; none when
// the header is cut short.
std::optional<uint32_t> ReadListHeader(UBytes::CReader& list);
// The next entry, its flavours passed over; none when the bytes end inside it
// (the reader is then somewhere inside the entry).
std::optional<SArticleEntry> ReadArticle(UBytes::CReader& list);

}  // namespace UNewsRecords
