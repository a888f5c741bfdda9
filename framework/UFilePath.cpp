/*
 * Builds host paths from a root and a client path field or text path, then classifies what lies
 * there and lets the option bits accept, refuse or raise. New and NewFromText run the same course
 * on one growing string: it starts as the root's path, a walker appends the folders, AppendName
 * adds the item, and Finish passes it to ClassifyAndCheck before the reference is made. The string
 * is passed by reference throughout because following an alias replaces it. Parsed items are views
 * into the caller's field, which must stay alive until the path is built.
 */
#include "framework/UFilePath.h"

#include <algorithm>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UFileAlias.h"
#include "framework/UFileHost.h"

namespace UFileSys {

using UFileHost::EKind;
using UFileHost::kMaxPath;

namespace {

bool Holds(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}
bool HoldsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Appends one folder or item name with every '\' and '/' turned into '-', so
// that it stays one component of the host path.
void AppendComponent(std::string& text, std::string_view name) {
    for (char c : name) text.push_back(c == '\\' || c == '/' ? '-' : c);
}

// The folder walk of a path field: appends the folder items to `text` (the
// root's path), following aliases named by ".lnk" items. False when the path
// does not resolve.
bool WalkFolders(std::string& text, std::span<const std::string_view> folders) {
    // With no folders the root's path stands unchecked; a missing root only shows when Finish
    // classifies the result.
    if (folders.empty()) return true;
    if (text.empty() || text.back() != '/') text.push_back('/');
    for (std::string_view item : folders) {
        // An empty item ends the walk instead of being skipped: "a", "", "b" leads to folder a.
        if (item.empty()) break;  // the items before it count
        // Two dots anywhere in the item fail it, so "a..b" is turned down like "..". A NUL would
        // end the path early once it goes to the host as a C string.
        if (Holds(item, "..") || HoldsNul(item)) return false;
        // The 2 covers the '/' pushed after the item and the terminating NUL. With a limit of
        // 4096, a text of 4000 bytes takes an item of 94 but not one of 95.
        if (text.size() + item.size() + 2 > kMaxPath) return false;
        AppendComponent(text, item);
        // The target's path replaces all that was walked so far, so the items after an alias are
        // looked up inside its target. An alias to a file cannot carry the walk on.
        if (UFileHost::EndsWithLnk(text)) {
            SAliasTarget target;
            if (!ResolveAliasPath(text, target) || target.item.kind != EKind::Folder) return false;
            text = target.path;
            if (text.back() == '/') text.pop_back();  // a target of "/" itself
        }
        text.push_back('/');
    }
    // The loop leaves a separator at the end. It is dropped because references hold no trailing
    // '/', except when the whole text is "/".
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    // One check at the end is enough: if a folder on the way is missing, the last one is not a
    // folder either.
    return UFileHost::IsFolder(text);
}

// The folders of a text path appended to `text`. False when it does not resolve.
bool WalkTextFolders(std::string& text, std::string_view textPath) {
    // One CR is taken off at each end here; empty names left between CRs are skipped below, so
    // "\ra\r\rb\r" gives a, then b.
    if (!textPath.empty() && textPath.front() == '\r') textPath.remove_prefix(1);
    if (!textPath.empty() && textPath.back() == '\r') textPath.remove_suffix(1);
    while (!textPath.empty()) {
        // The last name has no CR after it, and both min calls turn that case into the end of the
        // text. For "b", cr is 1 and one byte is removed, which ends the loop.
        size_t cr = std::min(textPath.find('\r'), textPath.size());
        std::string_view folder = textPath.substr(0, cr);
        textPath.remove_prefix(std::min(cr + 1, textPath.size()));
        if (folder.empty()) continue;
        if (folder == "." || folder == ".." || HoldsNul(folder)) return false;
        if (text.size() + folder.size() + 2 > kMaxPath) return false;
        if (text.empty() || text.back() != '/') text.push_back('/');
        AppendComponent(text, folder);
    }
    // Unlike WalkFolders, this has not looked at the disk: true means the text is well formed, not
    // that the folders exist. Missing folders come out in Finish, if it classifies at all.
    return true;
}

// A path that does not resolve: a refusal with status 0, or fsErr_FolderNotFound.
TFileRefPtr Unresolved(uint32_t options, EFileStatus* status) {
    // Set before the refusal or the raise, so the caller has the status in both cases.
    if (status != nullptr) *status = fsStatus_Missing;
    if (options & (fsOpt_RefuseIfNoFolder | fsOpt_RefuseIfMissing)) return nullptr;
    RaiseError(errClass_FileSys, fsErr_FolderNotFound);
}

// Counts one byte for the separator and one for the terminating NUL.
bool NameFits(const std::string& text, std::string_view name) {
    return text.size() + 1 + name.size() + 1 <= kMaxPath;
}

// Appends the item's name after a separator, a leading '.' made '-'.
void AppendName(std::string& text, std::string_view name) {
    if (text.empty() || text.back() != '/') text.push_back('/');
    size_t start = text.size();
    AppendComponent(text, name);
    // This also disarms the dot names that NewFromText lets through: ".." becomes "-." and stays
    // inside the folder. Callers have ruled out an empty name before.
    if (text[start] == '.') text[start] = '-';
}

// ClassifyAndCheck may swap the path for an alias target, so the reference is built from the path
// only after it. When it raises, the caller's status is left unwritten.
TFileRefPtr Finish(std::string path, uint32_t options, EFileStatus* status) {
    if (options != 0 || status != nullptr) {
        EFileStatus found;
        bool accepted = ClassifyAndCheck(path, options, found);
        if (status != nullptr) *status = found;
        if (!accepted) return nullptr;
    }
    return std::make_unique<CFileRef>(std::move(path));
}

// Nothing at `path`, aliases to be followed: the same path with ".lnk"
// appended may be an alias, whose target then stands for the item. The item
// counts as a file whatever the target is, as the reference platform had it.
bool FindAsAlias(std::string& path, EFileStatus& status) {
    // A name that already ends in ".lnk" is not tried with a second one. On each false return the
    // path is unchanged, so the caller can still classify it as missing.
    if (UFileHost::EndsWithLnk(UFileHost::LeafOf(path))) return false;
    std::string alias = path + ".lnk";
    if (alias.size() >= kMaxPath || UFileHost::Look(alias).kind != EKind::Alias) return false;
    SAliasTarget target;
    if (!ResolveAliasPath(alias, target)) return false;
    path = std::move(target.path);
    status = fsStatus_File;
    return true;
}

int16_t MissingError(uint32_t options) {
    if (options & (fsOpt_RefuseUnlessFile | fsOpt_RaiseUnlessFile)) return fsErr_FileNotFound;
    if (options & (fsOpt_RefuseUnlessFolder | fsOpt_RaiseUnlessFolder)) return fsErr_FolderNotFound;
    return fsErr_PathNotFound;
}

// The options applied in order; the first that decides ends the check.
bool ApplyOptions(EFileStatus status, uint32_t options) {
    // Status 1 passes this test, since the enclosing folder exists; the next bits decide on it.
    if (status == fsStatus_Missing && (options & fsOpt_RefuseIfNoFolder)) return false;
    // Relies on the order of EFileStatus: 0 and 1 are the missing ones, and from 2 on something is
    // there.
    if (status <= fsStatus_MissingInFolder) {
        if (options & fsOpt_RefuseIfMissing) return false;
        if (options & fsOpt_RaiseIfMissing) RaiseError(errClass_FileSys, MissingError(options));
        // A missing item is accepted before the file and folder tests are reached. With
        // fsOpt_RefuseUnlessFile alone, status 1 still yields a reference, as a caller about to
        // create the file needs.
        return true;
    }
    if (options & fsOpt_RefuseIfExists) return false;
    if (options & fsOpt_RaiseIfExists) RaiseError(errClass_FileSys, fsErr_AlreadyExists);
    // An alias that was not followed has status 4 to 6 and so is neither file nor folder to these
    // tests. If file and folder bits are both set, the file bit decides.
    if (options & fsOpt_RefuseUnlessFile) return status == fsStatus_File;
    if (options & fsOpt_RaiseUnlessFile) {
        if (status != fsStatus_File) RaiseError(errClass_FileSys, fsErr_NotAFile);
        return true;
    }
    if (options & fsOpt_RefuseUnlessFolder) return status == fsStatus_Folder;
    if (options & fsOpt_RaiseUnlessFolder) {
        if (status != fsStatus_Folder) RaiseError(errClass_FileSys, fsErr_NotAFolder);
        return true;
    }
    return true;
}

}  // namespace

// The path changes only with fsOpt_ResolveAliases. GetStatus and ResolveAlias pass options 0, with
// which nothing is refused or raised on account of the status.
bool ClassifyAndCheck(std::string& path, uint32_t options, EFileStatus& status) {
    const bool resolve = (options & fsOpt_ResolveAliases) != 0;
    switch (UFileHost::Look(path).kind) {
        case EKind::Folder:
            status = fsStatus_Folder;
            break;
        case EKind::File:
            status = fsStatus_File;
            break;
        case EKind::Alias: {
            SAliasTarget target;
            // Resolved even when the alias is not to be followed, because the status has to tell
            // file, folder and unattached aliases apart.
            bool attached = ResolveAliasPath(path, target);
            bool folder = attached && target.item.kind == EKind::Folder;
            if (!resolve) {
                status = !attached ? fsStatus_UnattachedAlias
                                   : (folder ? fsStatus_FolderAlias : fsStatus_FileAlias);
            } else if (attached) {
                path = std::move(target.path);
                status = folder ? fsStatus_Folder : fsStatus_File;
            } else {
                // An alias that had to be followed but leads nowhere is settled here and never
                // reaches ApplyOptions.
                status = fsStatus_UnattachedAlias;
                if (options & fsOpt_RefuseIfMissing) return false;
                RaiseError(errClass_FileSys, fsErr_AliasUnresolved);
            }
            break;
        }
        case EKind::None:
            if (resolve && FindAsAlias(path, status)) break;
            // With nothing at "/a/b", the status is 1 if "/a" is a folder and 0 if not.
            status = UFileHost::IsFolder(std::string(UFileHost::ParentOf(path)))
                         ? fsStatus_MissingInFolder
                         : fsStatus_Missing;
            break;
    }
    return ApplyOptions(status, options);
}

std::vector<std::string_view> ParsePathField(std::span<const uint8_t> field) {
    std::vector<std::string_view> items;
    // Six bytes are the count, one item's three-byte head and a single name byte, the least that
    // can name anything.
    if (field.size() < 6) return items;
    uint16_t count = UBytes::GetU16(field.data());
    size_t pos = 2;
    // The count is only an upper bound. The first item whose head or name runs past the field ends
    // the loop, and the items before it are kept.
    for (uint16_t i = 0; i < count; ++i) {
        if (pos + 3 > field.size()) break;
        size_t length = field[pos + 2];
        if (pos + 3 + length > field.size()) break;
        items.emplace_back(reinterpret_cast<const char*>(field.data() + pos + 3), length);
        pos += 3 + length;
    }
    return items;
}

std::vector<uint8_t> MakePathField(std::span<const std::string_view> names) {
    std::vector<uint8_t> field(2);
    UBytes::PutU16(field.data(), uint16_t(names.size()));
    for (std::string_view name : names) {
        // The length has one byte in the field, so longer names are cut to 255.
        size_t length = std::min<size_t>(name.size(), 255);
        field.insert(field.end(), {0, 0, uint8_t(length)});
        field.insert(field.end(), name.begin(), name.begin() + length);
    }
    return field;
}

void CheckName(std::string_view name) {
    // The explicit length 4 keeps the NUL in the search set. A name over 255 bytes is bad too, and
    // "." fails by its final dot.
    bool bad = name.empty() || name.size() > 255 || name == ".." || name.back() == '.' ||
               name.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos;
    if (bad) RaiseError(errClass_FileSys, fsErr_BadName);
}

TFileRefPtr New(const CFileRoot& root, std::span<const uint8_t> pathField,
                std::optional<std::string_view> name, uint32_t options, EFileStatus* status) {
    std::string text = root.Path();
    std::vector<std::string_view> items = ParsePathField(pathField);
    std::span<const std::string_view> folders(items);
    if (!name && !items.empty()) {
        // Items "docs", "a.txt" without a name become folder docs and name a.txt. With no items
        // either, the root's path goes to Finish as it is.
        name = items.back();
        folders = folders.first(items.size() - 1);
    }
    if (!WalkFolders(text, folders)) return Unresolved(options, status);
    if (name) {
        // Length is tested before the name rules, so a name that does not fit counts as an
        // unresolved path.
        if (!NameFits(text, *name)) return Unresolved(options, status);
        CheckName(*name);
        AppendName(text, *name);
    }
    return Finish(std::move(text), options, status);
}

TFileRefPtr NewFromText(const CFileRoot& root, std::string_view textPath,
                        std::optional<std::string_view> name, uint32_t options,
                        EFileStatus* status) {
    std::string text = root.Path();
    if (!WalkTextFolders(text, textPath)) return Unresolved(options, status);
    if (name) {
        if (!NameFits(text, *name)) return Unresolved(options, status);
        if (name->empty() || HoldsNul(*name)) RaiseError(errClass_FileSys, fsErr_BadName);
        AppendName(text, *name);
    }
    return Finish(std::move(text), options, status);
}

uint32_t SanitizeName(uint8_t* text, uint32_t length) {
    static constexpr std::string_view kUnsafe("\"*/:<>?\\|\x81\x8D\x8E\x8F\x90\x9D\x9E");
    length = std::min<uint32_t>(length, 255);
    // Returns before text[0] is read, so a zero length needs no buffer.
    if (length == 0) return 0;
    if (text[0] == '.') text[0] = '-';
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] < 32 || kUnsafe.find(char(text[i])) != std::string_view::npos) text[i] = '-';
    }
    // Runs back from the end to the first other byte, so "a. ." becomes "a---". Bytes are
    // replaced, not removed, which keeps the length.
    for (uint32_t i = length; i > 0 && (text[i - 1] == ' ' || text[i - 1] == '.'); --i) {
        text[i - 1] = '-';
    }
    return length;
}

void SanitizeName(std::string& name) {
    name.resize(SanitizeName(reinterpret_cast<uint8_t*>(name.data()), uint32_t(name.size())));
}

}  // namespace UFileSys
