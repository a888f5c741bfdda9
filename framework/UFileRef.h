// The file reference and the words the file-system layer speaks in: roots,
// item statuses and resolution options. Operations on references are in
// UFileSys.h (which includes this file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct SFlattenState;    // UFlatten.h: an outgoing flattened stream
struct SUnflattenState;  // UFlatten.h: an incoming flattened stream

// One file or folder by its full host path, with its open file and the state
// of a flattened stream. Created closed by UFileSys::New, NewFromText or Clone;
// destroying it closes the file and frees both stream states. Two references
// to the same path are independent.
class CFileRef {
public:
    explicit CFileRef(std::string path);
    ~CFileRef();
    CFileRef(const CFileRef&) = delete;
    CFileRef& operator=(const CFileRef&) = delete;

    const std::string& Path() const { return path_; }
    void SetPath(std::string path) { path_ = std::move(path); }

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }  // -1 while closed
    void AdoptFd(int fd) { fd_ = fd; }

    SFlattenState* Flatten() const { return flatten_.get(); }
    SUnflattenState* Unflatten() const { return unflatten_.get(); }
    void SetFlatten(std::unique_ptr<SFlattenState> state);
    void SetUnflatten(std::unique_ptr<SUnflattenState> state);

    // Closes the file (if open) and frees both stream states.
    void CloseAll();

private:
    int fd_ = -1;                                 // open file, -1 when closed
    std::string path_;                            // full host path, no trailing '/'
    std::unique_ptr<SFlattenState> flatten_;      // while flattened (outgoing)
    std::unique_ptr<SUnflattenState> unflatten_;  // while unflattened (incoming)
};

using TFileRefPtr = std::unique_ptr<CFileRef>;

// Root designators. fsRoot_AppFolder is the folder that holds the running
// executable (or the folder set with UFileSys::SetAppFolder); fsRoot_TempFolder
// the host's folder for temporary files; fsRoot_SystemDrive the host's "/".
enum EFileRootDesignator : uint8_t {
    fsRoot_AppFolder = 1,
    fsRoot_TempFolder = 2,
    fsRoot_SystemDrive = 3,
};

// Where a New operation starts: a designator or a folder reference. Converts
// implicitly from either, so callers write New(fsRoot_AppFolder, ...) or
// New(filesRoot.get(), ...). A null reference raises class 1 code 2 when used.
class CFileRoot {
public:
    CFileRoot(EFileRootDesignator designator) : designator_(designator) {}
    CFileRoot(const CFileRef* folder) : byReference_(true), folder_(folder) {}
    CFileRoot(const CFileRef& folder) : byReference_(true), folder_(&folder) {}

    // The root folder's full host path.
    std::string Path() const;

private:
    EFileRootDesignator designator_ = fsRoot_AppFolder;
    bool byReference_ = false;
    const CFileRef* folder_ = nullptr;
};

// What lies at a path.
enum EFileStatus : uint8_t {
    fsStatus_Missing = 0,          // nothing there, nor the enclosing folder
    fsStatus_MissingInFolder = 1,  // nothing there; the enclosing folder exists
    fsStatus_File = 2,
    fsStatus_Folder = 3,
    fsStatus_FileAlias = 4,
    fsStatus_FolderAlias = 5,
    fsStatus_UnattachedAlias = 6,
};

// Resolution options: what the caller requires of the item a New names.
// To refuse is to return no reference; to raise is to raise the error named.
constexpr uint32_t fsOpt_RefuseIfNoFolder = 0x001;    // status 0
constexpr uint32_t fsOpt_RefuseIfMissing = 0x002;     // status 0 or 1
constexpr uint32_t fsOpt_RefuseIfExists = 0x004;      // status 2 or more
constexpr uint32_t fsOpt_RefuseUnlessFile = 0x008;    // something other than a file
constexpr uint32_t fsOpt_RefuseUnlessFolder = 0x010;  // something other than a folder
// Status 0 or 1: fsErr_FileNotFound with 0x008/0x080, else fsErr_FolderNotFound
// with 0x010/0x100, else fsErr_PathNotFound.
constexpr uint32_t fsOpt_RaiseIfMissing = 0x020;
constexpr uint32_t fsOpt_RaiseIfExists = 0x040;      // fsErr_AlreadyExists
constexpr uint32_t fsOpt_RaiseUnlessFile = 0x080;    // fsErr_NotAFile
constexpr uint32_t fsOpt_RaiseUnlessFolder = 0x100;  // fsErr_NotAFolder
constexpr uint32_t fsOpt_ResolveAliases = 0x200;     // an alias at the end becomes its target
