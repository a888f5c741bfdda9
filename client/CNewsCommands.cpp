// news ls, news read, news post, news rm, news mkbundle, news mkcat: the
// threaded news. The news folder
// entry and the article list are the records of docs/protocol.md ("News").
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "client/CClientCommands.h"
#include "client/CClientError.h"
#include "client/CClientPaths.h"
#include "client/CClientText.h"
#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"
#include "protocol/UNewsRecords.h"

namespace CClientCommands {

namespace {

using CClientPaths::Items;

// The one text format these commands use: NewsRead asks for it and NewsPost declares it.
constexpr const char* kFlavor = "text/plain";

// An empty path is the news root, and the root is sent by leaving the path field out altogether.
// Callers for which the root makes no sense have to test for it themselves, as RemoveItem does.
void AddNewsPath(TFieldData list, std::string_view path) {
    std::vector<std::string> items = Items(path);
    if (items.empty()) return;
    std::vector<uint8_t> field = CClientPaths::PathField(items);
    UFieldData::AddField(list, field_NewsPath, field.data(), uint32_t(field.size()));
}

// Judged by the name alone, without asking the server: the last item has to end in ".cnz", in
// upper or lower case, so "Chess.CNZ" counts. The length test comes first because size() - 4 is
// unsigned and would wrap around for a shorter name, making substr throw.
bool IsCategory(std::string_view path) {
    std::vector<std::string> items = Items(path);
    if (items.empty() || items.back().size() < 4) return false;
    std::string tail = items.back().substr(items.back().size() - 4);
    // Without the cast a byte above 127 could reach tolower as a negative number, which it does
    // not accept.
    for (char& c : tail) c = char(tolower(static_cast<unsigned char>(c)));
    return tail == ".cnz";
}

std::string Shown(std::span<const uint8_t> bytes) {
    return CClientText::Shown(std::string(bytes.begin(), bytes.end()));
}

// The reply carries one field per bundle or category. The loop picks those out among the reply's
// fields, and either prints each at once or gathers them into a single JSON array.
void ListFolder(CClientContext& context, const std::string& path) {
    CFieldList request, reply;
    AddNewsPath(request, path);
    context.connection.Call(tran_GetNewsCategories, request, reply);
    nlohmann::ordered_json listing = nlohmann::ordered_json::array();
    uint32_t count = UFieldData::GetFieldCount(reply);
    // Fields are numbered from 1, so the last index is the count itself.
    for (uint32_t at = 1; at <= count; ++at) {
        if (UFieldData::GetFieldID(reply, at) != field_NewsItem) continue;
        std::optional<UNewsRecords::SNewsItem> item =
            UNewsRecords::ReadItem(UFieldData::GetFieldViewAt(reply, at));
        // An item whose record cannot be read is left out, and the rest of the folder is still
        // listed.
        if (!item) continue;
        const std::span<const uint8_t> name = item->name;
        const uint16_t number = item->count;
        bool bundle = item->kind == UNewsRecords::kBundle;
        if (context.out.json) {
            listing.push_back({{"name", Shown(name)}, {"bundle", bundle}});
            // The number goes under "items" for a bundle and "articles" for a category, so a
            // script can tell what was counted.
            listing.back()[bundle ? "items" : "articles"] = number;
            continue;
        }
        // A 16-bit number has at most five digits, so 32 bytes are ample. Both formats come to 15
        // characters, which keeps the names after them in one column.
        char counted[32];
        snprintf(counted, sizeof counted, bundle ? "%6u items   " : "%6u articles", number);
        context.out.Line(std::string(bundle ? "bundle   " : "category ") + counted + "  " +
                         Shown(name) + (bundle ? "/" : ""));
    }
    // Printed even when nothing was found, so the output is then an empty array and still valid
    // JSON.
    if (context.out.json) context.out.Json(listing);
}

// Unlike a folder, all articles come in one field: a header with their count, then the entries,
// which the same reader takes one after another.
void ListArticles(CClientContext& context, const std::string& path) {
    CFieldList request, reply;
    AddNewsPath(request, path);
    context.connection.Call(tran_GetNewsArticleList, request, reply);
    UBytes::CReader list(UFieldData::GetFieldView(reply, field_NewsArticleList));
    // A header that cannot be read counts as no articles, and the listing is empty.
    const uint32_t count = UNewsRecords::ReadListHeader(list).value_or(0);
    nlohmann::ordered_json listing = nlohmann::ordered_json::array();
    for (uint32_t i = 0; i < count; ++i) {
        std::optional<UNewsRecords::SArticleEntry> entry = UNewsRecords::ReadArticle(list);
        // Each entry starts where the one before it ended, so after a failed one the next cannot
        // be found. The articles read so far are still shown.
        if (!entry) break;
        const uint32_t id = entry->id, parent = entry->parentID;
        const std::span<const uint8_t> date = entry->date, title = entry->title,
                                       poster = entry->poster;
        if (context.out.json) {
            listing.push_back({{"id", id},
                               {"parent", parent},
                               {"title", Shown(title)},
                               {"poster", Shown(poster)},
                               {"date", CClientText::DateText(date)}});
            continue;
        }
        std::string line = std::to_string(id);
        // Pads the ID to six characters: 42 gets four spaces, 1234567 none. The size test keeps
        // the unsigned subtraction from wrapping around.
        line.insert(0, line.size() < 6 ? 6 - line.size() : 0, ' ');
        // A parent of 0 means the article is not a reply.
        if (parent != 0) line += "  (reply to " + std::to_string(parent) + ")";
        context.out.Line(line + "  " + CClientText::DateText(date) + "  " + Shown(poster) + ": " +
                         Shown(title));
    }
    if (context.out.json) context.out.Json(listing);
}

// A bundle, with all it holds, or a category goes to the server's trash.
void RemoveItem(CClientContext& context, const std::string& path) {
    // Stopped before the request is built, since for the root AddNewsPath would add no path and
    // the server would be asked to delete an unnamed item.
    if (Items(path).empty()) UsageError("the news root cannot be removed");
    CFieldList request, reply;
    AddNewsPath(request, path);
    context.connection.Call(tran_DeleteNewsItem, request, reply);
}

}  // namespace

// The request depends on the path's ending only, so a category has to be given with its ".cnz" to
// get its articles.
void NewsList(CClientContext& context, const std::string& path) {
    IsCategory(path) ? ListArticles(context, path) : ListFolder(context, path);
}

// Fetches one article by its ID within the category. The JSON form also carries the IDs of the
// neighbouring articles, which the plain form leaves out.
void NewsRead(CClientContext& context, const std::string& path, uint32_t id) {
    CFieldList request, reply;
    AddNewsPath(request, path);
    UFieldData::AddInteger(request, field_NewsArticleID, id);
    UFieldData::AddText(request, field_NewsDataFlavor, kFlavor);
    context.connection.Call(tran_GetNewsArticle, request, reply);
    auto text = [&](uint16_t field) {
        // 65535 bytes is also the longest text NewsPost sends.
        return CClientText::Shown(UFieldData::GetText(reply, field, 65535));
    };
    auto number = [&](uint16_t field) { return UFieldData::GetInteger(reply, field); };
    std::string date =
        CClientText::DateText(UFieldData::GetFieldView(reply, field_NewsArticleDate));
    if (context.out.json) {
        context.out.Json({{"id", id},
                          {"title", text(field_NewsArticleTitle)},
                          {"poster", text(field_NewsArticlePoster)},
                          {"date", date},
                          {"parent", number(field_NewsParentArticleID)},
                          {"previous", number(field_NewsPrevArticleID)},
                          {"next", number(field_NewsNextArticleID)},
                          {"firstReply", number(field_NewsFirstChildArticleID)},
                          {"text", text(field_NewsArticleData)}});
        return;
    }
    context.out.Line("title:  " + text(field_NewsArticleTitle) +
                     "\nposter: " + text(field_NewsArticlePoster) + "\ndate:   " + date + "\n\n" +
                     text(field_NewsArticleData));
}

// The article ID field holds the article being answered here, not the one being made.
void NewsPost(CClientContext& context, const std::string& path, const std::string& title,
              uint32_t replyTo) {
    // The text runs to the end of standard input. Commands read from the same input would have
    // their remaining lines swallowed as part of the article.
    if (context.commandsFromInput)
        UsageError("news post reads its text from standard input: run it as a command of its own");
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    CFieldList request, reply;
    AddNewsPath(request, path);
    UFieldData::AddInteger(request, field_NewsArticleID, replyTo);
    UFieldData::AddText(request, field_NewsArticleTitle, CClientText::ToServer(title));
    UFieldData::AddInteger(request, field_NewsArticleFlags, 0);
    UFieldData::AddText(request, field_NewsDataFlavor, kFlavor);
    std::string data = CClientText::ToServer(text);
    // Measured after the conversion, because the limit is on the bytes sent and converting may
    // change their number. Exactly 65535 bytes still pass.
    if (data.size() > 65535) UsageError("the article's text is longer than 65535 bytes");
    UFieldData::AddText(request, field_NewsArticleData, data);
    context.connection.Call(tran_PostNewsArticle, request, reply);
}

// A new bundle or category: the path's last item names it, the items before
// it the bundle it goes in.
void NewsMake(CClientContext& context, const std::string& path, bool bundle) {
    // The request and the field that carries the name differ between the two kinds, so both
    // choices follow the same flag.
    const uint16_t type = bundle ? tran_NewNewsBundle : tran_NewNewsCategory;
    const uint16_t nameField = bundle ? uint16_t(field_FileName) : uint16_t(field_NewsCategoryName);
    std::vector<std::string> items = Items(path);
    if (items.empty()) UsageError("the path names no bundle or category to make");
    // Copied before pop_back, which destroys the item. What stays in the list is the path of the
    // parent bundle.
    std::string name = items.back();
    items.pop_back();
    CFieldList request, reply;
    // A path of one item leaves no parent, so no path is sent and the new item goes in the root.
    // With the items Games and Chess, the path field holds Games and the name is Chess.
    if (!items.empty()) {
        std::vector<uint8_t> field = CClientPaths::PathField(items);
        UFieldData::AddField(request, field_NewsPath, field.data(), uint32_t(field.size()));
    }
    UFieldData::AddText(request, nameField, name);
    context.connection.Call(type, request, reply);
}

// "news rm PATH ID" removes an article, "news rm PATH" the item itself.
void NewsRemove(CClientContext& context, const std::string& path, std::optional<uint32_t> article,
                bool withReplies) {
    // Without an ID the path itself is what goes. Asking for replies then has no meaning and is
    // refused before anything is deleted.
    if (!article) {
        if (withReplies) UsageError("--with-replies goes with an article's ID");
        return RemoveItem(context, path);
    }
    const uint32_t id = *article;
    CFieldList request, reply;
    AddNewsPath(request, path);
    UFieldData::AddInteger(request, field_NewsArticleID, id);
    // Sent as 0 too, so the request states the choice either way.
    UFieldData::AddInteger(request, field_NewsDeleteReplies, withReplies ? 1 : 0);
    context.connection.Call(tran_DeleteNewsArticle, request, reply);
}

}  // namespace CClientCommands
