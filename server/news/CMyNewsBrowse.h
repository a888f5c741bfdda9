// Reading the threaded news: the bundles and categories of a bundle, the
// article list of a category, and one article's data. Each request names its
// bundle or category by a news path below the client's news root
// (CMyNewsPaths.h). Reading an article needs access_ReadArticles (checked
// by its dispatch row); listing needs no privilege.
//
// A news folder entry, one field per entry, big-endian:
//   field_NewsItem (323), clients of version 15 and later:
//     bundle   := 2:u16 itemCount:u16 nameLength:u8 name 0:u8
//     category := 3:u16 articleCount:u16 uniqueID:16 postCounter:u32
//                 secondCounter:u32 nameLength:u8 name 0:u8 0:u8 0:u8
//   field_NewsItemOld (320), earlier clients:
//     entry    := kind:u8 name               -- 1 folder, 10 category, 255 other
// A file counts as a category for the old entry by its type code CVNZ or a
// name ending in ".cnz" in any case; for the new entry every entry that is
// not a folder is read as a category (one that cannot be read ends the
// request without a reply, through error recovery). Counts are the low 16
// bits; names are the entries' names (a category's with its extension).
//
// An article list or article that cannot be read (not a category file, a
// damaged one, an article or flavour that is not there) is refused with the
// request's "invalid category" text.
//
// The article list travels in one field, so it holds at most 65,535 bytes:
// a longer list keeps the newest whole threads that fit (the oldest threads
// are left out, the count says how many entries remain).
#pragma once

#include <cstdint>
#include <vector>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyNewsBrowse {

void HandleGetNewsCategories(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields);
void HandleGetNewsArticleList(CMyServerContext& app, SClient& client, TTransactRequest request,
                              TFieldData fields);
void HandleGetNewsArticle(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields);

// The list record cut to one field's 65,535 bytes as described above.
void FitListToField(std::vector<uint8_t>& list);

}  // namespace CMyNewsBrowse
