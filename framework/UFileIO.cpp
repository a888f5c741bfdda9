/*
 * Gives a CFileRef its open descriptor and moves bytes through it, and reads or replaces whole
 * files by path. Open and OpenCreate store a checked descriptor in the reference, which Read,
 * Write and SetSize then require. Read and Write take absolute offsets, so they neither use nor
 * move the descriptor's position. The whole-file functions use just the path and a descriptor of
 * their own, whether or not the reference is open.
 */
#include "framework/UFileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "framework/SError.h"
#include "framework/UFileHost.h"
#include "framework/UFileRef.h"

namespace UFileSys {

namespace {

// AdoptFd overwrites the stored descriptor without closing it, so opening an already open
// reference would leak the old one.
CFileRef& NeedClosed(CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    if (ref->IsOpen()) RaiseError(errClass_General, errGen_BadState);
    return *ref;
}

const CFileRef& NeedOpen(const CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    if (!ref->IsOpen()) RaiseError(errClass_General, errGen_BadState);
    return *ref;
}

int AccessFlags(uint8_t mode) {
    // The sharing bits are masked off: 0x23 becomes 3 and gives O_RDWR, while 0x20 becomes 0 and
    // raises.
    switch (mode & 0x0F) {
        case fsPerm_Read:
            return O_RDONLY;
        case fsPerm_Write:
            return O_WRONLY;
        case fsPerm_ReadWrite:
            return O_RDWR;
    }
    RaiseError(errClass_General, errGen_BadParam);
}

int CreationFlags(int disposition) {
    switch (disposition) {
        case fsCreate_Truncate:
            return O_CREAT | O_TRUNC;
        case fsCreate_OpenExisting:
            return 0;
        case fsCreate_OpenOrCreate:
            return O_CREAT;
    }
    // Unknown values land here too, so a wrong disposition can create a file but not alter an
    // existing one.
    return O_CREAT | O_EXCL;
}

// Opens `path` with the flags; a folder is refused, since only files are opened.
int OpenFile(const std::string& path, int flags, const char* source) {
    UFileHost::CFd fd(open(path.c_str(), flags | O_CLOEXEC, 0666));
    if (fd.Get() < 0) UFileHost::Raise(errno, source, __LINE__);
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) UFileHost::Raise(errno, source, __LINE__);
    // Opening a folder with O_RDONLY succeeds on the host, so it has to be refused here. The look
    // goes through the descriptor, so it judges the very item that was opened.
    if (S_ISDIR(st.st_mode)) UFileHost::Raise(EISDIR, source, __LINE__);
    return fd.Release();
}

uint64_t SizeOfOpen(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) UFileHost::Raise(errno, "UFileSys::GetSize", __LINE__);
    return uint64_t(st.st_size);
}

}  // namespace

void Open(CFileRef* ref, uint8_t mode) {
    NeedClosed(ref);
    ref->AdoptFd(OpenFile(ref->Path(), AccessFlags(mode), "UFileSys::Open"));
}

void OpenCreate(CFileRef* ref, int disposition, uint8_t mode) {
    NeedClosed(ref);
    int flags = AccessFlags(mode) | CreationFlags(disposition);
    // POSIX leaves O_TRUNC with O_RDONLY undefined, so a truncating open for reading gets read and
    // write access: disposition 2 with mode 0x01 ends as O_RDWR. O_RDONLY is 0 on Linux, so it is
    // found by comparing the masked access field, not by testing a bit.
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) == O_RDONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    ref->AdoptFd(OpenFile(ref->Path(), flags, "UFileSys::OpenCreate"));
}

void Close(CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    ref->CloseAll();
}

bool IsOpenAtPath(const CFileRef* ref) {
    return ref != nullptr && ref->IsOpen() && UFileHost::IsOpenFileAt(ref->Fd(), ref->Path());
}

uint32_t Read(CFileRef* ref, uint64_t offset, void* buffer, uint32_t count) {
    int fd = NeedOpen(ref).Fd();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        // One call may deliver less than asked: with count 100, a first result of 60 leads to a
        // second call for 40 bytes at offset + 60.
        ssize_t n = pread(fd, out + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) UFileHost::Raise(errno, "UFileSys::Read", __LINE__);
        // Zero means the end of the file; the caller learns of it from the short count.
        if (n == 0) break;
        done += uint32_t(n);
    }
    return done;
}

uint32_t Write(CFileRef* ref, uint64_t offset, const void* buffer, uint32_t count) {
    int fd = NeedOpen(ref).Fd();
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd, in + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) UFileHost::Raise(errno, "UFileSys::Write", __LINE__);
        // A zero result would repeat this loop without progress, so it is reported as a full disk.
        if (n == 0) UFileHost::Raise(ENOSPC, "UFileSys::Write", __LINE__);
        done += uint32_t(n);
    }
    return done;
}

uint64_t GetSize64(const CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    // The descriptor still gives the right size after the path was renamed or replaced; only a
    // closed reference depends on what lies at its path now.
    if (ref->IsOpen()) return SizeOfOpen(ref->Fd());
    struct stat st;
    if (stat(ref->Path().c_str(), &st) != 0) UFileHost::Raise(errno, "UFileSys::GetSize", __LINE__);
    if (S_ISDIR(st.st_mode)) UFileHost::Raise(EISDIR, "UFileSys::GetSize", __LINE__);
    return uint64_t(st.st_size);
}

uint32_t GetSize(const CFileRef* ref) {
    uint64_t size = GetSize64(ref);
    // A size of 5 GiB reads as 4294967295; a plain cast would wrap it to 1073741824.
    return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

void SetSize(CFileRef* ref, uint64_t size) {
    if (ftruncate(NeedOpen(ref).Fd(), off_t(size)) != 0) {
        UFileHost::Raise(errno, "UFileSys::SetSize", __LINE__);
    }
}

// ---- Whole files ----

namespace {

void WriteAll(int fd, std::span<const uint8_t> bytes, const char* source) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Writes at the descriptor's own position, so the caller must pass one that stands where
        // the bytes belong, such as a newly created file.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) UFileHost::Raise(errno, source, __LINE__);
        if (n == 0) UFileHost::Raise(ENOSPC, source, __LINE__);
        done += size_t(n);
    }
}

// Flushes the folder so that the rename itself survives a crash.
void SyncFolder(const std::string& folder) {
    UFileHost::CFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failures are ignored: the rename has already happened, and raising would report a failed
    // write although the new file is in place.
    if (fd.Get() >= 0) fsync(fd.Get());
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
    const char* source = "UFileSys::WriteFileAtomically";
    std::string_view parent = UFileHost::ParentOf(path);
    // A path without a folder part lies in the current folder. The temporary file must share the
    // target's folder because rename cannot cross file systems.
    std::string folder(parent.empty() ? std::string_view(".") : parent);
    std::string temp = UFileHost::Join(folder, ".");
    temp.append(UFileHost::LeafOf(path)).append(".XXXXXX");
    // mkostemp replaces the six X in place, so from here on temp holds the real name that rename
    // and unlink need.
    UFileHost::CFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0) UFileHost::Raise(errno, source, __LINE__);
    try {
        // mkostemp creates the file with mode 0600; fchmod sets the exact mode asked for, which
        // the umask does not reduce.
        if (fchmod(fd.Get(), mode) != 0) UFileHost::Raise(errno, source, __LINE__);
        WriteAll(fd.Get(), bytes, source);
        // The bytes must reach the disk before the rename, or a crash could leave the final name
        // on an incomplete file.
        if (fsync(fd.Get()) != 0) UFileHost::Raise(errno, source, __LINE__);
        // Release gives up ownership first, so the descriptor is closed once and the result of
        // close can still be checked.
        if (close(fd.Release()) != 0) UFileHost::Raise(errno, source, __LINE__);
        if (rename(temp.c_str(), path.c_str()) != 0) UFileHost::Raise(errno, source, __LINE__);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    SyncFolder(folder);
}

void WriteFileAtomically(const CFileRef* ref, std::span<const uint8_t> bytes, mode_t mode) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    // If the reference is open, its descriptor stays on the old, replaced file.
    WriteFileAtomically(ref->Path(), bytes, mode);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path, size_t maxBytes) {
    const char* source = "UFileSys::ReadWholeFile";
    UFileHost::CFd fd(OpenFile(path, O_RDONLY, source));
    uint64_t size = SizeOfOpen(fd.Get());
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > maxBytes) RaiseError(errClass_General, errGen_TooLarge);
    // The size seen here is also the limit of the read: bytes added to the file later are not
    // returned.
    std::vector<uint8_t> bytes(size);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) UFileHost::Raise(errno, source, __LINE__);
        if (n == 0) break;  // shrank meanwhile: what is there
        done += size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

std::vector<uint8_t> ReadWholeFile(const CFileRef* ref, size_t maxBytes) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return ReadWholeFile(ref->Path(), maxBytes);
}

}  // namespace UFileSys
