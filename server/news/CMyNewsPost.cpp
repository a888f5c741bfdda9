/*
 * Adds articles to a category file and deletes them from it. A post takes two writes in a fixed
 * order: AddArticle yields the id, and AddArticleData stores the body under that id. A deletion is
 * one call. Both handlers resolve the category first and turn an SError from the category file
 * into a refusal, so the success reply goes out only after the last write has returned.
 */
#include "server/news/CMyNewsPost.h"

#include "protocol/TransactionIDs.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "server/news/CMyNewsPaths.h"
#include "server/news/UNZFile.h"

namespace CMyNewsPost {

namespace {

constexpr size_t kMaxTitle = 31;
constexpr size_t kMaxFlavour = 31;
constexpr const char* kInvalidData = "Cannot post article beacuase invalid data was specified.";
constexpr const char* kCorrupt = "Cannot post article because the specified category was corrupt.";

}  // namespace

void HandlePostNewsArticle(CMyServerContext& app, SClient& client, TTransactRequest request,
                           TFieldData fields) {
    TFileRefPtr category = CMyNewsPaths::CategoryOrRefuse(
        app, client, request, fields,
        "Cannot post article because the specified category could not be found.");
    if (!category) return;
    const std::span<const uint8_t> data = UFieldData::GetFieldView(fields, field_NewsArticleData);
    if (data.empty()) {
        ReplyError(request, kInvalidData);
        return;
    }
    uint32_t id = 0;
    try {
        id = UNZFile::AddArticle(
            category.get(), UFieldData::GetInteger(fields, field_NewsArticleID),
            UFieldData::GetText(fields, field_NewsArticleTitle, kMaxTitle), client.nickname.View(),
            UFieldData::GetInteger(fields, field_NewsArticleFlags));
    } catch (const SError&) {
        // A file that is no category, or one too damaged to take the article.
        ReplyError(request, kCorrupt);
        return;
    }
    // AddArticle fails in two ways: by raising, answered above as a corrupt category, and by
    // returning 0, answered as invalid data. Returning here keeps AddArticleData from running with
    // an id that names no article.
    if (id == 0) {
        ReplyError(request, kInvalidData);
        return;
    }
    // This try block is separate because the article already exists by now and is not removed on
    // failure. A client that posts again after this refusal adds another article.
    try {
        UNZFile::AddArticleData(category.get(), id,
                                UFieldData::GetText(fields, field_NewsDataFlavor, kMaxFlavour),
                                data);
    } catch (const SError&) {
        ReplyError(request, kCorrupt);
        return;
    }
    CMyNewsPaths::ReplyDone(request);
}

void HandleDeleteNewsArticle(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields) {
    TFileRefPtr category = CMyNewsPaths::CategoryOrRefuse(
        app, client, request, fields,
        "Cannot delete article because the specified category could not be found.");
    if (!category) return;
    try {
        // A nonzero value of the replies field asks for the replies to be deleted too, whatever
        // the number is.
        UNZFile::DeleteArticle(category.get(), UFieldData::GetInteger(fields, field_NewsArticleID),
                               UFieldData::GetInteger(fields, field_NewsDeleteReplies) != 0);
    } catch (const SError&) {
        ReplyError(request,
                   "Cannot delete article because an invalid category or item was specified.");
        return;
    }
    CMyNewsPaths::ReplyDone(request);
}

}  // namespace CMyNewsPost
