/*
 * Resolves the places one file request names, all under the client's files root. The constructor
 * reads the name once; the first call that needs the root looks it up, and later calls on the same
 * object reuse it. Folder, Item and ItemOrLastPathItem hand UFileSys::New the same root and capped
 * path bytes and differ in what they do about the name.
 */
#include "server/files/CMyFileRequest.h"

#include <algorithm>

#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "store/CMyAccountStore.h"

namespace {

constexpr const char* kSharedFilesName = "Files";

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

CMyFileRequest::CMyFileRequest(CMyServerContext& app, const SClient& client, TFieldData fields)
    : app_(app),
      client_(client),
      fields_(fields),
      name_(UFieldData::GetText(fields, field_FileName, kMaxName)),
      shown_(name_) {}

const CFileRef& CMyFileRequest::Root() {
    if (!root_) {
        // The shared folder as start-up made it: an operator's "Files.lnk" counts.
        CFileRef serverFolder(app_.GetServerFolder());
        TFileRefPtr shared =
            UFileSys::NewFromText(serverFolder, {}, kSharedFilesName, fsOpt_ResolveAliases);
        root_ = app_.Accounts().GetFilesRoot(client_.login.View(), *shared);
    }
    return *root_;
}

std::span<const uint8_t> CMyFileRequest::Path(uint16_t id) const {
    std::span<const uint8_t> field = UFieldData::GetFieldView(fields_, id);
    // first() must not be asked for more than the span holds, hence the smaller size: a 3000-byte
    // field gives 2048 bytes, a 10-byte one all 10.
    return field.first(std::min(field.size(), kMaxPathField));
}

std::optional<std::string_view> CMyFileRequest::GivenName() const {
    if (name_.empty()) return std::nullopt;
    return name_;
}

TFileRefPtr CMyFileRequest::Folder(uint16_t pathId, uint32_t options, EFileStatus* status) {
    return UFileSys::New(Root(), Path(pathId), std::nullopt, options, status);
}

TFileRefPtr CMyFileRequest::Item(uint32_t options, EFileStatus* status, uint16_t pathId) {
    if (name_.empty()) {
        // UFileSys::New is not reached here, so the status has to be set by hand.
        if (status != nullptr) *status = fsStatus_Missing;
        return nullptr;
    }
    return UFileSys::New(Root(), Path(pathId), name_, options, status);
}

TFileRefPtr CMyFileRequest::ItemOrLastPathItem(uint32_t options, EFileStatus* status) {
    return UFileSys::New(Root(), Path(), GivenName(), options, status);
}

bool IsDropBoxName(std::string_view name) {
    static constexpr std::string_view kDropBox = "drop box";
    // Only the name's bytes are lowered, as kDropBox is lower case already: "My Drop Box" matches
    // at offset 3.
    auto found = std::search(name.begin(), name.end(), kDropBox.begin(), kDropBox.end(),
                             [](char a, char b) { return LowerAscii(a) == b; });
    return found != name.end();
}
