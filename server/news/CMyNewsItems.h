// Making and removing the news tree's items: bundles (folders) and
// categories (".cnz" category files) below the client's news root, each
// behind its privilege (checked by the dispatch row for creation; deletion
// checks the one for the kind of item it finds). Creations are logged on behalf of the client
// ("Create news folder “…”", "Create news category “…”"); deletion moves the
// item, a bundle with everything in it, into the trash.
//
// A category's name gets ".cnz" unless it already ends so in any case; a
// name that would then pass 255 bytes is cut so that it is 255 bytes with
// the extension. An empty news path names the news root, which is never
// deleted.
#pragma once

#include <string>
#include <string_view>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyNewsItems {

void HandleDeleteNewsItem(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields);
void HandleNewNewsBundle(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields);
void HandleNewNewsCategory(CMyServerContext& app, SClient& client, TTransactRequest request,
                           TFieldData fields);

// The file name of a new category (see above).
std::string CategoryFileName(std::string_view name);

}  // namespace CMyNewsItems
