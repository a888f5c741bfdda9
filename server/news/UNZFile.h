// The news category store: one category file (type CVNZ, creator CVNS)
// holds a category's articles, their threads and their data parts (layout
// in UNZFormat.h). Each operation opens the file, does its whole work and
// closes the file again, also when it fails; no file stays open between
// operations and nothing is locked (main thread only).
//
// Failures are raised as SError: class 1 code 7 for a version other than 2,
// 8 for a file that is no category file (magic, or a block size or index
// size out of bounds), 9 for a short read or a broken chain, 11 for an index
// or bitmap read that falls short, 12 for an article or flavour that is not
// there, 1 when no blocks can be allocated; file-system failures as
// UFileSys raises them. A damaged file (cut, flipped bytes, chains that loop,
// counts that lie, block numbers past the end) makes the operation fail with
// one of these: every loop has a bound, no allocation exceeds what the file
// holds, and no write lands far past its end. Writes already made stay
// (there is no journal), but they are ordered so that a failure or a stop
// between two of them leaves a file that still reads whole (UNZWriter.h).
//
// The store-level operations behind these (on a CNZStore, so tests can run
// them over bytes in memory) are in UNZReader.h, UNZWriter.h, UNZIndex.h and
// UNZAllocator.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/news/UNZReader.h"

class CFileRef;

namespace UNZFile {

// Creates a new category file (fsErr_AlreadyExists when something is there)
// with a fresh unique id, the name cut to 31 bytes and the description to
// 255. A file that cannot be written whole is removed again.
void Create(CFileRef* file, std::string_view name, std::string_view description);

// Read only.
SNZInfo GetInfo(CFileRef* file);
SNZArticleData GetArticleData(CFileRef* file, uint32_t id, std::string_view flavour, bool wantInfo);
std::vector<uint8_t> GetArticleList(CFileRef* file);

// Posting and deleting (UNZWriter.h says what each writes).
uint32_t AddArticle(CFileRef* file, uint32_t parentID, std::string_view title,
                    std::string_view poster, uint32_t flags,
                    std::optional<SDateStamp> date = std::nullopt);
void AddArticleData(CFileRef* file, uint32_t id, std::string_view flavour,
                    std::span<const uint8_t> data);
void DeleteArticle(CFileRef* file, uint32_t id, bool withReplies);

// A fresh RFC 4122 identifier, its first three fields most significant byte
// first.
std::array<uint8_t, 16> NewUniqueID();

}  // namespace UNZFile
