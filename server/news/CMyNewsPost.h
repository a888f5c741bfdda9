// Posting and deleting articles of a category (the privileges are checked
// by the dispatch rows).
//
// A post is checked before anything is written: an absent or empty
// field_NewsArticleData is refused with "Cannot post article beacuase
// invalid data was specified." (the text as clients know it) and leaves no
// article behind. Once checked, the article is added (the poster is the
// client's current nickname, the date now), then its data; data that cannot
// be stored leaves the article without data and is answered as a corrupt
// category. No notice of a new article goes to other clients.
#pragma once

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyNewsPost {

void HandlePostNewsArticle(CMyServerContext& app, SClient& client, TTransactRequest request,
                           TFieldData fields);
void HandleDeleteNewsArticle(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields);

}  // namespace CMyNewsPost
