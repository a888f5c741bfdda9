// The freedesktop.org trash, as this server uses it:
//
//   TRASH/files/NAME             the item itself, moved here
//   TRASH/info/NAME.trashinfo    written first (O_EXCL), which reserves NAME:
//       "[Trash Info]\nPath=" PATH "\nDeletionDate=" YYYY-MM-DDThh:mm:ss "\n"
//
// PATH is percent-encoded: the item's absolute path for the home trash, its
// path below the disk's top folder for a ".Trash-UID" trash. NAME is the
// item's name, or "name.N" with the first N that is free. The date is local
// time, as the trash format asks.
#include "framework/UFileTrash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "framework/SError.h"
#include "framework/UFileHost.h"
#include "framework/UFileRef.h"

namespace UFileSys {

namespace {

constexpr const char* kSource = "UFileSys::MoveToTrash";
constexpr int kMaxNameTries = 10000;

// Creates the folder and the folders above it that are missing (mode 0700).
bool MakeFolders(const std::string& path) {
    if (UFileHost::IsFolder(path)) return true;
    std::string parent(UFileHost::ParentOf(path));
    if (parent.empty() || parent == path || !MakeFolders(parent)) return false;
    return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && UFileHost::IsFolder(path));
}

std::string HomeTrash() {
    const char* dataHome = getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') return UFileHost::Join(dataHome, "Trash");
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* account = getpwuid(getuid());
        if (account == nullptr || account->pw_dir == nullptr) return {};
        home = account->pw_dir;
    }
    return UFileHost::Join(home, ".local/share/Trash");
}

// The top folder of the disk that holds `folder` (a real path).
std::string DiskTop(const std::string& folder, dev_t device) {
    std::string top = folder;
    while (top != "/") {
        std::string parent(UFileHost::ParentOf(top));
        struct stat st;
        if (stat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
        top = parent;
    }
    return top;
}

std::string PercentEncode(std::string_view path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(char(c));
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

std::string InfoText(std::string_view shownPath) {
    char date[32] = "1970-01-01T00:00:00";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + PercentEncode(shownPath) + "\nDeletionDate=" + date + "\n";
}

// Writes the info record under a new name; returns that name, or nothing
// when the trash's info folder cannot be written.
std::optional<std::string> ReserveName(const std::string& trash, std::string_view leaf,
                                       const std::string& info) {
    for (int n = 1; n <= kMaxNameTries; ++n) {
        std::string name(leaf);
        if (n > 1) name.append(".").append(std::to_string(n));
        std::string infoPath = trash + "/info/" + name + ".trashinfo";
        UFileHost::CFd fd(open(infoPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (fd.Get() < 0 && errno == EEXIST) continue;
        if (fd.Get() < 0) return std::nullopt;
        if (write(fd.Get(), info.data(), info.size()) != ssize_t(info.size())) {
            unlink(infoPath.c_str());
            return std::nullopt;
        }
        return name;
    }
    return std::nullopt;
}

enum class EPut { Done, CannotTake };

// Puts the item into one trash folder. A move the host refuses for another
// reason than the disk raises it.
EPut PutInto(const std::string& trash, const std::string& item, std::string_view shownPath) {
    if (!MakeFolders(trash + "/files") || !MakeFolders(trash + "/info")) return EPut::CannotTake;
    std::string_view leaf = UFileHost::LeafOf(item);
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        std::optional<std::string> name = ReserveName(trash, leaf, InfoText(shownPath));
        if (!name) return EPut::CannotTake;
        std::string infoPath = trash + "/info/" + *name + ".trashinfo";
        std::string to = trash + "/files/" + *name;
        if (renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return EPut::Done;
        }
        int error = errno;
        unlink(infoPath.c_str());
        if (error == EEXIST) continue;  // a stray item without its record
        if (error == EXDEV) return EPut::CannotTake;
        UFileHost::Raise(error, kSource, __LINE__);
    }
    return EPut::CannotTake;
}

// The ".Trash-UID" folder at the top of the item's disk, when it is a real
// folder of ours or can be made.
std::optional<std::string> DiskTrash(const std::string& top) {
    std::string trash = UFileHost::Join(top, ".Trash-" + std::to_string(getuid()));
    if (mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st;
    if (lstat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        return std::nullopt;
    }
    return trash;
}

std::string RealFolderOf(const std::string& path) {
    std::string_view folder = UFileHost::ParentOf(path);
    std::string parent(folder.empty() ? std::string_view(".") : folder);
    char buffer[PATH_MAX];
    if (realpath(parent.c_str(), buffer) == nullptr) UFileHost::Raise(errno, kSource, __LINE__);
    return buffer;
}

}  // namespace

void MoveToTrash(const CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    struct stat st;
    if (lstat(ref->Path().c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        UFileHost::Raise(errno, kSource, __LINE__);
    }
    std::string folder = RealFolderOf(ref->Path());
    std::string item = UFileHost::Join(folder, UFileHost::LeafOf(ref->Path()));

    std::string home = HomeTrash();
    struct stat homeSt;
    if (!home.empty() && MakeFolders(home) && stat(home.c_str(), &homeSt) == 0 &&
        homeSt.st_dev == st.st_dev && PutInto(home, item, item) == EPut::Done) {
        return;
    }
    std::string top = DiskTop(folder, st.st_dev);
    if (std::optional<std::string> trash = DiskTrash(top)) {
        std::string_view below = std::string_view(item).substr(top == "/" ? 1 : top.size() + 1);
        if (PutInto(*trash, item, below) == EPut::Done) return;
    }
    RaiseError(errClass_FileSys, fsErr_NotSupported);
}

std::vector<std::string> TrashFoldersFor(const std::string& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return {};
    std::string home = HomeTrash();
    struct stat homeSt;
    if (!home.empty() && MakeFolders(home + "/files") && MakeFolders(home + "/info") &&
        stat(home.c_str(), &homeSt) == 0 && homeSt.st_dev == st.st_dev) {
        return {home};
    }
    std::optional<std::string> trash = DiskTrash(DiskTop(folder, st.st_dev));
    if (trash && MakeFolders(*trash + "/files") && MakeFolders(*trash + "/info")) return {*trash};
    return {};
}

}  // namespace UFileSys
