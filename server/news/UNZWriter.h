// Changing a category file: the image of a new file, posting an article,
// adding data to it, and deleting articles.
//
// Order of writes. No journal is kept and the format has no room for one, so
// each operation orders its writes so that a server stopped between any two
// of them leaves a file that every operation still reads whole: a new block
// is written before anything links to it, links are changed before the
// blocks they released are freed, and a block is never written into unless
// it was read as what the write expects. What a stop can leave behind:
//   - blocks marked used that nothing links (an allocation whose block was
//     not linked yet, or a run that was not freed yet);
//   - a posted article that its id finds but no list shows, its id used up;
//   - an article count one above the articles the lists link (never below:
//     a listing would then stop early).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "framework/UDateTime.h"

class CNZStore;

namespace UNZFile {

// The 1,024 bytes of a new category file: the header (name cut to 31 bytes,
// description to 255), the bitmap block with 0xC0 (blocks 1 and 2 in use)
// and the empty bucket table.
std::vector<uint8_t> NewFileImage(std::string_view name, std::string_view description,
                                  std::span<const uint8_t, 16> uniqueID);

// Posts an article as the last reply of `parentID`, or as the last thread
// when that is 0 or names no article. Title and poster are cut to 63 and 31
// bytes; the date is now unless given. Returns the new id. Writes: the
// record's block, the header (ids and counters; the count too for a reply),
// the index, the link from the previous sibling or the parent, and for a
// thread the header again (its ends and the count).
uint32_t AddArticle(CNZStore& store, uint32_t parentID, std::string_view title,
                    std::string_view poster, uint32_t flags, std::optional<SDateStamp> date);

// Appends one data part to the article (flavour cut to 31 bytes): the part
// is written whole before the chain's last part links to it. Class 1 code 12
// when the article is not there, code 9 for a broken chain.
void AddArticleData(CNZStore& store, uint32_t id, std::string_view flavour,
                    std::span<const uint8_t> data);

// Deletes the article. With replies, or when it has none, its whole subtree
// goes, and an empty parent (its data deleted earlier) whose last reply this
// was goes with it. Without replies, an article that has some only loses its
// data and stays as an empty entry. Everything to be freed is found before
// anything is written; then: the backward links, the forward links and the
// header, the index and the bucket table, and last the frees.
void DeleteArticle(CNZStore& store, uint32_t id, bool withReplies);

// The last block of a list linked through the 4-byte field at `at` (44 the
// next sibling, 0 the next part), following at most 100 links. A list that
// goes on past that bound raises class 1 code 9, so that nothing is ever
// linked after a block that is not the last.
uint32_t WalkToEnd(CNZStore& store, uint32_t block, uint32_t at);

}  // namespace UNZFile
