// Reading a category file: its information, one article's data, and the
// list of all its articles. Nothing here writes.
//
// The article list record, big-endian:
//
//   list    := 0:u32 count:u32 0:u8 0:u8 entry{count}
//   entry   := id:u32 date:8 parentID:u32 flags:u32 flavourCount:u16
//              titleLength:u8 title posterLength:u8 poster flavour{flavourCount}
//   flavour := length:u8 name:length dataLength:u16   -- length <= 63, the data's
//                                                        length modulo 65,536
//
// Entries come depth first: every article is followed by its replies and
// theirs before its next sibling. The walk takes at most as many articles as
// the header counts (and never more than the file has blocks), and a chain
// of siblings ends where it comes back to a block already listed; an article
// whose parent was not met gets parent id 0. Flavours describe the data parts
// in chain order, at most 32 of them.
//
// The list is built for one reply field of kMaxListBytes: what a reply can
// hold of the newest whole threads, or of the first entries of the newest
// thread when it alone is longer, is always in it (CMyNewsBrowse::
// FitListToField makes the cut), but older threads that can no longer be
// part of that are dropped while the walk goes on, and a thread stops taking
// entries once it alone fills a reply. So the list never holds more than
// about three times kMaxListBytes, whatever the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/PString.h"
#include "framework/UDateTime.h"

class CNZStore;

struct SNZInfo {
    std::array<uint8_t, 16> uniqueID{};
    uint32_t articleCount = 0;
    uint32_t postCounter = 0;
    uint32_t secondCounter = 0;
    PStr31 name;
    PStr255 description;
};

// What is returned with article data: ids of the article and of its
// neighbours (0 when absent), flags, date, title and poster.
struct SNZArticleInfo {
    uint32_t id = 0;
    uint32_t prevID = 0;
    uint32_t nextID = 0;
    uint32_t parentID = 0;
    uint32_t firstReplyID = 0;
    uint32_t flags = 0;
    SDateStamp date;
    PStr63 title;
    PStr31 poster;
};

struct SNZArticleData {
    std::vector<uint8_t> data;
    SNZArticleInfo info;  // filled when asked for
};

namespace UNZFile {

// The most one reply field holds.
constexpr size_t kMaxListBytes = 65535;

SNZInfo GetInfo(CNZStore& store);

// The data of the article's first part with exactly this flavour (case
// matters; at most the first 30 parts are looked at). Class 1 code 12 when
// the article or the flavour is not there, code 9 for a damaged record or
// a part that runs past the file's end.
SNZArticleData GetArticleData(CNZStore& store, uint32_t id, std::string_view flavour,
                              bool wantInfo);

// The article list record (see above).
std::vector<uint8_t> GetArticleList(CNZStore& store);

}  // namespace UNZFile
