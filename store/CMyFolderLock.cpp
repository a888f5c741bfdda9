/*
 * Holds an flock lock through one open descriptor. fd_ is set only after flock succeeds, so a
 * non-negative value means the lock is held.
 */
#include "store/CMyFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "framework/UFileHost.h"

CMyFolderLock::~CMyFolderLock() {
    Release();
}

bool CMyFolderLock::Take(const std::string& folder) {
    // Any lock already held is dropped first, so a failed Take leaves none held.
    Release();
    std::string path = UFileHost::Join(folder, kFileName);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) UFileHost::Raise(errno, "CMyFolderLock::Take", __LINE__);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Copied because close may overwrite errno.
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) return false;
        UFileHost::Raise(error, "CMyFolderLock::Take", __LINE__);
    }
    fd_ = fd;
    return true;
}

void CMyFolderLock::Release() {
    if (fd_ < 0) return;
    close(fd_);  // closing the only descriptor of the open file drops its lock
    fd_ = -1;
}
