/*
 * Checks download requests, grants each accepted one a transfer record and answers with its
 * reference number and size. A file is prepared and granted within its handler. A folder takes
 * three stages: the handler checks it and starts the work, FolderWalkTurn sets the limits for a
 * worker's walk, and GrantFolder answers on the loop. File and folder records pass through Grant,
 * which runs or queues them, while a banner goes straight to its own list. The stages share a
 * copied SFolderAsked and an SFolderWalked that the worker fills before the loop reads it.
 */
#include "server/files/CMyDownloadRequests.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "framework/CFieldList.h"
#include "framework/UDateTime.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyPasswordWork.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/files/CMyDropBoxRule.h"
#include "server/files/CMyFileDownloads.h"
#include "server/files/CMyFileRequest.h"
#include "server/files/CMyTransfers.h"
#include "store/CMyPrefs.h"

namespace {

constexpr size_t kMaxResumeData = 512;
constexpr uint32_t kFileOptions =
    fsOpt_ResolveAliases | fsOpt_RefuseUnlessFile | fsOpt_RefuseIfMissing;
constexpr uint32_t kFolderOptions =
    fsOpt_ResolveAliases | fsOpt_RefuseUnlessFolder | fsOpt_RefuseIfMissing;
// In these texts \xD2 and \xD3 are the curly quotes of Mac Roman, and %#s takes a length-prefixed
// string, which is why the callers pass P() or Shown() and not a C string.
constexpr const char* kTooManyItemsText =
    "Cannot download \xD2%#s\xD3 because it holds more items than you may download at once.";
constexpr const char* kServerTreesFullText =
    "Cannot download \xD2%#s\xD3 because the server holds too many folder downloads now. Try "
    "again later.";
constexpr const char* kTooManyText =
    "Cannot download \xD2%#s\xD3 because you have too many transfers.";
constexpr const char* kTooLargeText =
    "Cannot download \xD2%#s\xD3 because it is too large: a transfer is less than 4 GiB.";

// Gives a record its identity and owner. It must run before the record is handed to the transfer
// lists, since the callers give up ownership there. The client is kept by id and address, not by
// pointer, because the record can outlive it.
void Fill(STransfer& record, CMyTransfers& transfers, const SClient& client,
          std::string_view name) {
    record.ref = transfers.NewRefNum(true);
    record.created = UDateTime::GetSeconds();
    record.clientID = client.userID;
    record.clientAddress = client.address;
    // The record's name holds at most 31 bytes, so a longer one is cut here; replies and logs use
    // the request's own name.
    record.name.Assign(name.substr(0, 31));
}

// Runs the record now, or holds it back at its place in the queue; returns
// the place (0: runs).
template <typename Record>
uint32_t Grant(CMyServerContext& app, const SClient& client, std::unique_ptr<Record> record) {
    const SMySettings& settings = app.GetSettings();
    CMyTransfers& transfers = app.Transfers();
    uint32_t place = transfers.Queue().Rank(
        client.userID, {settings.maxDownloads, settings.maxDownloadsPerClient});
    // Both branches move the record away, so callers copy the reference number and size they need
    // for the reply beforehand. With 2 running, a limit of 2 and none waiting, Rank gives 1 and
    // the record is queued.
    if (place == 0)
        transfers.AddRunning(std::move(record));
    else
        transfers.Queue().Enqueue(std::move(record), place);
    return place;
}

// The item count is null for a file, which leaves that field out. The position is left out when it
// is 0, so a reply without it means that the download may run now.
void ReplyGranted(TTransactRequest request, const TRefNum& ref, uint32_t size, uint32_t position,
                  const uint32_t* itemCount) {
    CFieldList reply;
    UFieldData::AddInteger(reply, field_TransferSize, size);
    if (itemCount) UFieldData::AddInteger(reply, field_FolderItemCount, *itemCount);
    UFieldData::AddField(reply, field_RefNum, ref.data(), uint32_t(ref.size()));
    if (position > 0) UFieldData::AddInteger(reply, field_QueuePosition, position);
    UTransact::SendReply(request, reply);
}

// Called once the download is granted, so one that is held back, or whose connection never comes,
// is counted and logged too.
void CountDownload(CMyServerContext& app, const SClient& client, std::string_view name,
                   const char* format) {
    PStr255 shown(name);
    app.LogClient(client, format, shown.P());
    app.CountDownload();
    app.RefreshStatistics();
    app.LogDownload(client, name);
}

// True when the client may hold one more transfer; otherwise the refusal is sent.
bool MayAdd(CMyServerContext& app, const SClient& client, TTransactRequest request,
            const uint8_t* shown) {
    if (app.Transfers().MayAddRecord(client.userID)) return true;
    ReplyError(request, kTooManyText, shown);
    return false;
}

// The path field is tested as one run of bytes, as it came, and is not split into folder names
// first.
bool NamesDropBox(std::span<const uint8_t> pathField) {
    return IsDropBoxName(
        std::string_view(reinterpret_cast<const char*>(pathField.data()), pathField.size()));
}

// What a folder download asks for, copied for its walk.
struct SFolderAsked {
    std::string path;  // the folder's host path
    std::string name;  // as the request gave it
    CMyDropBoxRule dropBoxes;
};

// What the walk hands back: the tree, or why there is none.
struct SFolderWalked {
    std::unique_ptr<CMyFolderTree> tree;
    std::optional<SError> failure;
};

// Runs on a worker, away from the dispatcher's error handling, so an SError or a failed allocation
// is turned into a value that GrantFolder can answer on the loop.
std::optional<SError> Walk(const SFolderAsked& asked, CMyFolderTree::SLimits limits,
                           std::unique_ptr<CMyFolderTree>& tree) {
    try {
        tree = CMyFolderTree::Build(asked.path, asked.dropBoxes, limits);
        return std::nullopt;
    } catch (const SError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return SError{errClass_Memory, errMem_OutOfMemory};
    }
}

void ReplyTooManyItems(CMyServerContext& app, const SClient& client, TTransactRequest request,
                       const PStr255& shown) {
    // The same refusal has two causes, the client's own bound or the one for the whole server, and
    // the text depends on which of them limits this client now.
    bool serverFull = app.Transfers().TreesLimitedByServer(client.userID);
    ReplyError(request, serverFull ? kServerTreesFullText : kTooManyItemsText, shown.P());
}

// Back on the loop with the walk's outcome: the download is granted, held
// back or refused now, against what the client holds by now.
void GrantFolder(CMyServerContext& app, SClient& client, TTransactRequest request,
                 const SFolderAsked& asked, SFolderWalked& walked) {
    PStr255 shown(asked.name);
    if (walked.failure) {
        // A walk that passes its limits ends with this error and gets the texts about too many
        // items; other failures are answered with their cause.
        if (walked.failure->Is(errClass_General, errGen_TooLarge))
            ReplyTooManyItems(app, client, request, shown);
        else
            ReplyErrorWithCause(request, *walked.failure,
                                "Cannot download \xD2%#s\xD3:", shown.P());
        return;
    }
    std::unique_ptr<CMyFolderTree> tree = std::move(walked.tree);
    // Count and size are read now because the tree moves into the record below, while the reply
    // still needs both.
    uint32_t count = tree->ItemCount();
    uint32_t size = tree->TotalSize();
    // An empty folder returns before Fill and CountDownload, so it uses up no reference number and
    // does not show in the statistics.
    if (count == 0) {
        CFieldList reply;
        UFieldData::AddInteger(reply, field_TransferSize, size);
        UFieldData::AddInteger(reply, field_FolderItemCount, count);
        UTransact::SendReply(request, reply);
        return;
    }
    // Others' trees may have taken the server's room meanwhile.
    if (tree->MemoryBytes() > app.Transfers().FolderTreeLimits(client.userID).bytes) {
        ReplyTooManyItems(app, client, request, shown);
        return;
    }
    auto f = std::make_unique<SFolderDownload>();
    // The tree's memory is noted before the tree is moved; after the move the local pointer is
    // null.
    f->treeBytes = tree->MemoryBytes();
    f->tree = std::move(tree);
    f->items = count;
    Fill(*f, app.Transfers(), client, asked.name);
    TRefNum ref = f->ref;
    uint32_t position = Grant(app, client, std::move(f));
    ReplyGranted(request, ref, size, position, &count);
    // A folder is counted twice on purpose of the two tallies: here as a folder download, and in
    // CountDownload among the downloads in general.
    app.Count(EMyCounted::folderDownload);
    CountDownload(app, client, asked.name, "Download \xD2%#s\xD3");
}

// The folder's turn: its tree is walked by a worker, within what the
// client may still hold.
std::optional<CMyPasswordWork::SStep> FolderWalkTurn(CMyServerContext& app, SClient& client,
                                                     TTransactRequest request,
                                                     const SFolderAsked& asked) {
    // These limits are a snapshot. Two walks under way at once can each fit the same remaining
    // room, which is why GrantFolder compares the finished tree with fresh limits.
    CMyFolderTree::SLimits limits = app.Transfers().FolderTreeLimits(client.userID);
    // With no items left to the client the refusal is sent without a walk, and the empty result
    // says that no step follows.
    if (limits.items == 0) {
        ReplyTooManyItems(app, client, request, PStr255(asked.name));
        return std::nullopt;
    }
    // Both functions of the step own the result jointly, so it stays alive for the worker even if
    // the answering function is dropped because the client has gone.
    auto walked = std::make_shared<SFolderWalked>();
    return CMyPasswordWork::SStep{
        [walked, asked, limits] { walked->failure = Walk(asked, limits, walked->tree); },
        [&app, walked, asked](SClient& waiting, TTransactRequest held) {
            GrantFolder(app, waiting, held, asked, *walked);
        }};
}

}  // namespace

namespace CMyDownloadRequests {

void HandleDownloadFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                        TFieldData fields) {
    CMyFileRequest asked(app, client, fields);
    if (!MayAdd(app, client, request, asked.Shown())) return;
    bool view = UFieldData::GetInteger(fields, field_TransferOptions) == transferOpt_View;
    std::span<const uint8_t> resume = UFieldData::GetFieldView(fields, field_ResumeData);
    // Resume data beyond 512 bytes is cut off, not refused. The span does not own its bytes, so
    // they are copied into the record further down.
    resume = resume.first(std::min(resume.size(), kMaxResumeData));

    TFileRefPtr file = asked.ItemOrLastPathItem(kFileOptions);
    if (!file) {
        ReplyError(request, "Cannot download because there is no file named \xD2%#s\xD3.",
                   asked.Shown());
        return;
    }
    CMyDropBoxRule dropBoxes(client, asked.Root());
    if (!dropBoxes.ViewsDropBoxes() &&
        (IsDropBoxName(UFileSys::GetFolderName(file.get()).View()) || NamesDropBox(asked.Path()) ||
         dropBoxes.IsInDropBox(*file))) {
        ReplyError(request, "Cannot download \xD2%#s\xD3 because it is in a drop box.",
                   asked.Shown());
        return;
    }

    auto d = std::make_unique<SFileDownload>();
    try {
        d->size = CMyFileDownloads::Prepare(*file, view, resume);
    } catch (const SError& error) {
        // The size is answered as a 32-bit number, whose largest value is 4294967295, one short of
        // 4 GiB. This one failure gets its own text; others go on to the dispatcher.
        if (!error.Is(errClass_General, errGen_TooLarge)) throw;
        ReplyError(request, kTooLargeText, asked.Shown());
        return;
    }
    // The file is opened again when the transfer connects: a download that
    // waits for its connection holds no descriptor.
    UFileSys::Close(file.get());
    d->resume.assign(resume.begin(), resume.end());
    d->file = std::move(file);
    d->view = view;
    // Filled after Prepare has succeeded, so a file that cannot be prepared takes no reference
    // number.
    Fill(*d, app.Transfers(), client, asked.Name());
    TRefNum ref = d->ref;
    uint32_t size = d->size;
    uint32_t position = Grant(app, client, std::move(d));
    ReplyGranted(request, ref, size, position, nullptr);
    CountDownload(app, client, asked.Name(), view ? "View \xD2%#s\xD3" : "Download \xD2%#s\xD3");
}

void HandleDownloadFolder(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields) {
    CMyFileRequest asked(app, client, fields);
    if (!MayAdd(app, client, request, asked.Shown())) return;
    TFileRefPtr folder = asked.ItemOrLastPathItem(kFolderOptions);
    if (!folder) {
        ReplyError(request, "Cannot download because there is no folder named \xD2%#s\xD3.",
                   asked.Shown());
        return;
    }
    CMyDropBoxRule dropBoxes(client, asked.Root());
    // Here the item itself is tested as well, by name and by real path, because a folder can be a
    // drop box while a file can only lie in one.
    if (!dropBoxes.ViewsDropBoxes() && (IsDropBoxName(asked.Name()) || NamesDropBox(asked.Path()) ||
                                        dropBoxes.IsOrIsInDropBox(*folder))) {
        ReplyError(request,
                   "Cannot download \xD2%#s\xD3 because you are not permitted to access drop "
                   "boxes.",
                   asked.Shown());
        return;
    }
    // The handler returns before the walk begins, so the path, name and rule are copied; the
    // request's fields and the folder reference are not used later.
    SFolderAsked what{folder->Path(), std::string(asked.Name()), dropBoxes};
    app.PasswordWork().Start(client, request,
                             [&app, what](SClient& waiting, TTransactRequest held) {
                                 return FolderWalkTurn(app, waiting, held, what);
                             });
}

// A banner counts towards what the client may hold, but it is neither ranked nor queued, so its
// reply has no position. It is not added to the download statistics or the log here.
void HandleDownloadBanner(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData) {
    const std::string& image = app.BannerImage();
    // Without a banner there is no size to give.
    if (image.empty()) RaiseError(errClass_General, errGen_BadState);
    CMyTransfers& transfers = app.Transfers();
    if (!transfers.MayAddRecord(client.userID)) {
        ReplyError(request, kTooManyText, PStr255("banner").P());
        return;
    }
    auto b = std::make_unique<SBannerDownload>();
    // The empty name leaves the record's name empty; Fill's cut to 31 bytes works on it as well.
    Fill(*b, transfers, client, {});
    // Copied first, because AddBanner takes the record.
    TRefNum ref = b->ref;
    transfers.AddBanner(std::move(b));
    CFieldList reply;
    UFieldData::AddInteger(reply, field_TransferSize, uint32_t(image.size()));
    UFieldData::AddField(reply, field_RefNum, ref.data(), uint32_t(ref.size()));
    UTransact::SendReply(request, reply);
}

}  // namespace CMyDownloadRequests
