// Opening, reading and writing the file a reference names, and whole-file
// helpers for the server's own records (Prefs, Banned, UserData).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

class CFileRef;

// Open modes: the low four bits give the access, the high four what others
// may do meanwhile (not enforced on this host: others may always read).
constexpr uint8_t fsPerm_Read = 0x01;
constexpr uint8_t fsPerm_Write = 0x02;
constexpr uint8_t fsPerm_ReadWrite = 0x03;
constexpr uint8_t fsMode_ReadShared = 0x21;       // read, others may read
constexpr uint8_t fsMode_ReadWriteShared = 0x23;  // read and write, others may read

// Creation rules of OpenCreate.
constexpr int fsCreate_New = 1;           // create a new file; fails if one exists (also any
                                          // value other than 2, 3, 4)
constexpr int fsCreate_Truncate = 2;      // create, or truncate an existing one
constexpr int fsCreate_OpenExisting = 3;  // open an existing file only
constexpr int fsCreate_OpenOrCreate = 4;

namespace UFileSys {

// Opens an existing file with the mode's access. Already open: class 1 code 3;
// a folder: fsErr_NotAFile; a mode without access bits: class 1 code 2.
void Open(CFileRef* ref, uint8_t mode);
// Opens with a creation rule (see fsCreate_*); new files get mode 0666 less the umask.
void OpenCreate(CFileRef* ref, int disposition, uint8_t mode);
// Closes the file (if open) and frees both stream states.
void Close(CFileRef* ref);
// True when the reference is open and its path, a link in the last component
// not followed, names the very regular file it holds open: renaming the path
// then moves that file, and no link or other item put in its place.
bool IsOpenAtPath(const CFileRef* ref);

// Reads up to `count` bytes at an absolute offset of the open file; returns
// how many were read, fewer only at the end of the file. Not open: class 1 code 3.
uint32_t Read(CFileRef* ref, uint64_t offset, void* buffer, uint32_t count);
// Writes all `count` bytes at an absolute offset of the open file; returns count.
uint32_t Write(CFileRef* ref, uint64_t offset, const void* buffer, uint32_t count);

// Size of the open file, or of the closed one. Sizes of 4 GiB or more read as
// 4294967295 (the protocol's sizes are 32-bit); GetSize64 gives the true size.
uint32_t GetSize(const CFileRef* ref);
uint64_t GetSize64(const CFileRef* ref);
// Sets the end of the open file.
void SetSize(CFileRef* ref, uint64_t size);

// Replaces the file at `path` (or the reference's path) with `bytes` so that
// it is never seen half-written: a temporary file in the same folder is
// written, flushed to the disk and renamed over the old one. On failure the
// old file is untouched and the temporary one removed.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                         mode_t mode = 0644);
void WriteFileAtomically(const CFileRef* ref, std::span<const uint8_t> bytes, mode_t mode = 0644);

// The whole content of the file; a file longer than maxBytes raises class 1
// code 10 (too large).
std::vector<uint8_t> ReadWholeFile(const std::string& path,
                                   size_t maxBytes = std::numeric_limits<size_t>::max());
std::vector<uint8_t> ReadWholeFile(const CFileRef* ref,
                                   size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace UFileSys
