/*
 * Creates and deletes items of the news tree. Both creation handlers go through one template that
 * resolves the new item, runs the maker it was given, then replies and logs; they differ only in
 * the name, the texts and the maker. Deletion works the other way round: it must find the item
 * first, because the kind found decides which privilege is checked, and it moves the item only
 * after that check.
 */
#include "server/news/CMyNewsItems.h"

#include "framework/PString.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "server/news/CMyNewsPaths.h"
#include "server/news/UNZFile.h"

namespace CMyNewsItems {

namespace {

using namespace CMyNewsPaths;

constexpr size_t kMaxName = 255;

// The texts of one kind of new item.
struct SNewItemTexts {
    const char* noEnclosing;
    const char* exists;
    // Put before the cause when making the item raises; the two texts above are for refusals
    // without an error.
    const char* heading;
    const char* logLine;
};

// Each text takes the name as a Pascal string through %#s, so it must be given shown.P() and not a
// C string. The bytes D2 and D3 are the curly quotes of Mac Roman.
constexpr SNewItemTexts kBundleTexts{
    "Cannot create news bundle \xD2%#s\xD3 because the enclosing bundle could not be found.",
    "Cannot create news bundle \xD2%#s\xD3 because there is already an item or bundle with that "
    "name.",
    "Cannot create bundle \xD2%#s\xD3:", "Create news folder \xD2%#s\xD3"};
constexpr SNewItemTexts kCategoryTexts{
    "Cannot create news category \xD2%#s\xD3 because the enclosing bundle could not be found.",
    "Cannot create news category \xD2%#s\xD3 because there is already an item or bundle with that "
    "name.",
    "Cannot create news category \xD2%#s\xD3:", "Create news category \xD2%#s\xD3"};

// Resolves the new item and makes it; every refusal and failure is answered.
template <typename Make>
void CreateItem(CMyServerContext& app, SClient& client, TTransactRequest request, TFieldData fields,
                const std::string& name, const SNewItemTexts& texts, Make make) {
    const PStr255 shown(name);
    try {
        EFileStatus status = fsStatus_Missing;
        TFileRefPtr item = UFileSys::New(*NewsRoot(app, client), PathField(fields), name,
                                         fsOpt_RefuseIfNoFolder | fsOpt_RefuseIfExists, &status);
        if (!item) {
            // With no item returned, fsStatus_Missing means the enclosing folder was not found;
            // another status means the name is already taken.
            ReplyError(request, status == fsStatus_Missing ? texts.noEnclosing : texts.exists,
                       shown.P());
            return;
        }
        // Shares the try block with the resolving step, so an SError from either is answered with
        // the heading and its cause. The reply and the log line come after the block, so a failed
        // creation is neither confirmed nor logged.
        make(item.get());
    } catch (const SError& error) {
        ReplyErrorWithCause(request, error, texts.heading, shown.P());
        return;
    }
    ReplyDone(request);
    app.LogClient(client, texts.logLine, shown.P());
}

}  // namespace

// The first cut comes before the extension test, so an extension beyond byte 255 does not count. A
// 253-byte name without one is cut to 251 and ends at 255 bytes.
std::string CategoryFileName(std::string_view name) {
    std::string file(name.substr(0, kMaxName));
    if (HasCategoryExtension(file)) return file;
    // The min matters because resize would otherwise pad a short name with zero bytes.
    file.resize(std::min(file.size(), kMaxName - kCategoryExtension.size()));
    return file.append(kCategoryExtension);
}

void HandleDeleteNewsItem(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields) {
    const std::span<const uint8_t> path = PathField(fields);
    EFileStatus status = fsStatus_Missing;
    TFileRefPtr item;
    try {
        // fsOpt_ResolveAliases is left out here, unlike in ResolveFolder and ResolveFile, so that
        // a shortcut is deleted itself and not the item it points to.
        item = UFileSys::New(*NewsRoot(app, client), path, std::nullopt, fsOpt_RefuseIfMissing,
                             &status);
    } catch (const SError&) {
        item = nullptr;
    }
    if (!item) {
        ReplyError(request, "Cannot delete news item because it could not be found.");
        return;
    }
    if (status == fsStatus_Folder) {
        // The root is a folder, so the empty path is caught in this branch and refused even to a
        // client that may delete bundles.
        if (!HasAccess(client.access, access_DeleteBundle) || IsEmptyPath(path)) {
            ReplyError(request, "You are not allowed to delete news bundles.");
            return;
        }
    } else if (!HasAccess(client.access, access_DeleteCategory)) {
        ReplyError(request, "You are not allowed to delete news categories.");
        return;
    }
    try {
        UFileSys::MoveToTrash(item.get());
    } catch (const SError&) {
        ReplyError(request, "News item could not be deleted.");
        return;
    }
    ReplyDone(request);
}

void HandleNewNewsBundle(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields) {
    const std::string name(UFieldData::GetText(fields, field_FileName, kMaxName));
    CreateItem(app, client, request, fields, name, kBundleTexts,
               [](CFileRef* item) { UFileSys::CreateFolder(item); });
}

void HandleNewNewsCategory(CMyServerContext& app, SClient& client, TTransactRequest request,
                           TFieldData fields) {
    const std::string name =
        CategoryFileName(UFieldData::GetText(fields, field_NewsCategoryName, kMaxName));
    // Capturing `name` by reference works because CreateItem runs the maker before it returns.
    CreateItem(app, client, request, fields, name, kCategoryTexts,
               [&name](CFileRef* item) { UNZFile::Create(item, name, ""); });
}

}  // namespace CMyNewsItems
