/*
 * Manages the reference's descriptor and stream states, finds the root folders, and renames,
 * moves, deletes, creates and inspects what a reference names. Most operations pass the reference
 * through Need, act on its path and raise the host's error on failure. Rename and MoveInto update
 * the stored path only after the disk operation succeeded, while SetRefName and ResolveAlias
 * change the path alone. The app-folder override and the free-space cap are shared by the whole
 * process.
 */
#include "framework/UFileSys.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "framework/SError.h"
#include "framework/UFileHost.h"

using UFileHost::EKind;

// ---- The reference ----

CFileRef::CFileRef(std::string path) : path_(std::move(path)) {}

// Defined here because the header only declares the two stream states, and unique_ptr needs their
// full types to delete them.
CFileRef::~CFileRef() {
    CloseAll();
}

void CFileRef::SetFlatten(std::unique_ptr<SFlattenState> state) {
    // Any earlier state is freed by the assignment; a null state just ends the stream.
    flatten_ = std::move(state);
}

void CFileRef::SetUnflatten(std::unique_ptr<SUnflattenState> state) {
    unflatten_ = std::move(state);
}

void CFileRef::CloseAll() {
    if (fd_ >= 0) close(fd_);
    // Makes a second call harmless, as when Close is followed by the destructor: the old number
    // may by then belong to another open file.
    fd_ = -1;
    flatten_.reset();
    unflatten_.reset();
}

// ---- Roots ----

namespace {

std::string& AppFolderOverride() {
    // Built on first use, so it can be used while other statics are still being initialized.
    static std::string folder;
    return folder;
}

std::string ExecutableFolder() {
    char buffer[UFileHost::kMaxPath];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) UFileHost::Raise(errno, "UFileSys::GetAppFolder", __LINE__);
    // readlink writes no terminator, so the length must come from its result.
    return std::string(UFileHost::ParentOf(std::string_view(buffer, size_t(n))));
}

std::string TempFolder() {
    std::error_code error;
    std::string path = std::filesystem::temp_directory_path(error).string();
    // The error_code form does not throw, so an unusable temporary folder setting falls back to
    // this one.
    if (error || path.empty()) return "/tmp";
    // Reference paths carry no trailing slash; the size test keeps a bare "/" whole.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

const CFileRef& Need(const CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return *ref;
}

CFileRef& Need(CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return *ref;
}

// A name that stays one component of a host path.
void CheckComponent(std::string_view name) {
    // The view needs its explicit length of 2, or the search set would end before the NUL. A NUL
    // inside a name would cut the path short in the host calls.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        RaiseError(errClass_FileSys, fsErr_BadName);
    }
}

}  // namespace

std::string CFileRoot::Path() const {
    if (byReference_) return Need(folder_).Path();
    switch (designator_) {
        case fsRoot_AppFolder:
            return UFileSys::GetAppFolder();
        case fsRoot_TempFolder:
            return TempFolder();
        case fsRoot_SystemDrive:
            return "/";
    }
    RaiseError(errClass_General, errGen_BadParam);
}

namespace UFileSys {

void SetAppFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An empty path cancels the override: GetAppFolder then returns the executable's folder again.
    AppFolderOverride() = std::move(path);
}

std::string GetAppFolder() {
    const std::string& folder = AppFolderOverride();
    return folder.empty() ? ExecutableFolder() : folder;
}

// ---- Identity and status ----

TFileRefPtr Clone(const CFileRef* ref) {
    // Only the path is copied; the open file and the stream states stay with the original.
    return std::make_unique<CFileRef>(Need(ref).Path());
}

void Dispose(TFileRefPtr& ref) {
    ref.reset();
}

EFileStatus GetStatus(const CFileRef* ref) {
    // A copy, since ClassifyAndCheck may replace the path it is given; the reference's own stays
    // as it is.
    std::string path = Need(ref).Path();
    EFileStatus status;
    ClassifyAndCheck(path, 0, status);
    return status;
}

// Succeeds for a plain file or folder too, leaving its path alone. After an alias was followed the
// path is the target's, but the status still tells what was found: a file alias reports 4 and
// returns true, an unattached one 6 and false.
bool ResolveAlias(CFileRef* ref, EFileStatus* status) {
    std::string path = Need(ref).Path();
    EFileStatus found;
    ClassifyAndCheck(path, 0, found);
    if (found == fsStatus_FileAlias || found == fsStatus_FolderAlias) {
        SAliasTarget target;
        if (ResolveAliasPath(path, target)) {
            ref->SetPath(std::move(target.path));
        } else {
            found = fsStatus_UnattachedAlias;  // vanished between the two looks
        }
    }
    if (status != nullptr) *status = found;
    return found >= fsStatus_File && found != fsStatus_UnattachedAlias;
}

bool Exists(const CFileRef* ref, bool* isFolder) {
    EKind kind = UFileHost::Look(Need(ref).Path()).kind;
    // Set to false also when nothing lies at the path.
    if (isFolder != nullptr) *isFolder = kind == EKind::Folder;
    return kind != EKind::None;
}

// ---- Names ----

PStr255 GetName(const CFileRef* ref) {
    return PStr255(UFileHost::LeafOf(Need(ref).Path()));
}

uint32_t GetNameText(const CFileRef* ref, char* buffer, uint32_t capacity) {
    std::string_view name = UFileHost::LeafOf(Need(ref).Path());
    if (buffer == nullptr) return 0;
    // Cuts the name to the capacity and adds no terminator, so the caller must use the returned
    // length.
    uint32_t length = uint32_t(std::min<size_t>(name.size(), capacity));
    std::memcpy(buffer, name.data(), length);
    return length;
}

PStr255 GetFolderName(const CFileRef* ref) {
    return PStr255(UFileHost::LeafOf(UFileHost::ParentOf(Need(ref).Path())));
}

void SetRefName(CFileRef* ref, std::string_view name) {
    Need(ref);
    CheckComponent(name);
    // Nothing on the disk is renamed, and an open descriptor stays on the file it had.
    ref->SetPath(UFileHost::Join(UFileHost::ParentOf(ref->Path()), name));
}

// ---- Rename and move ----

namespace {

// Moves the item at `from` to `to`, never replacing an existing item.
void MovePath(const std::string& from, const std::string& to, const char* source) {
    // Moving an item onto itself counts as done; the call below would refuse it because the
    // destination exists.
    if (from == to) return;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // Saved at once, because the lstat below may overwrite errno.
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A disk that cannot refuse to replace: look first, then move.
        struct stat st;
        // lstat does not follow links, so even a link that leads nowhere counts as an existing
        // item.
        if (lstat(to.c_str(), &st) == 0) UFileHost::Raise(EEXIST, source, __LINE__);
        if (rename(from.c_str(), to.c_str()) == 0) return;
        error = errno;
    }
    UFileHost::Raise(error, source, __LINE__);
}

bool RealPath(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return false;
    out = buffer;
    return true;
}

// A folder moved into itself or below itself: the destination's real path is
// the item's own or lies under it.
bool IsMoveIntoSelf(const std::string& item, const std::string& folder) {
    struct stat st;
    // A link to a folder is not a folder here: moving the link into its own target is allowed.
    if (lstat(item.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string realItem, realFolder;
    // When either path does not resolve, the move goes ahead and the host reports what is wrong.
    if (!RealPath(item, realItem) || !RealPath(folder, realFolder)) return false;
    // The prefix test below would look for "//", which no real path starts with, so the root needs
    // its own answer.
    if (realItem == "/") return true;
    // The added slash keeps siblings apart: for "/a/b", the folder "/a/b/c" matches but "/a/bc"
    // does not.
    return realFolder == realItem || realFolder.starts_with(realItem + "/");
}

}  // namespace

void Rename(CFileRef* ref, std::string_view newName) {
    Need(ref);
    CheckComponent(newName);
    std::string to = UFileHost::Join(UFileHost::ParentOf(ref->Path()), newName);
    MovePath(ref->Path(), to, "UFileSys::Rename");
    // Reached only when the move succeeded, so after an error the reference still names the item's
    // old place.
    ref->SetPath(std::move(to));
}

void MoveInto(CFileRef* ref, const CFileRef* folder) {
    Need(ref);
    const std::string& folderPath = Need(folder).Path();
    std::string to = UFileHost::Join(folderPath, UFileHost::LeafOf(ref->Path()));
    // Must come before the move: the host answers such a move with EINVAL, which MovePath takes
    // for a disk that lacks the no-replace flag.
    if (IsMoveIntoSelf(ref->Path(), folderPath)) RaiseError(errClass_FileSys, fsErr_MoveIntoSelf);
    MovePath(ref->Path(), to, "UFileSys::MoveInto");
    ref->SetPath(std::move(to));
}

// ---- Delete and create ----

namespace {

// Gone already, or never there: not an error for a deletion.
bool IsQuietDeleteError(int error) {
    return error == ENOENT || error == ENOTDIR || error == EINVAL;
}

}  // namespace

void DeleteFile(CFileRef* ref) {
    // The host would let an open file be unlinked, so this rule is kept here. It sees only this
    // reference's descriptor, not one held by another reference to the same path.
    if (Need(ref).IsOpen()) RaiseError(errClass_FileSys, fsErr_InUse);
    if (unlink(ref->Path().c_str()) != 0 && !IsQuietDeleteError(errno)) {
        UFileHost::Raise(errno, "UFileSys::DeleteFile", __LINE__);
    }
}

void DeleteFolder(CFileRef* ref) {
    // rmdir removes only empty folders; one with items raises. A file at the path gives ENOTDIR,
    // which is quiet, so it stays in place without an error.
    if (rmdir(Need(ref).Path().c_str()) != 0 && !IsQuietDeleteError(errno)) {
        UFileHost::Raise(errno, "UFileSys::DeleteFolder", __LINE__);
    }
}

// The two codes are ignored. An existing item raises because of O_EXCL, and the reference stays
// closed since the descriptor is not kept.
void CreateFile(CFileRef* ref, uint32_t, uint32_t) {
    int fd = open(Need(ref).Path().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) UFileHost::Raise(errno, "UFileSys::CreateFile", __LINE__);
    close(fd);
}

void CreateFolder(CFileRef* ref) {
    // Creates the last folder of the path only; the enclosing one must exist.
    if (mkdir(Need(ref).Path().c_str(), 0777) != 0) {
        UFileHost::Raise(errno, "UFileSys::CreateFolder", __LINE__);
    }
}

// ---- Dates, comments, flags ----

void GetDates(const CFileRef* ref, SDateStamp* modified, SDateStamp* created) {
    const CFileRef& item = Need(ref);
    // An open reference is looked at through its descriptor, so the dates are those of the file it
    // holds even if the path now names another.
    UFileHost::SItem host =
        item.IsOpen() ? UFileHost::LookOpen(item.Fd()) : UFileHost::Look(item.Path());
    if (host.kind == EKind::None) RaiseError(errClass_FileSys, fsErr_PathNotFound);
    if (modified != nullptr) *modified = StampFromHostTime(host.modified);
    if (created != nullptr) *created = StampFromHostTime(host.created);
}

uint32_t GetComment(const CFileRef*, uint8_t*, uint32_t) {
    // Comments are not stored: the buffer is left untouched and the length is 0.
    return 0;
}

void SetComment(CFileRef*, std::string_view) {}

bool IsHidden(const CFileRef* ref) {
    // A null reference is simply not hidden, whereas the functions that use Need raise.
    if (ref == nullptr) return false;
    std::string_view name = UFileHost::LeafOf(ref->Path());
    return !name.empty() && name[0] == '.';
}

bool Equals(const CFileRef* a, const CFileRef* b) {
    // Compares the text of the paths, so two routes to one file through a link are not equal.
    return Need(a).Path() == Need(b).Path();
}

namespace {

uint64_t& FreeSpaceCap() {
    // The largest value leaves the measured space unchanged in GetFreeSpace's minimum.
    static uint64_t cap = UINT64_MAX;
    return cap;
}

}  // namespace

void CapFreeSpaceForTesting(uint64_t bytes) {
    FreeSpaceCap() = bytes;
}

uint64_t GetFreeSpace(const CFileRef* ref) {
    std::string path = Need(ref).Path();
    if (path.empty()) RaiseError(errClass_General, errGen_BadParam);
    struct statvfs vfs;
    // Climbs to the nearest existing folder, so a place not yet created can be asked about: with
    // only "/srv" present, "/srv/new/x" is answered for "/srv". Other errors raise, and so does
    // running out of parents.
    while (statvfs(path.c_str(), &vfs) != 0) {
        std::string_view parent = UFileHost::ParentOf(path);
        if ((errno != ENOENT && errno != ENOTDIR) || parent.empty() || parent == path) {
            UFileHost::Raise(errno, "UFileSys::GetFreeSpace", __LINE__);
        }
        path = std::string(parent);
    }
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // give 4096000 bytes. Widening first keeps the product in 64 bits.
    return std::min(uint64_t(vfs.f_bavail) * vfs.f_frsize, FreeSpaceCap());
}

}  // namespace UFileSys
