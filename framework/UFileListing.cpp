/*
 * Packs a folder's entries into one listing block and reads them back, and offers a cheaper entry
 * table and plain counts. GetFolderListing walks the folder stream, Describe turns a name into an
 * SListingItem, and AppendListingEntry packs it; GetListingItem steps through the result with an
 * offset the caller keeps. Writer and reader both rely on EntrySize and the same field offsets, so
 * a change to one must be made in the other. ReadFolderEntries records aliases as such, without
 * resolving them.
 */
#include "framework/UFileListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/SError.h"
#include "framework/UFileAlias.h"
#include "framework/UFileDates.h"
#include "framework/UFileHost.h"
#include "framework/UFileRef.h"
#include "framework/UFileTypes.h"

namespace UFileSys {

using UFileHost::EKind;

namespace {

// Five 4-byte fields, two 8-byte dates and the name's length byte: 20 + 16 + 1.
constexpr size_t kEntryFixed = 37;  // bytes of an entry before its name

size_t EntrySize(size_t nameLength) {
    // Rounds up to a multiple of 4: a name of 3 bytes gives 40 with no padding, one of 4 bytes
    // gives 41, padded to 44.
    return (kEntryFixed + nameLength + 3) & ~size_t(3);
}

template <typename T>
void PutHost(uint8_t* p, T value) {
    // The argument's type decides how many bytes are written, so a field's type must match its
    // width in the block. Copying avoids any demand on alignment.
    std::memcpy(p, &value, sizeof value);
}
template <typename T>
T GetHost(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void PutDate(uint8_t* p, const SDateStamp& date) {
    PutHost(p, date.year);
    PutHost(p + 2, date.msecs);
    PutHost(p + 4, date.seconds);
}
SDateStamp GetDate(const uint8_t* p) {
    SDateStamp date;
    date.year = GetHost<uint16_t>(p);
    date.msecs = GetHost<uint16_t>(p + 2);
    date.seconds = GetHost<uint32_t>(p + 4);
    return date;
}

bool IsDotOrDotDot(const char* name) {
    // The tests stop at the terminator, so short names are not read past their end. Names such as
    // ".x" and "..." are ordinary entries.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

uint32_t Saturate(uint64_t size) {
    return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

// Counts the entries of an open folder stream and closes it.
uint32_t CountAndClose(DIR* folder) {
    uint32_t count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (!IsDotOrDotDot(entry->d_name)) ++count;
    }
    closedir(folder);
    return count;
}

// The item count of the folder `name` inside the open folder `folderFd`; 0
// when it cannot be enumerated, so that one closed folder spoils no listing.
uint32_t CountOrZeroAt(int folderFd, const char* name) {
    // Opening relative to the folder's descriptor keeps the count on the folder being listed, even
    // if its path is renamed meanwhile.
    int fd = openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        // fdopendir takes over the descriptor only on success, when closedir closes it; after a
        // failure it must be closed here.
        close(fd);
        return 0;
    }
    return CountAndClose(folder);
}

uint32_t CountOrZero(const std::string& path) {
    // AT_FDCWD makes openat treat the path as a plain open would.
    return CountOrZeroAt(AT_FDCWD, path.c_str());
}

void SetDates(SListingItem& item, const UFileHost::SItem& host) {
    item.created = StampFromHostTime(host.created);
    item.modified = StampFromHostTime(host.modified);
}

// The entry of an alias: its target's, or "alis" when unattached.
void DescribeAlias(SListingItem& item, const UFileHost::SItem& own, const std::string& path) {
    SAliasTarget target;
    // The entry keeps the alias's own name in both cases. When unattached, creator and size stay
    // at the 0 that Describe's reset gave them.
    if (!ResolveAliasPath(path, target)) {
        item.type = typeCode_Alias;
        SetDates(item, own);
        return;
    }
    if (target.item.kind == EKind::Folder) {
        item.type = typeCode_Folder;
        item.size = CountOrZero(target.path);
    } else {
        // The codes come from the target's name, not the alias's: an alias "Notes" to "a.txt" gets
        // the codes for "a.txt".
        STypeCreator codes = TypeCreatorForName(UFileHost::LeafOf(target.path));
        item.type = codes.type;
        item.creator = codes.creator;
        item.size = Saturate(target.item.size);
    }
    SetDates(item, target.item);
}

// Describes the entry `name` of the open folder; false when it vanished.
bool Describe(int folderFd, const std::string& folderPath, const char* name, SListingItem& item) {
    UFileHost::SItem host = UFileHost::LookAt(folderFd, name, name);
    // GetFolderListing passes the same item for each entry; without the reset a folder would show
    // the creator of the file listed before it.
    item = SListingItem();
    item.name.Assign(name);
    switch (host.kind) {
        case EKind::None:
            // The name was removed between readdir and this look.
            return false;
        case EKind::Folder:
            item.type = typeCode_Folder;
            item.size = CountOrZeroAt(folderFd, name);
            SetDates(item, host);
            return true;
        case EKind::Alias:
            DescribeAlias(item, host, UFileHost::Join(folderPath, name));
            return true;
        case EKind::File: {
            STypeCreator codes = TypeCreatorForName(name);
            item.type = codes.type;
            item.creator = codes.creator;
            item.size = Saturate(host.size);
            SetDates(item, host);
            return true;
        }
    }
    return false;
}

DIR* OpenFolder(const std::string& path, const char* source) {
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) UFileHost::Raise(errno, source, __LINE__);
    return folder;
}

}  // namespace

void AppendListingEntry(TFileListing& listing, const SListingItem& item) {
    // For a first name of 5 bytes, the entry starts at 4 and takes 44 bytes, so the block becomes
    // 48 bytes long. The zero fill supplies the starting count and the padding.
    size_t at = listing.empty() ? 4 : listing.size();  // the first entry brings the count
    size_t nameLength = item.name.Length();
    listing.resize(at + EntrySize(nameLength), 0);
    // Taken after the resize, which may move the block and leave earlier pointers dangling.
    uint8_t* p = listing.data() + at;
    PutHost(p, item.type);
    PutHost(p + 4, item.creator);
    PutHost(p + 8, item.size);
    PutHost(p + 12, item.flags);
    PutHost(p + 16, uint32_t(0));
    PutDate(p + 20, item.created);
    PutDate(p + 28, item.modified);
    p[36] = uint8_t(nameLength);
    std::memcpy(p + kEntryFixed, item.name.Chars(), nameLength);
    PutHost(listing.data(), GetHost<uint32_t>(listing.data()) + 1);
}

bool GetListingItem(const TFileListing& listing, uint32_t& offset, SListingItem* item) {
    if (listing.size() < 4) return false;
    // Callers start with offset 0, which stands for the first entry just behind the count. The
    // count itself is not consulted; the block's size marks the end.
    if (offset == 0) offset = 4;
    // The fixed part must be present before its length byte at p[36] may be read. The sum is made
    // in size_t so that a large offset does not wrap in 32 bits.
    if (size_t(offset) + kEntryFixed > listing.size()) return false;
    const uint8_t* p = listing.data() + offset;
    size_t size = EntrySize(p[36]);
    // The second check covers the name and padding now that the length is known.
    if (size_t(offset) + size > listing.size()) return false;
    if (item != nullptr) {
        item->type = GetHost<uint32_t>(p);
        item->creator = GetHost<uint32_t>(p + 4);
        item->size = GetHost<uint32_t>(p + 8);
        item->flags = GetHost<uint32_t>(p + 12);
        item->created = GetDate(p + 20);
        item->modified = GetDate(p + 28);
        item->name.Assign(p + kEntryFixed, p[36]);
    }
    offset += uint32_t(size);
    return true;
}

TFileListing GetFolderListing(const CFileRef* folderRef) {
    if (folderRef == nullptr) RaiseError(errClass_General, errGen_BadParam);
    const std::string& path = folderRef->Path();
    DIR* folder = OpenFolder(path, "UFileSys::GetFolderListing");
    TFileListing listing;
    // Describing or appending an entry may throw, and the raw stream has no owner that would close
    // it.
    try {
        SListingItem item;
        while (const dirent* entry = readdir(folder)) {
            if (IsDotOrDotDot(entry->d_name)) continue;
            if (Describe(dirfd(folder), path, entry->d_name, item))
                AppendListingEntry(listing, item);
        }
    } catch (...) {
        closedir(folder);
        throw;
    }
    closedir(folder);
    return listing;
}

SFolderEntries ReadFolderEntries(const std::string& folderPath) {
    DIR* folder = OpenFolder(folderPath, "UFileSys::ReadFolderEntries");
    SFolderEntries read;
    try {
        while (const dirent* entry = readdir(folder)) {
            if (IsDotOrDotDot(entry->d_name)) continue;
            UFileHost::SItem host = UFileHost::LookAt(dirfd(folder), entry->d_name, entry->d_name);
            if (host.kind == EKind::None) continue;
            std::string_view name(entry->d_name);  // at most 255 bytes on this host
            SFolderEntry& added = read.entries.emplace_back();
            added.size = host.size;
            // The name's place is the arena's length before the append: "ab" then "cde" get
            // offsets 0 and 2. Offsets stay valid when the arena grows and moves, which pointers
            // would not.
            added.name = uint32_t(read.names.size());
            added.length = uint8_t(std::min<size_t>(name.size(), 255));
            added.kind = host.kind;
            added.link = host.link;
            read.names.append(name.substr(0, added.length));
        }
    } catch (...) {
        closedir(folder);
        throw;
    }
    closedir(folder);
    return read;
}

uint32_t CountFolderItems(const std::string& folderPath, std::string_view name) {
    // An empty name counts the folder itself. Unlike CountOrZero, a folder that cannot be opened
    // raises here.
    std::string path = name.empty() ? folderPath : UFileHost::Join(folderPath, name);
    return CountAndClose(OpenFolder(path, "UFileSys::CountFolderItems"));
}

uint32_t CountFolderItems(const CFileRef* folder) {
    if (folder == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return CountFolderItems(folder->Path());
}

}  // namespace UFileSys
