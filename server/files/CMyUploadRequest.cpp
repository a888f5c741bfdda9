/*
 * Answers a client's request to upload a file; the file's bytes are not received here.
 * HandleUploadFile checks the name, the client's record limit, the folder and the right to upload
 * there, then has PrepareResume or PrepareNew open the partial file. These checks come before the
 * disk is changed, so a refusal among them leaves nothing to undo. An accepted upload is entered
 * in the server's transfers, and the reply carries the reference number it is found by, with
 * resume data when resuming. A helper that returns false for a refusal has already sent the reply.
 */
#include "server/files/CMyUploadRequest.h"

#include <algorithm>

#include "framework/CFieldList.h"
#include "framework/UDateTime.h"
#include "framework/UFileHost.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/files/CMyFileRequest.h"
#include "server/files/CMyTransfers.h"

namespace {

constexpr std::string_view kPartialSuffix = ".cpf";
constexpr size_t kMaxName = 255;
constexpr uint32_t kFolderOptions =
    fsOpt_ResolveAliases | fsOpt_RefuseUnlessFolder | fsOpt_RefuseIfMissing;
// The partial file of a resumed upload: the item of that very name, never an
// alias's target (the server writes into it).
constexpr uint32_t kPartialOptions = fsOpt_RefuseUnlessFile | fsOpt_RefuseIfMissing;

// Only `text` is folded to lower case, and only its ASCII letters, so `end` must be given in lower
// case: "Film.CPF" ends with ".cpf" here.
bool EndsWithNoCase(std::string_view text, std::string_view end) {
    if (text.size() < end.size()) return false;
    return std::equal(end.begin(), end.end(), text.end() - end.size(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
    });
}

// Without the right to upload anywhere, the folder's own name decides, not the names of the
// folders above it. "My Uploads 2" passes, since "upload" may stand anywhere in the name in any
// case.
bool MayUploadInto(const SClient& client, const CFileRef& folder) {
    if (HasAccess(client.access, access_UploadAnywhere)) return true;
    PStr255 name = UFileSys::GetName(&folder);
    std::string lower(name.View());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower.find("upload") != std::string::npos || IsDropBoxName(lower);
}

// Filled in by the Prepare functions and read by HandleUploadFile, also after an error, when
// `file` and `created` together tell whether there is a new file to remove. `resume` stays empty
// for a new upload.
struct SPrepared {
    TFileRefPtr file;  // open, taking in a stream
    std::vector<uint8_t> resume;
    bool created = false;  // this request made the partial file
};

// True when the destination's disk has room for `bytes` more and the
// reserve; otherwise the refusal is logged and sent.
bool HasRoomFor(CMyServerContext& app, const SClient& client, TTransactRequest request,
                const CFileRef& folder, uint64_t bytes, const uint8_t* shown) {
    // `bytes` is 64 bits wide, so a size close to 4 GiB plus the reserve does not wrap.
    if (UFileSys::GetFreeSpace(&folder) >= bytes + CMyUploadRequest::kFreeSpaceReserve) return true;
    app.LogClient(client, "Not enough free disk space for upload");
    ReplyError(request,
               "Cannot accept upload of the file \xD2%#s\xD3 because there is not enough free "
               "disk space.",
               shown);
    return false;
}

// Resuming: the partial file must exist, still be partial, and the disk must
// have room for what is still to come. False when refused (the reply is sent).
bool PrepareResume(CMyServerContext& app, const SClient& client, TTransactRequest request,
                   const CFileRef& folder, const std::string& partial, uint32_t size,
                   const uint8_t* shown, SPrepared& out) {
    TFileRefPtr file = UFileSys::NewFromText(folder, {}, partial, kPartialOptions);
    if (!file) {
        ReplyError(request,
                   "Cannot resume upload of the file \xD2%#s\xD3 because it does not exist.",
                   shown);
        return false;
    }
    STypeCreator codes = UFileSys::GetTypeAndCreator(file.get());
    // PrepareNew gives a partial file both of these codes; if either differs, the file is no
    // longer taken for an unfinished upload.
    if (codes.type != typeCode_Incomplete || codes.creator != creatorCode_Client) {
        ReplyError(request,
                   "Cannot resume upload of the file \xD2%#s\xD3 because it is already fully "
                   "transfered.",
                   shown);
        return false;
    }
    // Two uploads must not write one partial file. Raised rather than answered here, so that the
    // handler's catch gives the same reply as for any other file found in use.
    if (app.Transfers().IsUploading(file->Path())) RaiseError(errClass_FileSys, fsErr_InUse);
    uint64_t held = UFileSys::GetSize64(file.get());
    // Only the rest needs room: for a size of 10,000,000 with 4,000,000 held it is 6,000,000. A
    // partial file already as large as the size asks for 0, where the subtraction would wrap.
    if (!HasRoomFor(app, client, request, folder, size > held ? size - held : 0, shown))
        return false;
    out.resume = UFileSys::StartUnflattenResume(file.get());
    // `created` stays false on this path, so a later error never deletes what an earlier upload
    // left on the disk.
    out.file = std::move(file);
    return true;
}

// A new upload: the final name must be free and the disk roomy enough. False
// when refused (the reply is sent).
bool PrepareNew(CMyServerContext& app, const SClient& client, TTransactRequest request,
                const CFileRef& folder, const std::string& partial, const std::string& final,
                uint32_t size, const uint8_t* shown, SPrepared& out) {
    // The final name is only tested here. The same reference is then renamed to the partial name,
    // and the file is created under that.
    TFileRefPtr file = UFileSys::NewFromText(folder, {}, final, fsOpt_RefuseIfExists);
    if (!file) {
        ReplyError(request,
                   "Cannot accept upload because there is already a file named \xD2%#s\xD3. Try "
                   "choosing a different name.",
                   shown);
        return false;
    }
    if (!HasRoomFor(app, client, request, folder, size, shown)) return false;
    UFileSys::SetRefName(file.get(), partial);
    UFileSys::CreateFile(file.get(), typeCode_Incomplete, creatorCode_Client);
    // Set only once CreateFile has succeeded: if it raises, the handler deletes nothing. The file
    // is handed over before StartUnflatten, so that if that call raises, the handler can remove
    // the new file.
    out.created = true;
    out.file = std::move(file);
    UFileSys::StartUnflatten(out.file.get());
    return true;
}

}  // namespace

namespace CMyUploadRequest {

// The result always ends in the suffix, which the handler relies on to cut the final name. "a.txt"
// gives "a.txt.cpf" and "a.txt.cpf" stays as it is, while a bare ".cpf" counts as a name and gets
// a second suffix.
std::string PartialName(std::string_view name) {
    if (name.size() >= kPartialSuffix.size() + 1 && name.ends_with(kPartialSuffix))
        return std::string(name);
    // Cut so that name and suffix fit in 255 bytes: a name of 300 bytes keeps 251 and gains 4.
    std::string partial(name.substr(0, kMaxName - kPartialSuffix.size()));
    return partial.append(kPartialSuffix);
}

// The partial suffix is looked past because the handler cuts it from the final name: "x.lnk.cpf"
// would otherwise pass and be aimed at "x.lnk".
bool IsShortcutName(std::string_view name) {
    if (EndsWithNoCase(name, kPartialSuffix)) name.remove_suffix(kPartialSuffix.size());
    return UFileHost::EndsWithLnk(name);
}

void HandleUploadFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                      TFieldData fields) {
    CMyFileRequest asked(app, client, fields);
    std::string name(asked.Name());
    // Any other option value, not just a missing one, starts a new upload.
    bool resume = UFieldData::GetInteger(fields, field_TransferOptions) == transferOpt_Resume;
    uint32_t size = UFieldData::GetInteger(fields, field_TransferSize);
    // Done before the name is shown, tested or made into a partial name, so that all of these work
    // on the same text.
    UFileSys::SanitizeName(name);
    PStr255 shown(name);
    if (IsShortcutName(name)) {
        ReplyError(request, "Cannot upload shortcuts.");
        return;
    }
    CMyTransfers& transfers = app.Transfers();
    // AddUpload does not check the limit itself, so it has to be asked here, before a file is
    // made.
    if (!transfers.MayAddRecord(client.userID)) {
        ReplyError(request,
                   "Cannot accept upload of the file \xD2%#s\xD3 because you have too many "
                   "transfers.",
                   shown.P());
        return;
    }
    TFileRefPtr folder = asked.Folder(field_FilePath, kFolderOptions);
    if (!folder) {
        ReplyError(request,
                   "Cannot accept upload of the file \xD2%#s\xD3 because the specified folder "
                   "could not be found.",
                   shown.P());
        return;
    }
    if (!MayUploadInto(client, *folder)) {
        ReplyError(request,
                   "Cannot accept upload of the file \xD2%#s\xD3 because you are only allowed to "
                   "upload to the \xD2Uploads\xD3 folder.",
                   shown.P());
        return;
    }
    std::string partial = PartialName(name);
    // Taken from the partial name, not from the one asked for, so "a.txt" and "a.txt.cpf" both
    // lead to the final name "a.txt" and a shortened name stays shortened.
    std::string final = partial.substr(0, partial.size() - kPartialSuffix.size());
    SPrepared prepared;
    try {
        bool ready = resume ? PrepareResume(app, client, request, *folder, partial, size, shown.P(),
                                            prepared)
                            : PrepareNew(app, client, request, *folder, partial, final, size,
                                         shown.P(), prepared);
        if (!ready) return;
    } catch (const SError& error) {
        // Only a file this request created is removed, and it is closed before it is deleted.
        if (prepared.created && prepared.file) {
            prepared.file->CloseAll();
            UFileSys::DeleteFile(prepared.file.get());
        }
        // Covers the clash PrepareResume raises itself as well as the same error coming from the
        // file calls.
        if (resume && error.Is(errClass_FileSys, fsErr_InUse))
            ReplyError(request,
                       "Cannot resume upload of the file \xD2%#s\xD3 because it is already in use.",
                       shown.P());
        else
            ReplyErrorWithCause(request, error, "Cannot accept upload of \xD2%#s\xD3:", shown.P());
        return;
    }

    auto u = std::make_unique<SUpload>();
    u->file = std::move(prepared.file);
    u->size = size;
    u->ref = transfers.NewRefNum(false);
    // Both clocks start now: `created` limits the wait for the transfer connection, and
    // `lastActivity` the silence once it is there.
    u->created = u->lastActivity = UDateTime::GetSeconds();
    u->clientID = client.userID;
    u->clientAddress = client.address;
    // The list name is cut to 31 bytes; the reply texts and the log below use the longer name.
    u->name.Assign(std::string_view(name).substr(0, 31));
    // Copied out because the move into AddUpload leaves `u` null.
    TRefNum ref = u->ref;
    // Entered before the reply is sent, so that Find knows the number by the time the client can
    // use it.
    transfers.AddUpload(std::move(u));

    CFieldList reply;
    UFieldData::AddField(reply, field_RefNum, ref.data(), uint32_t(ref.size()));
    if (resume)
        UFieldData::AddField(reply, field_ResumeData, prepared.resume.data(),
                             uint32_t(prepared.resume.size()));
    UTransact::SendReply(request, reply);
    app.LogClient(client, "Upload \xD2%#s\xD3", shown.P());
    // Counted when the upload is accepted, not when it is complete.
    app.CountUpload();
    app.RefreshStatistics();
    app.LogUpload(client, name);
}

}  // namespace CMyUploadRequest
