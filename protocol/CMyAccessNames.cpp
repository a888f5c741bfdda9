/*
 * Turns privilege bits into names and back, and edits an access set from a comma-separated list. A
 * single table serves the lookups in both directions and the admin preset. Apply resolves each
 * item to a set of bits, trying the presets before the table, and adds or removes that set in a
 * working copy. Names goes the other way, but its "bitN" entries are not names that Apply accepts.
 */
#include "protocol/CMyAccessNames.h"

#include <array>
#include <initializer_list>

namespace CMyAccessNames {

namespace {

struct SNamedBit {
    std::string_view name;
    unsigned bit;
};

// The count must match the rows: a larger one would leave a blank row at the end, and BitOf would
// then turn an empty name into bit 0, DeleteFile.
constexpr std::array<SNamedBit, 33> kBits = {{
    {"DeleteFile", access_DeleteFile},
    {"UploadFile", access_UploadFile},
    {"DownloadFile", access_DownloadFile},
    {"RenameFile", access_RenameFile},
    {"MoveFile", access_MoveFile},
    {"CreateFolder", access_CreateFolder},
    {"DeleteFolder", access_DeleteFolder},
    {"RenameFolder", access_RenameFolder},
    {"MoveFolder", access_MoveFolder},
    {"ReadChat", access_ReadChat},
    {"SendChat", access_SendChat},
    {"CreateUser", access_CreateUser},
    {"DeleteUser", access_DeleteUser},
    {"ReadUser", access_ReadUser},
    {"ModifyUser", access_ModifyUser},
    {"ReadArticles", access_ReadArticles},
    {"PostArticles", access_PostArticles},
    {"DisconnectUser", access_DisconnectUser},
    {"CannotBeDisconnected", access_CannotBeDisconnected},
    {"GetClientInfo", access_GetClientInfo},
    {"UploadAnywhere", access_UploadAnywhere},
    {"AnyName", access_AnyName},
    {"NoAgreement", access_NoAgreement},
    {"SetFileComment", access_SetFileComment},
    {"SetFolderComment", access_SetFolderComment},
    {"ViewDropBoxes", access_ViewDropBoxes},
    {"MakeAlias", access_MakeAlias},
    {"Broadcast", access_Broadcast},
    {"DeleteArticle", access_DeleteArticle},
    {"CreateCategory", access_CreateCategory},
    {"DeleteCategory", access_DeleteCategory},
    {"CreateBundle", access_CreateBundle},
    {"DeleteBundle", access_DeleteBundle},
}};

// Folds only A to Z, so the result does not depend on the locale.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

SAccessBits BitsOf(std::initializer_list<unsigned> bits, SAccessBits access = {}) {
    for (unsigned bit : bits) access.Set(bit);
    return access;
}

SAccessBits Guest() {
    return BitsOf({access_ReadChat, access_SendChat, access_DownloadFile, access_ReadArticles,
                   access_AnyName});
}

SAccessBits User() {
    return BitsOf({access_UploadFile, access_PostArticles, access_CreateFolder, access_RenameFile,
                   access_MoveFile, access_MakeAlias},
                  Guest());
}

// Built from the table, so a privilege added there joins this preset too; bits without a row stay
// clear.
SAccessBits Admin() {
    SAccessBits access;
    for (const SNamedBit& named : kBits)
        if (named.bit != access_NoAgreement) access.Set(named.bit);
    return access;
}

}  // namespace

std::string_view NameOf(unsigned bit) {
    for (const SNamedBit& named : kBits)
        if (named.bit == bit) return named.name;
    return {};
}

std::optional<unsigned> BitOf(std::string_view name) {
    for (const SNamedBit& named : kBits)
        if (SameText(named.name, name)) return named.bit;
    return std::nullopt;
}

std::optional<SAccessBits> Preset(std::string_view name) {
    if (SameText(name, "guest")) return Guest();
    if (SameText(name, "user")) return User();
    if (SameText(name, "admin")) return Admin();
    return std::nullopt;
}

// Blanks are not trimmed, so "guest, SendChat" fails and returns " SendChat". An empty list or a
// trailing comma fails with an empty string, which still differs from nullopt.
std::optional<std::string> Apply(std::string_view list, SAccessBits& access) {
    SAccessBits result = access;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        bool remove = item.starts_with('-');
        std::string_view name = remove ? item.substr(1) : item;
        SAccessBits bits;
        if (std::optional<SAccessBits> preset = Preset(name)) {
            bits = *preset;
        } else if (std::optional<unsigned> bit = BitOf(name)) {
            bits.Set(*bit);
        } else {
            return std::string(item);
        }
        // Only bits in the item's set are touched, so order matters: "guest,-SendChat" ends
        // without SendChat, while "-SendChat,guest" ends with it.
        for (unsigned bit = 0; bit < 64; ++bit)
            if (bits.Has(bit)) result.Set(bit, !remove);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // Reached only once the last item has resolved, which keeps the caller's set untouched on
    // failure.
    access = result;
    return std::nullopt;
}

std::vector<std::string> Names(const SAccessBits& access) {
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (!access.Has(bit)) continue;
        std::string_view name = NameOf(bit);
        names.push_back(name.empty() ? "bit" + std::to_string(bit) : std::string(name));
    }
    return names;
}

}  // namespace CMyAccessNames
