/*
 * Wraps each operation on a category file in an open and a close, and leaves the work to the
 * overload of the same name that takes a CNZStore. COpenCategory ties the open file, its storage
 * and its store to one scope, read-only for the getters and read-write for posting and deleting.
 * Create stands apart: there is no header to read yet, so it writes a complete image itself.
 */
#include "server/news/UNZFile.h"

#include <uuid/uuid.h>

#include "framework/SError.h"
#include "framework/UFileSys.h"
#include "server/news/CNZStore.h"
#include "server/news/UNZWriter.h"

namespace UNZFile {

namespace {

// The file open for one operation; closed however the operation ends, also
// when its header is refused.
class COpenCategory {
public:
    COpenCategory(CFileRef* file, uint8_t mode) : open_(file, mode) {}
    CNZStore& Store() { return store_; }

private:
    // A member of its own, so that its destructor runs even when a later member's constructor
    // raises. Copying is deleted because a second copy would close the file again.
    struct SOpen {
        SOpen(CFileRef* f, uint8_t mode) : file(f) {
            if (file == nullptr) RaiseError(errClass_General, errGen_BadParam);
            UFileSys::Open(file, mode);
        }
        ~SOpen() { UFileSys::Close(file); }
        SOpen(const SOpen&) = delete;
        SOpen& operator=(const SOpen&) = delete;
        CFileRef* file;
    };
    // Members are constructed in this order, and each needs the one before it: store_ reads the
    // header through storage_, which needs the open file. Destruction runs in reverse, so the file
    // closes last.
    SOpen open_;
    CNZFileStorage storage_{open_.file};
    CNZStore store_{storage_};
};

}  // namespace

// uuid_t is a plain array, which a function cannot return, hence the copy.
std::array<uint8_t, 16> NewUniqueID() {
    uuid_t id;
    uuid_generate(id);
    std::array<uint8_t, 16> bytes;
    std::copy(id, id + 16, bytes.begin());
    return bytes;
}

void Create(CFileRef* file, std::string_view name, std::string_view description) {
    if (file == nullptr) RaiseError(errClass_General, errGen_BadParam);
    // The id and the image are made before the file exists, so a failure in either leaves nothing
    // behind on disk.
    const std::array<uint8_t, 16> id = NewUniqueID();
    const std::vector<uint8_t> image = NewFileImage(name, description, id);
    // Outside the try block on purpose: if something already exists at this place, the handler's
    // DeleteFile must not reach it.
    UFileSys::CreateFile(file, UNZFormat::kFileType, UNZFormat::kFileCreator);
    try {
        UFileSys::Open(file, fsMode_ReadWriteShared);
        UFileSys::Write(file, 0, image.data(), uint32_t(image.size()));
        UFileSys::Close(file);
    } catch (const SError&) {
        UFileSys::Close(file);
        UFileSys::DeleteFile(file);
        throw;
    }
}

SNZInfo GetInfo(CFileRef* file) {
    COpenCategory open(file, fsMode_ReadShared);
    return GetInfo(open.Store());
}

SNZArticleData GetArticleData(CFileRef* file, uint32_t id, std::string_view flavour,
                              bool wantInfo) {
    COpenCategory open(file, fsMode_ReadShared);
    return GetArticleData(open.Store(), id, flavour, wantInfo);
}

// The returned vector owns its bytes, so it stays valid after open closes the file on return.
std::vector<uint8_t> GetArticleList(CFileRef* file) {
    COpenCategory open(file, fsMode_ReadShared);
    return GetArticleList(open.Store());
}

uint32_t AddArticle(CFileRef* file, uint32_t parentID, std::string_view title,
                    std::string_view poster, uint32_t flags, std::optional<SDateStamp> date) {
    COpenCategory open(file, fsMode_ReadWriteShared);
    return AddArticle(open.Store(), parentID, title, poster, flags, date);
}

void AddArticleData(CFileRef* file, uint32_t id, std::string_view flavour,
                    std::span<const uint8_t> data) {
    COpenCategory open(file, fsMode_ReadWriteShared);
    AddArticleData(open.Store(), id, flavour, data);
}

void DeleteArticle(CFileRef* file, uint32_t id, bool withReplies) {
    COpenCategory open(file, fsMode_ReadWriteShared);
    DeleteArticle(open.Store(), id, withReplies);
}

}  // namespace UNZFile
