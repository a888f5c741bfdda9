/*
 * Resolves a fixed set of names and the running executable to real paths, then covers each
 * resulting file with a read-only bind mount of itself. In gathers the list that MakeReadOnly
 * takes. MakeReadOnly first enters a private mount namespace and only then mounts, so the host's
 * mounts stay as they were. The mounting steps hand back a text, where empty means success and
 * anything else stops the work.
 */
#include "server/core/CMyProgramFiles.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace CMyProgramFiles {

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramFiles[] = {"corvane-server", "corvane-admin", "cvserver.dat",
                                         "corvane-windows.so"};

std::string RealPath(const std::string& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? std::string() : real.string();
}

bool IsBeneath(const std::string& path, const std::string& folder) {
    // The slash test keeps sibling folders out: with folder "/srv/a", the path "/srv/ab/x" has 'b'
    // at index 6 and is refused.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string Failed(const std::string& step) {
    return step + " (" + strerror(errno) + ")";
}

bool WriteText(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
}

// A user namespace in which this process keeps its own user and group ids
// (so that files it makes and the trash it uses stay its own), with the
// right to mount in the mount namespace that comes with it.
std::string EnterUserNamespace() {
    // Read before unshare: in the new namespace the ids show as the overflow id until the maps are
    // written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Failed("no namespace of its own");
    // Without privilege, the kernel refuses gid_map until setgroups is denied, so this comes
    // first. A map line such as "1000 1000 1" maps one id, 1000, to itself.
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return Failed("its user ids could not be kept");
    return {};
}

// A mount namespace of its own whose mounts never reach the host's.
std::string EnterMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Only a lack of privilege is worth a second try through a user namespace; other errors
        // would not be cured by it.
        if (errno != EPERM) return Failed("no namespace of its own");
        std::string why = EnterUserNamespace();
        if (!why.empty()) return why;
    }
    // On a shared tree the new mounts would propagate back to the host; as a slave it still
    // receives the host's mounts but sends none.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return Failed("its mounts could not be kept to itself");
    return {};
}

// The flags of the mount that holds the path, which a remount must keep.
unsigned long KeptFlags(const std::string& path) {
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0) return 0;
    unsigned long flags = 0;
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return flags;
}

std::string MountReadOnly(const std::string& file) {
    // Inside a user namespace the kernel refuses a remount that clears flags locked by the host,
    // such as nosuid.
    unsigned long kept = KeptFlags(file);
    // Two calls are needed because a plain bind ignores MS_RDONLY; the remount applies it.
    if (mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) !=
            0)
        return Failed(fs::path(file).filename().string() + " could not be mounted read-only");
    return {};
}

}  // namespace

std::vector<std::string> In(const std::string& serverFolder) {
    std::string folder = RealPath(serverFolder);
    if (folder.empty()) return {};
    std::vector<std::string> files;
    auto add = [&](const std::string& path) {
        std::string real = RealPath(path);
        if (real.empty() || !IsBeneath(real, folder) || !fs::is_regular_file(real)) return;
        // The executable is often also one of the named files; a second entry would mount it
        // twice.
        if (std::find(files.begin(), files.end(), real) == files.end()) files.push_back(real);
    };
    add("/proc/self/exe");
    for (const char* name : kProgramFiles) add(folder + "/" + name);
    return files;
}

std::string MakeReadOnly(const std::vector<std::string>& files) {
    if (files.empty()) return {};
    std::string why = EnterMountNamespace();
    for (const std::string& file : files) {
        if (!why.empty()) break;
        why = MountReadOnly(file);
    }
    return why;
}

}  // namespace CMyProgramFiles
