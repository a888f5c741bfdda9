/*
 * Turns a request's path field into a file reference below the client's news root. A caller gets
 * the root first, then hands it with the length-limited path to a resolver that returns null
 * instead of raising. CategoryOrRefuse joins these steps and sends the refusal itself, so a caller
 * that gets null from it must return without replying again.
 */
#include "server/news/CMyNewsPaths.h"

#include <strings.h>

#include <algorithm>

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "store/CMyAccountStore.h"

namespace CMyNewsPaths {

namespace {

// Folds a raised SError into the null result, so callers have one case to test but cannot tell why
// the path failed.
TFileRefPtr ResolveOrNull(const CFileRef& root, std::span<const uint8_t> path, uint32_t options) {
    try {
        return UFileSys::New(root, path, std::nullopt, options);
    } catch (const SError&) {
        return nullptr;
    }
}

}  // namespace

TFileRefPtr NewsRoot(CMyServerContext& app, const SClient& client) {
    const CFileRef shared(app.GetServerFolder() + "/News");
    return app.Accounts().GetNewsRoot(client.login.View(), shared);
}

std::span<const uint8_t> PathField(TFieldData fields) {
    std::span<const uint8_t> path = UFieldData::GetFieldView(fields, field_NewsPath);
    return path.first(std::min(path.size(), kMaxPathField));
}

bool IsEmptyPath(std::span<const uint8_t> path) {
    return UFileSys::ParsePathField(path).empty();
}

TFileRefPtr ResolveFolder(const CFileRef& root, std::span<const uint8_t> path) {
    return ResolveOrNull(root, path,
                         fsOpt_ResolveAliases | fsOpt_RefuseIfMissing | fsOpt_RefuseUnlessFolder);
}

TFileRefPtr ResolveFile(const CFileRef& root, std::span<const uint8_t> path) {
    return ResolveOrNull(root, path,
                         fsOpt_ResolveAliases | fsOpt_RefuseIfMissing | fsOpt_RefuseUnlessFile);
}

TFileRefPtr CategoryOrRefuse(CMyServerContext& app, const SClient& client, TTransactRequest request,
                             TFieldData fields, const char* missingText) {
    TFileRefPtr category = ResolveFile(*NewsRoot(app, client), PathField(fields));
    // Passed through "%s" so that a percent sign in the text is not read as a format.
    if (!category) ReplyError(request, "%s", missingText);
    return category;
}

void ReplyDone(TTransactRequest request) {
    CFieldList reply;
    UTransact::SendReply(request, reply);
}

bool HasCategoryExtension(std::string_view name) {
    const size_t n = kCategoryExtension.size();
    // The length test must come first, or the pointer would start before the name.
    return name.size() >= n &&
           strncasecmp(name.data() + name.size() - n, kCategoryExtension.data(), n) == 0;
}

}  // namespace CMyNewsPaths
