#include "server/files/CMyDownloadRequests.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "framework/CFieldList.h"
#include "framework/UDateTime.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyReplies.h"
#include "server/files/CMyTransferPaths.h"
#include "server/files/CMyTransfers.h"
#include "server/files/TransferTransactionIDs.h"

namespace {

constexpr size_t kMaxResumeData = 512;
constexpr uint32_t kFileOptions =
    fsOpt_ResolveAliases | fsOpt_RefuseUnlessFile | fsOpt_RefuseIfMissing;
constexpr uint32_t kFolderOptions =
    fsOpt_ResolveAliases | fsOpt_RefuseUnlessFolder | fsOpt_RefuseIfMissing;
constexpr const char* kTooManyItemsText =
    "Cannot download \xD2%#s\xD3 because it holds more items than you may download at once.";
constexpr const char* kTooManyText =
    "Cannot download \xD2%#s\xD3 because you have too many transfers.";

void Fill(STransfer& record, CMyTransfers& transfers, const SClient& client,
          std::string_view name) {
    record.ref = transfers.NewRefNum(true);
    record.created = UDateTime::GetSeconds();
    record.clientID = client.userID;
    record.clientAddress = client.address;
    record.name.Assign(name.substr(0, 31));
}

// Runs the record now, or holds it back with its place; returns the place (0: runs).
template <typename Record>
uint32_t Grant(CMyApplication& app, std::unique_ptr<Record> record, uint32_t excess) {
    CMyTransfers& transfers = app.Transfers();
    if (excess == 0) {
        transfers.AddRunning(std::move(record));
        return 0;
    }
    auto entry = std::make_unique<SQueueEntry>();
    entry->position = uint32_t(transfers.waitingDownloads.size()) + excess;
    uint32_t position = entry->position;
    if constexpr (std::is_same_v<Record, SFileDownload>)
        entry->file = std::move(record);
    else
        entry->folder = std::move(record);
    transfers.AddWaiting(std::move(entry));
    return position;
}

void ReplyGranted(TTransactRequest request, const TRefNum& ref, uint32_t size, uint32_t position,
                  const uint32_t* itemCount) {
    CFieldList reply;
    UFieldData::AddInteger(reply, field_TransferSize, size);
    if (itemCount) UFieldData::AddInteger(reply, field_FolderItemCount, *itemCount);
    UFieldData::AddField(reply, field_RefNum, ref.data(), uint32_t(ref.size()));
    if (position > 0) UFieldData::AddInteger(reply, field_QueuePosition, position);
    UTransact::SendReply(request, reply);
}

void CountDownload(CMyApplication& app, const SClient& client, std::string_view name,
                   const char* format) {
    PStr255 shown(name);
    app.LogClient(client, format, shown.P());
    ++app.EditCounters().downloadCounter;
    app.RefreshStatistics();
    app.LogDownload(client, name);
}

uint32_t Excess(CMyApplication& app, const SClient& client) {
    const SMySettings& settings = app.GetSettings();
    return app.Transfers().Excess(client.userID, settings.maxDownloads,
                                  settings.maxDownloadsPerClient);
}

// What a file or folder download request names, with its place in the queue
// worked out before anything is looked up.
struct SAsked {
    std::string_view name;
    std::span<const uint8_t> path;
    PStr255 shown;
    uint32_t excess = 0;
};

// None (and the refusal sent) when the client may hold no more transfers.
std::optional<SAsked> Ask(CMyApplication& app, const SClient& client, TTransactRequest request,
                          TFieldData fields) {
    SAsked asked;
    asked.name = CMyTransferPaths::Name(fields);
    asked.path = CMyTransferPaths::PathField(fields);
    asked.shown.Assign(asked.name);
    if (!app.Transfers().MayAddRecord(client.userID)) {
        ReplyError(request, kTooManyText, asked.shown.P());
        return std::nullopt;
    }
    asked.excess = Excess(app, client);
    return asked;
}

TFileRefPtr Resolve(CMyApplication& app, const SClient& client, const SAsked& asked,
                    uint32_t options) {
    TFileRefPtr root = CMyTransferPaths::FilesRoot(app, client);
    return UFileSys::New(*root, asked.path, CMyTransferPaths::GivenName(asked.name), options);
}

// Opens the file as the download sends it; returns the size to send.
uint32_t Prepare(CFileRef& file, bool view, std::span<const uint8_t> resume) {
    if (view) {
        UFileSys::Open(&file, fsMode_ReadShared);
        return UFileSys::GetSize(&file);
    }
    if (resume.empty())
        UFileSys::StartFlatten(&file);
    else
        UFileSys::StartFlattenResume(&file, resume);
    return UFileSys::GetFlattenSize(&file);
}

}  // namespace

namespace CMyDownloadRequests {

void HandleDownloadFile(CMyApplication& app, SClient& client, TTransactRequest request,
                        TFieldData fields) {
    std::optional<SAsked> asked = Ask(app, client, request, fields);
    if (!asked) return;
    bool view = UFieldData::GetInteger(fields, field_TransferOptions) == transferOpt_View;
    std::span<const uint8_t> resume = UFieldData::GetFieldView(fields, field_ResumeData);
    resume = resume.first(std::min(resume.size(), kMaxResumeData));

    TFileRefPtr file = Resolve(app, client, *asked, kFileOptions);
    if (!file) {
        ReplyError(request, "Cannot download because there is no file named \xD2%#s\xD3.",
                   asked->shown.P());
        return;
    }
    if (!HasAccess(client.access, access_ViewDropBoxes) &&
        (CMyTransferPaths::IsDropBoxName(UFileSys::GetFolderName(file.get()).View()) ||
         CMyTransferPaths::IsDropBoxName(asked->path))) {
        ReplyError(request, "Cannot download \xD2%#s\xD3 because it is in a drop box.",
                   asked->shown.P());
        return;
    }

    auto d = std::make_unique<SFileDownload>();
    d->size = Prepare(*file, view, resume);
    d->file = std::move(file);
    d->view = view;
    Fill(*d, app.Transfers(), client, asked->name);
    TRefNum ref = d->ref;
    uint32_t size = d->size;
    uint32_t position = Grant(app, std::move(d), asked->excess);
    ReplyGranted(request, ref, size, position, nullptr);
    CountDownload(app, client, asked->name, view ? "View \xD2%#s\xD3" : "Download \xD2%#s\xD3");
}

void HandleDownloadFolder(CMyApplication& app, SClient& client, TTransactRequest request,
                          TFieldData fields) {
    std::optional<SAsked> asked = Ask(app, client, request, fields);
    if (!asked) return;
    TFileRefPtr folder = Resolve(app, client, *asked, kFolderOptions);
    if (!folder) {
        ReplyError(request, "Cannot download because there is no folder named \xD2%#s\xD3.",
                   asked->shown.P());
        return;
    }
    bool viewDropBoxes = HasAccess(client.access, access_ViewDropBoxes);
    if (!viewDropBoxes && (CMyTransferPaths::IsDropBoxName(asked->name) ||
                           CMyTransferPaths::IsDropBoxName(asked->path))) {
        ReplyError(request,
                   "Cannot download \xD2%#s\xD3 because you are not permitted to access drop "
                   "boxes.",
                   asked->shown.P());
        return;
    }
    std::unique_ptr<CMyFolderTree> tree;
    try {
        uint32_t allowance = app.Transfers().FolderItemsLeft(client.userID);
        tree = CMyFolderTree::Build(*folder, viewDropBoxes, allowance);
    } catch (const SError& error) {
        if (!error.Is(errClass_General, errGen_TooLarge)) throw;
        ReplyError(request, kTooManyItemsText, asked->shown.P());
        return;
    }
    uint32_t count = tree->ItemCount();
    uint32_t size = tree->TotalSize();
    if (count == 0) {
        CFieldList reply;
        UFieldData::AddInteger(reply, field_TransferSize, size);
        UFieldData::AddInteger(reply, field_FolderItemCount, count);
        UTransact::SendReply(request, reply);
        return;
    }
    auto f = std::make_unique<SFolderDownload>();
    f->tree = std::move(tree);
    f->items = count;
    Fill(*f, app.Transfers(), client, asked->name);
    TRefNum ref = f->ref;
    uint32_t position = Grant(app, std::move(f), asked->excess);
    ReplyGranted(request, ref, size, position, &count);
    CountDownload(app, client, asked->name, "Download \xD2%#s\xD3");
}

void HandleDownloadBanner(CMyApplication& app, SClient& client, TTransactRequest request,
                          TFieldData) {
    const std::string& image = app.GetAgreement().BannerImage();
    // Without a banner there is no size to give.
    if (image.empty()) RaiseError(errClass_General, errGen_BadState);
    CMyTransfers& transfers = app.Transfers();
    if (!transfers.MayAddRecord(client.userID)) {
        ReplyError(request, kTooManyText, PStr255("banner").P());
        return;
    }
    auto b = std::make_unique<SBannerDownload>();
    Fill(*b, transfers, client, {});
    TRefNum ref = b->ref;
    transfers.AddBanner(std::move(b));
    CFieldList reply;
    UFieldData::AddInteger(reply, field_TransferSize, uint32_t(image.size()));
    UFieldData::AddField(reply, field_RefNum, ref.data(), uint32_t(ref.size()));
    UTransact::SendReply(request, reply);
}

}  // namespace CMyDownloadRequests
