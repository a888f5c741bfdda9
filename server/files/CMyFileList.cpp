/*
 * Answers a request for a folder's contents with one packed field per item. The handler picks the
 * folder, decides whether the drop box rule narrows the view, and passes the host's listing to
 * AddEntries, which filters it and has PutEntry write each entry in place. The reply is sent only
 * once it is complete, so an error on the way yields an error reply instead of a partial list.
 */
#include "server/files/CMyFileList.h"

#include <cstring>

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UFileSys.h"
#include "server/core/CMyReplies.h"
#include "server/core/SClient.h"
#include "server/files/CMyFileRequest.h"

namespace {

constexpr uint32_t kEntryFixed = 20;  // bytes of an entry before its name

// With a path field of fewer than 6 bytes the root is listed, unrestricted.
constexpr size_t kShortestPath = 6;

// `out` must have room for kEntryFixed bytes plus the name, which carries no terminator; its
// length stands at offset 18.
void PutEntry(uint8_t* out, const SListingItem& item) {
    UBytes::PutU32(out, item.type);
    UBytes::PutU32(out + 4, item.creator);
    UBytes::PutU32(out + 8, item.size);
    UBytes::PutU32(out + 12, 0);
    UBytes::PutU16(out + 16, 0);
    UBytes::PutU16(out + 18, uint16_t(item.name.Length()));
    std::memcpy(out + kEntryFixed, item.name.Chars(), item.name.Length());
}

}  // namespace

namespace CMyFileList {

void AddEntries(TFieldData reply, const TFileListing& listing, bool onlyIncomplete) {
    uint32_t offset = 0;
    uint32_t added = 0;
    SListingItem item;
    // GetListingItem moves `offset` on to the next item, so a skipped entry still advances the
    // loop but does not use up the limit.
    while (added < kMaxEntries && UFileSys::GetListingItem(listing, offset, &item)) {
        if (onlyIncomplete && item.type != typeCode_Incomplete) continue;
        uint32_t size = kEntryFixed + uint32_t(item.name.Length());
        // The field is added without data at its full size and then filled in: a 9-byte name takes
        // 29 bytes.
        PutEntry(UFieldData::AddField(reply, field_FileListEntry, nullptr, size), item);
        ++added;
    }
}

void HandleGetFileList(CMyServerContext& app, SClient& client, TTransactRequest request,
                       TFieldData fields) {
    static constexpr const char* kNotFound =
        "Cannot get file list because the specified folder could not be found.";
    CMyFileRequest file(app, client, fields);
    CFieldList reply;
    try {
        TFileRefPtr folder;
        bool restricted = false;
        if (file.Path().size() >= kShortestPath) {
            folder = file.Folder(field_FilePath, fsOpt_RefuseIfMissing | fsOpt_RefuseUnlessFolder |
                                                     fsOpt_ResolveAliases);
            if (!folder) {
                ReplyError(request, kNotFound);
                return;
            }
            // Tests the folder reached after aliases were followed, so an alias with a harmless
            // name does not lift the restriction.
            restricted = !HasAccess(client.access, access_ViewDropBoxes) &&
                         IsDropBoxName(UFileSys::GetName(folder.get()).View());
        }
        // A null folder here means the path was too short, as a folder not found has already
        // returned; the root is then listed in full.
        AddEntries(reply, UFileSys::GetFolderListing(folder ? folder.get() : &file.Root()),
                   restricted);
    } catch (const SError& error) {
        // A last path item that breaks the name rules names no folder.
        if (error.Is(errClass_FileSys, fsErr_BadName)) {
            ReplyError(request, kNotFound);
        } else {
            ReplyErrorWithCause(request, error, "Cannot get file list:");
        }
        return;
    }
    UTransact::SendReply(request, reply);
}

}  // namespace CMyFileList
