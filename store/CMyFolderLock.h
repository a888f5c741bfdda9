// The server owns its folder while it runs: it holds an exclusive lock
// (flock) on the file "Server.lock" in the folder from start-up until it
// ends. A second server on the same folder cannot take it and ends instead
// of overwriting the first one's state; the operator's tool takes the same
// lock for the changes that a running server would overwrite (bans and
// settings) and so refuses them while a server runs. The kernel releases the
// lock when its holder ends, however it ends, so a crash leaves nothing stale.
#pragma once

#include <string>

class CMyFolderLock {
public:
    static constexpr const char* kFileName = "Server.lock";

    CMyFolderLock() = default;
    ~CMyFolderLock();
    CMyFolderLock(const CMyFolderLock&) = delete;
    CMyFolderLock& operator=(const CMyFolderLock&) = delete;

    // Takes the lock of the folder (the lock file is made when missing).
    // False when someone else holds it; raises the host's error when the lock
    // file cannot be made or opened.
    bool Take(const std::string& folder);
    bool IsHeld() const { return fd_ >= 0; }
    void Release();

private:
    int fd_ = -1;  // the open lock file while the lock is held
};
