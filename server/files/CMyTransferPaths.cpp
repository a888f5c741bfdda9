/*
 * Works out what a transfer request points at: the client's files root, the bounded path and name
 * fields, and whether a name falls under the drop-box rule. The helpers keep no state, so the root
 * follows changes to accounts or folders from one request to the next.
 */
#include "server/files/CMyTransferPaths.h"

#include <algorithm>

#include "server/core/CMyApplication.h"
#include "server/files/FileTransactionIDs.h"

namespace {

constexpr const char* kSharedFilesName = "Files";
constexpr std::string_view kDropBox = "drop box";

// Changes A to Z alone and is independent of the locale; other bytes pass unchanged.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

namespace CMyTransferPaths {

TFileRefPtr FilesRoot(CMyApplication& app, const SClient& client) {
    // The shared folder as start-up made it: an operator's "Files.lnk" counts.
    CFileRef serverFolder(app.GetServerFolder());
    TFileRefPtr shared =
        UFileSys::NewFromText(serverFolder, {}, kSharedFilesName, fsOpt_ResolveAliases);
    return app.Accounts().GetFilesRoot(client.login.View(), *shared);
}

std::span<const uint8_t> PathField(TFieldData fields) {
    std::span<const uint8_t> field = UFieldData::GetFieldView(fields, field_FilePath);
    // The smaller of the two sizes is needed because first() may not be asked for more than the
    // span holds.
    return field.first(std::min(field.size(), kMaxPathField));
}

std::string_view Name(TFieldData fields) {
    return UFieldData::GetText(fields, field_FileName, kMaxName);
}

std::optional<std::string_view> GivenName(std::string_view name) {
    if (name.empty()) return std::nullopt;
    return name;
}

bool IsDropBoxName(std::string_view name) {
    // Just the name's side is lowered, so kDropBox itself must stay in lower case. "My Drop Box 2"
    // matches from its fourth character; "dropbox" does not match, as the space counts.
    auto found = std::search(name.begin(), name.end(), kDropBox.begin(), kDropBox.end(),
                             [](char a, char b) { return LowerAscii(a) == b; });
    return found != name.end();
}

bool IsDropBoxName(std::span<const uint8_t> bytes) {
    return IsDropBoxName(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace CMyTransferPaths
