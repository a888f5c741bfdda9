#include "framework/UFileHost.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "framework/SError.h"

namespace UFileHost {

bool EndsWithLnk(std::string_view name) {
    return name.size() >= 4 && strncasecmp(name.data() + name.size() - 4, ".lnk", 4) == 0;
}

// The result is a view into the caller's text, which must outlive it. A path that ends in '/'
// gives an empty leaf.
std::string_view LeafOf(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view ParentOf(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string Join(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    // An empty folder gets the slash too, so joining "" and "a" gives "/a", not a relative name.
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

namespace {

struct timespec FromStatx(const struct statx_timestamp& t) {
    struct timespec ts;
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return ts;
}

// Fills the item from a statx result; the kind is the caller's.
SItem FromStatx(const struct statx& sx, EKind kind) {
    SItem item;
    item.kind = kind;
    item.size = sx.stx_size;
    item.modified = FromStatx(sx.stx_mtime);
    // Not every file system records a birth time; the returned mask tells whether this one did.
    item.created = (sx.stx_mask & STATX_BTIME) ? FromStatx(sx.stx_btime) : item.modified;
    return item;
}

SItem Failed(int error) {
    SItem item;
    item.error = error;
    return item;
}

constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;

}  // namespace

SItem LookAt(int folderFd, const char* name, std::string_view leaf) {
    struct statx sx;
    if (statx(folderFd, name, AT_SYMLINK_NOFOLLOW, kWanted, &sx) != 0) return Failed(errno);
    bool alias = EndsWithLnk(leaf);
    if (S_ISDIR(sx.stx_mode)) return FromStatx(sx, EKind::Folder);
    const bool link = S_ISLNK(sx.stx_mode);
    SItem item;
    if (alias) {
        item = FromStatx(sx, EKind::Alias);
    } else if (link) {
        // An operator's link: the item is what it leads to.
        if (statx(folderFd, name, 0, kWanted, &sx) != 0) {
            item = Failed(errno);
        } else {
            item = FromStatx(sx, S_ISDIR(sx.stx_mode) ? EKind::Folder : EKind::File);
        }
    } else {
        return FromStatx(sx, EKind::File);
    }
    item.link = link;
    return item;
}

SItem Look(const std::string& path) {
    return LookAt(AT_FDCWD, path.c_str(), LeafOf(path));
}

SItem LookOpen(int fd) {
    struct statx sx;
    // With AT_EMPTY_PATH the empty name stands for the descriptor itself.
    if (statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) != 0) return Failed(errno);
    return FromStatx(sx, S_ISDIR(sx.stx_mode) ? EKind::Folder : EKind::File);
}

SItem LookThrough(const std::string& path) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), 0, kWanted, &sx) != 0) return Failed(errno);
    return FromStatx(sx, S_ISDIR(sx.stx_mode) ? EKind::Folder : EKind::File);
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenRegularForWriting(const std::string& path, int flags, const char* source, uint32_t line) {
    CFd fd(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.Get() < 0) {
        // O_NOFOLLOW says ELOOP for a link: no file to write into.
        if (errno == ELOOP) RaiseError(errClass_FileSys, fsErr_NotAFile);
        Raise(errno, source, line);
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) Raise(errno, source, line);
    if (!S_ISREG(st.st_mode)) RaiseError(errClass_FileSys, fsErr_NotAFile);
    return fd.Release();
}

bool IsOpenFileAt(int fd, const std::string& path) {
    struct stat open, named;
    if (fstat(fd, &open) != 0 || lstat(path.c_str(), &named) != 0) return false;
    return S_ISREG(named.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void Raise(int osError, const char* source, uint32_t line) {
    SError e = ErrorFromSystem(osError);
    e.source = source;
    e.line = line;
    throw e;
}

CFd::~CFd() {
    Reset(-1);
}

// Closes the descriptor held so far, then takes over the new one, which must not be the same one;
// -1 leaves the guard empty.
void CFd::Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

}  // namespace UFileHost
