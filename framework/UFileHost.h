// Host-level helpers shared by the file-system modules (UFileSys, UFilePath,
// UFileAlias, UFileListing, UFileTrash, UFlatten). Not for the server's own
// code: it goes through UFileSys.
//
// Host paths are '/'-separated byte texts. Aliases are symbolic links whose
// names end in ".lnk" (any case); every other symbolic link is one the
// operator placed and is followed like the item it points at.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace UFileHost {

// Longest host path a reference may hold, terminator included.
constexpr size_t kMaxPath = 4096;

// True when the name ends with ".lnk" in any case.
bool EndsWithLnk(std::string_view name);
// The last component: the text after the last '/' (all of it without one).
std::string_view LeafOf(std::string_view path);
// The text before the last '/'; "/" for an item directly in "/", empty without one.
std::string_view ParentOf(std::string_view path);
// folder + '/' + name, without doubling a '/' that ends the folder.
std::string Join(std::string_view folder, std::string_view name);

// What the host holds at a path, seen without following an alias.
enum class EKind : uint8_t {
    None,    // nothing there (or an operator's link that leads nowhere)
    File,    // a file, or anything else that is not a folder
    Folder,  // a folder (also reached through an operator's link)
    Alias,   // a symbolic link, or any non-folder, whose name ends in ".lnk"
};

struct SItem {
    EKind kind = EKind::None;
    uint64_t size = 0;             // bytes of a file
    struct timespec created = {};  // birth time where the host records one, else modified
    struct timespec modified = {};
    int error = 0;      // errno of the failed look when kind is None
    bool link = false;  // the name itself is a symbolic link (LookAt and Look only)
};

// Looks at the item named by `name` inside the folder open as `folderFd`
// (AT_FDCWD with a full path). `leaf` is the item's own name, which decides
// whether it is an alias.
SItem LookAt(int folderFd, const char* name, std::string_view leaf);
SItem Look(const std::string& path);
// The open file `fd` (a folder or a file; never an alias).
SItem LookOpen(int fd);
// Follows every link: what the item finally is (no alias rule applied).
SItem LookThrough(const std::string& path);
bool IsFolder(const std::string& path);

// Opens `path` for writing a client's data with `flags` (an access mode and
// creation bits): a link in its last component is never followed, and only a
// regular file is taken. A link, a folder or anything else that is no
// regular file raises fsErr_NotAFile; other failures the mapped host error.
// Returns the open descriptor, which the caller owns.
int OpenRegularForWriting(const std::string& path, int flags, const char* source, uint32_t line);
// True when `path`, its last component not followed, names the very regular
// file that `fd` holds open (so that renaming the path moves that file).
bool IsOpenFileAt(int fd, const std::string& path);

// Raises the mapped host error, naming the operation that failed.
[[noreturn]] void Raise(int osError, const char* source, uint32_t line);

// Closes a descriptor when it leaves scope.
class CFd {
public:
    explicit CFd(int fd = -1) : fd_(fd) {}
    ~CFd();
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd);
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace UFileHost
