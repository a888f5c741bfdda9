#include "server/files/CMyFolderTree.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "server/files/CMyDropBoxRule.h"

namespace {

class CBuilder {
public:
    CBuilder(std::vector<CMyFolderTree::SItem>& items, uint64_t& totalSize,
             const CMyDropBoxRule& dropBoxes, uint32_t maxItems)
        : items_(items), totalSize_(totalSize), dropBoxes_(dropBoxes), maxItems_(maxItems) {}

    void AddFolder(const CFileRef& folder, uint32_t depth) {
        placed_.insert(folder.Path());
        TFileListing listing = UFileSys::GetFolderListing(&folder);
        uint32_t offset = 0;
        SListingItem entry;
        while (UFileSys::GetListingItem(listing, offset, &entry)) AddEntry(folder, entry, depth);
    }

private:
    void AddEntry(const CFileRef& folder, const SListingItem& entry, uint32_t depth) {
        std::string_view name = entry.name.View();
        if (dropBoxes_.HidesTreeEntry(folder.Path(), name)) return;
        // An alias becomes its target; an unattached one raises.
        TFileRefPtr ref = UFileSys::NewFromText(folder, {}, name, fsOpt_ResolveAliases);
        if (placed_.contains(ref->Path())) return;
        bool isFolder = entry.type == typeCode_Folder;
        if (isFolder && depth + 1 > CMyFolderTree::kMaxDepth) return;
        if (items_.size() >= maxItems_) RaiseError(errClass_General, errGen_TooLarge);
        placed_.insert(ref->Path());
        names_.emplace_back(name);
        CMyFolderTree::SItem& item = items_.emplace_back();
        item.isFolder = isFolder;
        item.hostPath = ref->Path();
        item.header = Header(isFolder);
        if (isFolder) {
            AddFolder(*ref, depth + 1);
        } else {
            totalSize_ += UFileSys::GetSize(ref.get());
        }
        names_.pop_back();
    }

    // The header of the item whose names are names_.
    std::vector<uint8_t> Header(bool isFolder) const {
        size_t size = 6;
        for (const std::string& n : names_) size += 3 + n.size();
        if (size > CMyFolderTree::kMaxHeaderSize) return {};
        std::vector<uint8_t> header(size);
        UBytes::PutU16(header.data(), uint16_t(size - 2));
        UBytes::PutU16(header.data() + 2, isFolder ? 1 : 0);
        UBytes::PutU16(header.data() + 4, uint16_t(names_.size()));
        uint8_t* p = header.data() + 6;
        for (const std::string& n : names_) {
            p[0] = p[1] = 0;
            p[2] = uint8_t(n.size());
            std::copy(n.begin(), n.end(), p + 3);
            p += 3 + n.size();
        }
        return header;
    }

    std::vector<CMyFolderTree::SItem>& items_;
    uint64_t& totalSize_;
    const CMyDropBoxRule dropBoxes_;
    const uint32_t maxItems_;
    std::unordered_set<std::string> placed_;  // host paths already in the tree
    std::vector<std::string> names_;          // from the downloaded folder to the item
};

}  // namespace

std::unique_ptr<CMyFolderTree> CMyFolderTree::Build(const CFileRef& folder,
                                                    const CMyDropBoxRule& dropBoxes,
                                                    uint32_t maxItems) {
    std::unique_ptr<CMyFolderTree> tree(new CMyFolderTree);
    CBuilder builder(tree->items_, tree->totalSize_, dropBoxes, maxItems);
    builder.AddFolder(folder, 0);
    return tree;
}

const CMyFolderTree::SItem* CMyFolderTree::Next() {
    while (next_ < items_.size()) {
        const SItem& item = items_[next_++];
        if (!item.header.empty()) return &item;
    }
    return nullptr;
}
