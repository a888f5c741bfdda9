#include "server/files/CMyFileOps.h"

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "framework/UFileHost.h"
#include "framework/UFileSys.h"
#include "protocol/SAccessBits.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "server/files/CMyDropBoxRule.h"
#include "server/files/CMyFileRequest.h"

namespace {

// Resolution options, by what the request needs of the place it names.
constexpr uint32_t kExisting = fsOpt_RefuseIfMissing;  // anything there, aliases not followed
constexpr uint32_t kNewInFolder = fsOpt_RefuseIfNoFolder | fsOpt_RefuseIfExists;
constexpr uint32_t kInFolder = fsOpt_RefuseIfNoFolder;
constexpr uint32_t kFolder =
    fsOpt_RefuseIfMissing | fsOpt_RefuseUnlessFolder | fsOpt_ResolveAliases;

// A request's work: false once it has answered a refusal itself, true when
// the empty reply and the log line are due. It may raise; the handler then
// answers the error.
using TStep = bool (*)(const SClient& client, TTransactRequest request, CMyFileRequest& file);
using TFailure = void (*)(TTransactRequest request, const SError& error, const uint8_t* name);

// Runs the step, answers it and logs a success with the item's name.
void Run(CMyServerContext& app, SClient& client, TTransactRequest request, TFieldData fields,
         TStep step, TFailure failure, const char* logFormat) {
    CMyFileRequest file(app, client, fields);
    try {
        if (!step(client, request, file)) return;
    } catch (const SError& error) {
        failure(request, error, file.Shown());
        return;
    }
    CFieldList reply;
    UTransact::SendReply(request, reply);
    app.LogClient(client, logFormat, file.Shown());
}

// ---- The item and the right for its kind

// The rights an operation needs by the kind of item: folders and folder
// aliases one, everything else (files, file aliases, unattached aliases) the other.
struct SKindRights {
    unsigned folderAccess;
    const char* folderRefusal;
    unsigned fileAccess;
    const char* fileRefusal;
};

// The existing item the request names (an alias itself, not its target),
// once the client is found to hold the right for its kind; none after the
// refusal has been answered.
TFileRefPtr ItemWithRight(const SClient& client, TTransactRequest request, CMyFileRequest& file,
                          const char* missingFormat, const SKindRights& rights) {
    TFileRefPtr item = file.Item(kExisting);
    if (!item) {
        ReplyError(request, missingFormat, file.Shown());
        return nullptr;
    }
    const bool folder = CountsAsFolder(UFileSys::GetStatus(item.get()));
    if (!HasAccess(client.access, folder ? rights.folderAccess : rights.fileAccess)) {
        ReplyError(request, folder ? rights.folderRefusal : rights.fileRefusal);
        return nullptr;
    }
    return item;
}

// ---- Delete

bool DeleteItem(const SClient& client, TTransactRequest request, CMyFileRequest& file) {
    static constexpr SKindRights kRights = {
        access_DeleteFolder, "You are not allowed to delete folders.", access_DeleteFile,
        "You are not allowed to delete files."};
    TFileRefPtr item = ItemWithRight(
        client, request, file,
        "Cannot delete \xD2%#s\xD3 because it does not exist or cannot be found.", kRights);
    if (!item) return false;
    UFileSys::MoveToTrash(item.get());  // an alias goes itself, never its target
    return true;
}

void DeleteFailed(TTransactRequest request, const SError& error, const uint8_t* name) {
    ReplyErrorWithCause(request, error, "Cannot delete \xD2%#s\xD3:", name);
}

// ---- New folder

bool CreateFolder(const SClient&, TTransactRequest request, CMyFileRequest& file) {
    EFileStatus status = fsStatus_Missing;
    TFileRefPtr folder = file.ItemOrLastPathItem(kNewInFolder, &status);
    if (!folder) {
        ReplyError(request,
                   status == fsStatus_Missing
                       ? "Cannot create folder \xD2%#s\xD3 because the enclosing folder could not "
                         "be found."
                       : "Cannot create folder \xD2%#s\xD3 because there is already a file or "
                         "folder with that name.",
                   file.Shown());
        return false;
    }
    UFileSys::CreateFolder(folder.get());
    return true;
}

void CreateFolderFailed(TTransactRequest request, const SError& error, const uint8_t* name) {
    ReplyErrorWithCause(request, error, "Cannot create folder \xD2%#s\xD3:", name);
}

// ---- Move

bool MoveItem(const SClient& client, TTransactRequest request, CMyFileRequest& file) {
    static constexpr SKindRights kRights = {access_MoveFolder,
                                            "You are not allowed to move folders.", access_MoveFile,
                                            "You are not allowed to move files."};
    TFileRefPtr item =
        ItemWithRight(client, request, file,
                      "Cannot move because there is no file/folder named \xD2%#s\xD3.", kRights);
    if (!item) return false;
    if (CMyDropBoxRule(client, file.Root()).IsInDropBox(*item)) {
        ReplyError(request, "Cannot move \xD2%#s\xD3 because it is in a drop box.", file.Shown());
        return false;
    }
    TFileRefPtr destination = file.Folder(field_FileNewPath, kFolder);
    if (!destination) {
        ReplyError(request,
                   "Cannot move \xD2%#s\xD3 because the destination folder could not be found.",
                   file.Shown());
        return false;
    }
    UFileSys::MoveInto(item.get(), destination.get());  // an alias moves itself
    return true;
}

void MoveFailed(TTransactRequest request, const SError& error, const uint8_t* name) {
    if (error.Is(errClass_FileSys, fsErr_AlreadyExists)) {
        ReplyError(request,
                   "Cannot move \xD2%#s\xD3 because there is already a file/folder in the "
                   "destination folder with the same name.",
                   name);
    } else if (error.Is(errClass_FileSys, fsErr_MoveIntoSelf)) {
        ReplyError(request, "Cannot move \xD2%#s\xD3 into itself or into a subfolder of itself.",
                   name);
    } else if (error.Is(errClass_FileSys, fsErr_DifferentDisks)) {
        ReplyError(request, "Cannot move \xD2%#s\xD3 between different disks.", name);
    } else {
        ReplyErrorWithCause(request, error, "Cannot move \xD2%#s\xD3:", name);
    }
}

// ---- Make alias

// Whether the alias may take the place of what already holds its name. Only
// an alias (a link named ".lnk") is ever replaced, and only when the client
// could delete it (the delete right for its kind); the item itself (an alias
// made of "x.lnk" into its own folder would point at itself) and an alias the
// client may not delete count as a name already taken, and MakeAlias refuses
// a file, a folder or anything else there.
bool MayReplaceAt(const SClient& client, const CFileRef& alias, const CFileRef& item) {
    std::string path = alias.Path();
    if (!UFileHost::EndsWithLnk(UFileHost::LeafOf(path))) path += ".lnk";
    CFileRef place(std::move(path));
    if (UFileSys::Equals(&place, &item)) RaiseError(errClass_FileSys, fsErr_AlreadyExists);
    if (!UFileSys::IsLinkAt(place.Path())) return false;
    const bool folder = CountsAsFolder(UFileSys::GetStatus(&place));
    if (!HasAccess(client.access, folder ? access_DeleteFolder : access_DeleteFile))
        RaiseError(errClass_FileSys, fsErr_AlreadyExists);
    return true;
}

bool MakeAlias(const SClient& client, TTransactRequest request, CMyFileRequest& file) {
    TFileRefPtr item = file.Item(kExisting);
    if (!item) {
        ReplyError(request, "Cannot make alias because there is no file/folder named \xD2%#s\xD3.",
                   file.Shown());
        return false;
    }
    if (CMyDropBoxRule(client, file.Root()).IsInDropBox(*item)) {
        ReplyError(request, "Cannot make alias of \xD2%#s\xD3 because it is in a drop box.",
                   file.Shown());
        return false;
    }
    TFileRefPtr alias = file.Item(kInFolder, nullptr, field_FileNewPath);
    if (!alias) {
        ReplyError(request,
                   "Cannot make alias of \xD2%#s\xD3 because the destination folder could not be "
                   "found.",
                   file.Shown());
        return false;
    }
    UFileSys::MakeAlias(alias.get(), item.get(), MayReplaceAt(client, *alias, *item));
    return true;
}

void MakeAliasFailed(TTransactRequest request, const SError& error, const uint8_t* name) {
    if (error.Is(errClass_FileSys, fsErr_AlreadyExists)) {
        ReplyError(request,
                   "Cannot make alias of \xD2%#s\xD3 because there is already a file/folder in "
                   "the destination folder with the same name.",
                   name);
    } else {
        ReplyErrorWithCause(request, error, "Cannot make alias of \xD2%#s\xD3:", name);
    }
}

}  // namespace

namespace CMyFileOps {

void HandleDeleteFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                      TFieldData fields) {
    Run(app, client, request, fields, DeleteItem, DeleteFailed, "Delete \xD2%#s\xD3");
}

void HandleNewFolder(CMyServerContext& app, SClient& client, TTransactRequest request,
                     TFieldData fields) {
    Run(app, client, request, fields, CreateFolder, CreateFolderFailed,
        "Create folder \xD2%#s\xD3");
}

void HandleMoveFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                    TFieldData fields) {
    Run(app, client, request, fields, MoveItem, MoveFailed, "Move \xD2%#s\xD3");
}

void HandleMakeFileAlias(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields) {
    Run(app, client, request, fields, MakeAlias, MakeAliasFailed, "Alias \xD2%#s\xD3");
}

}  // namespace CMyFileOps
