/*
 * Answers the three read requests of the threaded news by turning folder listings and category
 * files into reply fields. Each handler first resolves the request's path below the client's news
 * root, then reads, and sends an error text instead of a field list when the item is not found.
 * The folder listing chooses between two entry forms by client version. The article list goes
 * through a trimming step before it is put in its field. Nothing is kept between requests.
 */
#include "server/news/CMyNewsBrowse.h"

#include <algorithm>
#include <optional>

#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "framework/UFileSys.h"
#include "protocol/TransactionIDs.h"
#include "protocol/UNewsRecords.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "server/news/CMyNewsPaths.h"
#include "server/news/UNZFile.h"
#include "server/news/UNZFormat.h"

namespace CMyNewsBrowse {

namespace {

using namespace CMyNewsPaths;

constexpr uint32_t kFirstNewItemVersion = 15;
constexpr size_t kMaxField = 65535;
constexpr size_t kListHeader = UNewsRecords::kListHeaderBytes;
constexpr size_t kMaxFlavourField = 255;

void AddBundleEntry(TFieldData reply, const SListingItem& item) {
    // For a folder, the listing's size is sent as the item count. The cast keeps the low 16 bits,
    // so 65,537 would go out as 1.
    UNewsRecords::AddBundle(reply, uint16_t(item.size), item.name.View());
}

void AddCategoryEntry(TFieldData reply, const SListingItem& item, const SNZInfo& info) {
    UNewsRecords::AddCategory(reply, uint16_t(info.articleCount), info.uniqueID, info.postCounter,
                              info.secondCounter, item.name.View());
}

void AddOldEntry(TFieldData reply, const SListingItem& item) {
    uint8_t kind = UNewsRecords::kOldOther;
    if (item.type == typeCode_Folder) {
        kind = UNewsRecords::kOldFolder;
    } else if (item.type == UNZFormat::kFileType || HasCategoryExtension(item.name.View())) {
        kind = UNewsRecords::kOldCategory;
    }
    UNewsRecords::AddOldEntry(reply, kind, item.name.View());
}

// The information of a category; none for a file whose bytes are no category
// (an operator's notes, an empty or damaged file), which the listing leaves
// out. Errors of the host (the file cannot be opened or read) are raised.
std::optional<SNZInfo> CategoryInfo(CFileRef& file) {
    try {
        return UNZFile::GetInfo(&file);
    } catch (const SError& error) {
        // Only a general error with a known code counts as a verdict on the file's bytes.
        // Everything else is rethrown, so that a failure of the host is not mistaken for a file to
        // be left out.
        if (error.errClass != errClass_General || error.code == errGen_Unknown) throw;
        return std::nullopt;
    }
}

struct SListEntry {
    // Offset of the entry from the beginning of the whole record, header included, so it can index
    // the list directly.
    size_t start;
    bool thread;  // a top-level article (parent id 0)
};

// The entries of a list record, by their grammar (UNewsRecords.h).
std::vector<SListEntry> EntriesOf(const std::vector<uint8_t>& list) {
    std::vector<SListEntry> entries;
    UBytes::CReader r(std::span<const uint8_t>(list).subspan(kListHeader));
    for (;;) {
        const size_t start = list.size() - r.Remaining();
        std::optional<UNewsRecords::SArticleEntry> entry = UNewsRecords::ReadArticle(r);
        if (!entry) {
            // This closing element gives each entry an end: entry k covers the bytes from
            // entries[k].start up to entries[k + 1].start. It also means the result is never
            // empty, which FitListToField relies on when it takes size() - 1.
            entries.push_back({start, true});  // the end
            return entries;
        }
        entries.push_back({start, entry->parentID == 0});
    }
}

}  // namespace

// Drops entries from the front of the record, cutting only where a top-level article starts, so no
// reply is left without the thread it belongs to. A list that already fits is not touched or
// parsed.
void FitListToField(std::vector<uint8_t>& list) {
    if (list.size() <= kMaxField) return;
    const std::vector<SListEntry> entries = EntriesOf(list);
    const size_t last = entries.size() - 1;  // the end marker
    const size_t end = entries[last].start;
    size_t from = last, to = last;
    for (size_t k = 0; k < last; ++k) {
        // The run kept goes from entry k to the end, so the first thread that passes yields the
        // longest run. With the end at offset 100,000, the first thread starting at kListHeader +
        // 34,465 or later is chosen.
        if (entries[k].thread && kListHeader + end - entries[k].start <= kMaxField) {
            from = k;
            break;
        }
    }
    if (from == last) {
        // The newest thread alone is too long: its first entries that fit.
        from = 0;
        // Leaves `from` at the last top-level article, or at the first entry when the list has
        // none.
        for (size_t k = 0; k < last; ++k) {
            if (entries[k].thread) from = k;
        }
        to = from;
        // entries[to + 1].start is where entry `to` ends, so each step admits one more entry only
        // if it fits whole. The test against `last` comes first and keeps to + 1 from passing the
        // end marker.
        while (to < last && kListHeader + entries[to + 1].start - entries[from].start <= kMaxField)
            ++to;
    }
    std::vector<uint8_t> kept(list.begin(), list.begin() + kListHeader);
    kept.insert(kept.end(), list.begin() + entries[from].start, list.begin() + entries[to].start);
    // The count in the copied header must match the entries that follow it. It counts entries, not
    // threads, and `to` is exclusive: from 3 and to 10 give 7.
    UBytes::PutU32(&kept[4], uint32_t(to - from));
    list = std::move(kept);
}

void HandleGetNewsCategories(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields) {
    TFileRefPtr root = NewsRoot(app, client);
    const std::span<const uint8_t> path = PathField(fields);
    // A path field of five bytes or fewer is taken as the news root itself, without resolving.
    // Only that branch moves `root` away, and nothing below uses it again.
    TFileRefPtr folder = path.size() > 5 ? ResolveFolder(*root, path) : std::move(root);
    if (!folder) {
        ReplyError(request,
                   "Cannot get news list because the specified folder could not be found.");
        return;
    }
    const TFileListing listing = UFileSys::GetFolderListing(folder.get());
    const bool old = client.clientVersion < kFirstNewItemVersion;
    CFieldList reply;
    SListingItem item;
    // The loop has no step of its own: GetListingItem moves the offset on and ends the loop by
    // returning false.
    for (uint32_t offset = 0; UFileSys::GetListingItem(listing, offset, &item);) {
        if (old) {
            AddOldEntry(reply, item);
        } else if (item.type == typeCode_Folder) {
            AddBundleEntry(reply, item);
        } else {
            // Only this branch opens the files. Older clients get an entry from the type code and
            // name alone, so a damaged category still appears in their list while newer clients do
            // not see it.
            CFileRef category(folder->Path() + "/" + item.name.Str());
            if (std::optional<SNZInfo> info = CategoryInfo(category))
                AddCategoryEntry(reply, item, *info);
        }
    }
    UTransact::SendReply(request, reply);
}

void HandleGetNewsArticleList(CMyServerContext& app, SClient& client, TTransactRequest request,
                              TFieldData fields) {
    TFileRefPtr category = CategoryOrRefuse(
        app, client, request, fields,
        "Cannot get article list because the specified category could not be found.");
    if (!category) return;
    std::vector<uint8_t> list;
    // Unlike the folder listing, this makes no distinction between damaged bytes and a failure of
    // the host: each SError gets the same refusal.
    try {
        list = UNZFile::GetArticleList(category.get());
    } catch (const SError&) {
        ReplyError(request, "Cannot get news list because an invalid category was specified.");
        return;
    }
    FitListToField(list);
    CFieldList reply;
    UFieldData::AddField(reply, field_NewsArticleList, list.data(), uint32_t(list.size()));
    UTransact::SendReply(request, reply);
}

void HandleGetNewsArticle(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields) {
    TFileRefPtr category = CategoryOrRefuse(
        app, client, request, fields,
        "Cannot get article data because the specified category could not be found.");
    if (!category) return;
    const uint32_t id = UFieldData::GetInteger(fields, field_NewsArticleID);
    const std::string_view flavour =
        UFieldData::GetText(fields, field_NewsDataFlavor, kMaxFlavourField);
    SNZArticleData article;
    try {
        article = UNZFile::GetArticleData(category.get(), id, flavour, true);
    } catch (const SError&) {
        ReplyError(request, "Cannot get article data because an invalid category was specified.");
        return;
    }
    const SNZArticleInfo& info = article.info;
    CFieldList reply;
    // An article without data is still answered, with this field left out rather than sent empty.
    if (!article.data.empty())
        UFieldData::AddField(reply, field_NewsArticleData, article.data.data(),
                             uint32_t(article.data.size()));
    UFieldData::AddInteger(reply, field_NewsPrevArticleID, info.prevID);
    UFieldData::AddInteger(reply, field_NewsNextArticleID, info.nextID);
    UFieldData::AddInteger(reply, field_NewsParentArticleID, info.parentID);
    UFieldData::AddInteger(reply, field_NewsFirstChildArticleID, info.firstReplyID);
    UFieldData::AddText(reply, field_NewsArticleTitle, info.title.View());
    UFieldData::AddText(reply, field_NewsArticlePoster, info.poster.View());
    // Sends back the flavour the client asked for, cut to kMaxFlavourField, not a value taken from
    // the article.
    UFieldData::AddText(reply, field_NewsDataFlavor, flavour);
    uint8_t date[8];
    UDateTime::PutStamp(date, info.date);
    UFieldData::AddField(reply, field_NewsArticleDate, date, 8);
    UTransact::SendReply(request, reply);
}

}  // namespace CMyNewsBrowse
