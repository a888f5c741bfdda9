/*
 * Answers requests to read or change what is known of one file, folder or alias. Reading works on
 * two references: the item itself, which supplies the name, and a clone followed through any
 * alias, which supplies the codes, size and dates. Changing never follows the alias; ChangeInfo
 * applies the comment first and the rename last, and either answers a refusal itself or leaves the
 * empty reply to its caller. Errors raised by the file system calls are caught in the handlers and
 * answered with their cause, so each request handled here gets one reply.
 */
#include "server/files/CMyFileInfo.h"

#include <algorithm>

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UFileHost.h"
#include "framework/UFileSys.h"
#include "server/core/CMyReplies.h"
#include "server/core/SClient.h"
#include "server/files/CMyFileRequest.h"

namespace {

struct SCodeText {
    uint32_t code;
    const char* text;
};

// Codes absent from this table are shown as their own four characters, so a row is needed only
// where clients should read something friendlier.
constexpr SCodeText kKindTexts[] = {
    {FourCC("APPL"), "Application Program"}, {FourCC("CVbm"), "Corvane Bookmark"},
    {FourCC("CVft"), "Incomplete File"},     {FourCC("SITD"), "StuffIt Archive"},
    {FourCC("TEXT"), "Text File"},
};

constexpr SCodeText kCreatorTexts[] = {
    {FourCC("CVNC"), "Corvane"},
    {FourCC("CVNS"), "Corvane"},
    {FourCC("SIT!"), "StuffIt"},
    {FourCC("ttxt"), "SimpleText"},
};

std::string CodeChars(uint32_t code) {
    uint8_t bytes[4];
    UBytes::PutU32(bytes, code);
    // The explicit length keeps a zero byte inside a code; without it the text would end early.
    return std::string(reinterpret_cast<const char*>(bytes), 4);
}

// The table goes in by reference to keep its length N, which lets one search serve both tables. It
// is linear and the first matching row wins.
template <size_t N>
std::string TextOf(const SCodeText (&table)[N], uint32_t code) {
    for (const SCodeText& row : table) {
        if (row.code == code) return row.text;
    }
    return CodeChars(code);
}

void AddCode(TFieldData reply, uint16_t id, uint32_t code) {
    uint8_t bytes[4];
    UBytes::PutU32(bytes, code);
    UFieldData::AddField(reply, id, bytes, 4);
}

void AddDate(TFieldData reply, uint16_t id, const SDateStamp& date) {
    uint8_t bytes[8];
    UDateTime::PutStamp(bytes, date);
    UFieldData::AddField(reply, id, bytes, 8);
}

// The fields that describe what `item` (the request's item, seen through an
// alias) is; `status` is what ResolveAlias found there.
void AddDescription(TFieldData reply, const CFileRef* item, EFileStatus status) {
    // Missing statuses do not arrive here, since HandleGetFileInfo refuses them first; that is
    // what lets the default case stand for the unattached alias.
    switch (status) {
        case fsStatus_File:
        case fsStatus_FileAlias: {
            STypeCreator codes = UFileSys::GetTypeAndCreator(item);
            AddCode(reply, field_FileType, codes.type);
            // An alias to a "TEXT" file reads "TEXT (alias)", while the file itself reads "Text
            // File".
            std::string kind = status == fsStatus_FileAlias ? CodeChars(codes.type) + " (alias)"
                                                            : CMyFileInfo::KindText(codes.type);
            UFieldData::AddText(reply, field_FileKindText, kind);
            UFieldData::AddText(reply, field_FileCreatorText,
                                CMyFileInfo::CreatorText(codes.creator));
            UFieldData::AddInteger(reply, field_FileSize, UFileSys::GetSize(item));
            break;
        }
        case fsStatus_Folder:
        case fsStatus_FolderAlias:
            UFieldData::AddText(reply, field_FileKindText,
                                status == fsStatus_Folder ? "Folder" : "Folder Alias");
            UFieldData::AddText(reply, field_FileCreatorText, "n/a");
            AddCode(reply, field_FileType, typeCode_Folder);
            break;
        default:  // an unattached alias
            UFieldData::AddText(reply, field_FileKindText, "Unattached Alias");
            UFieldData::AddText(reply, field_FileCreatorText, "n/a");
            AddCode(reply, field_FileType, typeCode_Alias);
            break;
    }
}

// Covers the unattached alias too, so an alias whose target has gone still keeps its suffix when
// renamed.
bool IsAlias(EFileStatus status) {
    return status == fsStatus_FileAlias || status == fsStatus_FolderAlias ||
           status == fsStatus_UnattachedAlias;
}

// An alias renamed stays an alias: without ".lnk" its link would count as
// one the operator placed and be followed like the item it points at.
void KeepAliasSuffix(std::string& name) {
    static constexpr std::string_view kSuffix = ".lnk";
    if (UFileHost::EndsWithLnk(name)) return;
    // The cut comes before the append so the result stays within kMaxName. With a limit of 255, a
    // 253-byte name is cut to 251 and ends at 255 with ".lnk"; a 10-byte name is not cut and
    // becomes 14.
    name.resize(std::min(name.size(), CMyFileRequest::kMaxName - kSuffix.size()));
    name.append(kSuffix);
}

constexpr const char* kSetInfoMissing =
    "Cannot set info because there is no file/folder named \xD2%#s\xD3.";

// The rights and rules of Set Info, then the rename. False after a refusal
// has been answered; true when the empty reply is due.
bool ChangeInfo(const SClient& client, TTransactRequest request, TFieldData fields,
                CMyFileRequest& file) {
    // Remembers whether the current name already ends in ".lnk": an item that is no alias but has
    // such a name may be given another one, while others may not gain the ending.
    const bool aliasFile = UFileHost::EndsWithLnk(file.Name());
    TFileRefPtr item = file.Item(fsOpt_RefuseIfMissing);
    // What lies there now: an alias whose target has gone is unattached.
    EFileStatus status = item ? UFileSys::GetStatus(item.get()) : fsStatus_Missing;
    // Relies on the missing statuses being the lowest values of EFileStatus; a null item was given
    // fsStatus_Missing above and takes the same way out.
    if (status <= fsStatus_MissingInFolder) {
        ReplyError(request, kSetInfoMissing, file.Shown());
        return false;
    }
    const bool folder = CountsAsFolder(status);

    // The position test tells an absent field from an empty one, so an empty comment still reaches
    // SetComment. This step precedes the rename's checks: a request refused there has already had
    // its comment passed on.
    if (status != fsStatus_UnattachedAlias &&
        UFieldData::GetFieldPosition(fields, field_FileComment) != 0) {
        if (!HasAccess(client.access, folder ? access_SetFolderComment : access_SetFileComment)) {
            ReplyError(request, folder ? "You are not allowed set comments for folders."
                                       : "You are not allowed set comments for files.");
            return false;
        }
        std::string_view comment =
            UFieldData::GetText(fields, field_FileComment, CMyFileRequest::kMaxName);
        // A comment of one zero byte counts as an empty one. The length of 1 is given explicitly
        // because the literal would otherwise measure as empty.
        if (comment == std::string_view("\0", 1)) comment = {};
        UFileSys::SetComment(item.get(), comment);
    }

    std::string newName(UFieldData::GetText(fields, field_FileNewName, CMyFileRequest::kMaxName));
    // No new name, or the present one sent back unchanged, is a success that needs no rename
    // right, so a client may send the name along with just a comment.
    if (newName.empty() || newName == file.Name()) return true;
    if (!HasAccess(client.access, folder ? access_RenameFolder : access_RenameFile)) {
        ReplyError(request, folder ? "You are not allowed to rename folders."
                                   : "You are not allowed to rename files.");
        return false;
    }
    // Judged by the item's current name, and asked in addition to the rename right checked above.
    if (!HasAccess(client.access, access_ViewDropBoxes) && IsDropBoxName(file.Name())) {
        ReplyError(request, "You are not allowed to rename drop boxes.");
        return false;
    }
    // Has to come before the suffix tests, so that they judge the name that will really be used.
    UFileSys::SanitizeName(newName);
    if (IsAlias(status)) {
        KeepAliasSuffix(newName);
    } else if (!aliasFile && UFileHost::EndsWithLnk(newName)) {
        ReplyError(request, "You are not allowed to hack servers.");
        return false;
    }
    UFileSys::Rename(item.get(), newName);
    return true;
}

}  // namespace

namespace CMyFileInfo {

std::string KindText(uint32_t type) {
    return TextOf(kKindTexts, type);
}

std::string CreatorText(uint32_t creator) {
    return TextOf(kCreatorTexts, creator);
}

void HandleGetFileInfo(CMyServerContext& app, SClient& client, TTransactRequest request,
                       TFieldData fields) {
    CMyFileRequest file(app, client, fields);
    CFieldList reply;
    try {
        TFileRefPtr item = file.ItemOrLastPathItem(fsOpt_RefuseIfMissing);
        // ResolveAlias changes the reference it is given, so it works on a clone and `item` still
        // names the alias when field_FileName is added.
        TFileRefPtr seen = item ? UFileSys::Clone(item.get()) : nullptr;
        // Starting as missing sends an item that was not found, and so was never resolved, into
        // the refusal below.
        EFileStatus status = fsStatus_Missing;
        if (seen) UFileSys::ResolveAlias(seen.get(), &status);
        if (status <= fsStatus_MissingInFolder) {
            ReplyError(request,
                       "Cannot get info because there is no file/folder named \xD2%#s\xD3.",
                       file.Shown());
            return;
        }
        AddDescription(reply, seen.get(), status);
        UFieldData::AddText(reply, field_FileName, UFileSys::GetName(item.get()).View());
        // An unattached alias has no target whose dates could be read.
        if (status != fsStatus_UnattachedAlias) {
            SDateStamp modified, created;
            UFileSys::GetDates(seen.get(), &modified, &created);
            AddDate(reply, field_FileCreated, created);
            AddDate(reply, field_FileModified, modified);
        }
    } catch (const SError& error) {
        ReplyErrorWithCause(request, error, "Cannot get info for \xD2%#s\xD3:", file.Shown());
        return;
    }
    UTransact::SendReply(request, reply);
}

void HandleSetFileInfo(CMyServerContext& app, SClient& client, TTransactRequest request,
                       TFieldData fields) {
    CMyFileRequest file(app, client, fields);
    try {
        // False means a refusal has already been sent, so returning here avoids a second reply.
        if (!ChangeInfo(client, request, fields, file)) return;
    } catch (const SError& error) {
        ReplyErrorWithCause(request, error, "Cannot set info for \xD2%#s\xD3:", file.Shown());
        return;
    }
    CFieldList reply;
    UTransact::SendReply(request, reply);
}

}  // namespace CMyFileInfo
