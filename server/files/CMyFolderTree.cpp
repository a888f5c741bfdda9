#include "server/files/CMyFolderTree.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "server/files/CMyDropBoxRule.h"

namespace {

// The item being given out: its header and its host path, at their largest.
constexpr size_t kGivenOutBytes = CMyFolderTree::kMaxHeaderSize + 4096;

}  // namespace

class CMyFolderTree::CBuilder {
public:
    CBuilder(CMyFolderTree& tree, const CMyDropBoxRule& dropBoxes, SLimits limits)
        : tree_(tree), dropBoxes_(dropBoxes), limits_(limits) {}

    void AddFolder(uint32_t index, const CFileRef& folder, uint32_t depth) {
        placed_.emplace(Hash(folder.Path()), index);
        TFileListing listing = UFileSys::GetFolderListing(&folder);
        uint32_t offset = 0;
        SListingItem entry;
        while (UFileSys::GetListingItem(listing, offset, &entry))
            AddEntry(index, folder, entry, depth);
    }

private:
    // The item an entry of the folder stands for (an alias's target), or
    // null when the entry stays out of the tree. Every rule on what a
    // requester may be sent from a folder is applied here, item by item.
    TFileRefPtr Admitted(const CFileRef& folder, const SListingItem& entry) const {
        if (dropBoxes_.HidesTreeEntry(folder.Path(), entry.name.View())) return nullptr;
        // An alias becomes its target; an unattached one raises.
        return UFileSys::NewFromText(folder, {}, entry.name.View(), fsOpt_ResolveAliases);
    }

    void AddEntry(uint32_t folderIndex, const CFileRef& folder, const SListingItem& entry,
                  uint32_t depth) {
        TFileRefPtr item = Admitted(folder, entry);
        if (!item || IsPlaced(item->Path())) return;
        bool isFolder = entry.type == typeCode_Folder;
        if (isFolder && depth + 1 > kMaxDepth) return;
        // A file of 4 GiB or more does not fit a transfer's 32-bit sizes (the
        // listing reads it as the largest size that fits).
        if (!isFolder && entry.size == UINT32_MAX && UFileSys::GetSize64(item.get()) > UINT32_MAX)
            return;
        uint32_t index = Place(folderIndex, folder, entry.name.View(), *item, isFolder);
        if (isFolder) {
            AddFolder(index, *item, depth + 1);
        } else {
            placed_.emplace(Hash(item->Path()), index);
            tree_.totalSize_ += entry.size;
        }
    }

    // Appends the item's record and name; raises once the tree passes a limit.
    uint32_t Place(uint32_t folderIndex, const CFileRef& folder, std::string_view name,
                   const CFileRef& item, bool isFolder) {
        if (tree_.nodes_.size() >= limits_.items) RaiseError(errClass_General, errGen_TooLarge);
        SNode node;
        node.name = uint32_t(tree_.names_.size());
        node.parent = folderIndex;
        node.length = uint8_t(name.size());
        node.flags = isFolder ? kFolder : 0;
        tree_.names_.append(name);
        const std::string& path = item.Path();
        bool derived = path.size() == folder.Path().size() + 1 + name.size() &&
                       path.starts_with(folder.Path()) && path[folder.Path().size()] == '/' &&
                       path.ends_with(name);
        if (!derived) {
            node.flags |= kAliased;
            node.targetLength = uint16_t(path.size());
            tree_.names_.append(path);
        }
        tree_.nodes_.push_back(node);
        if (tree_.MemoryBytes() > limits_.bytes) RaiseError(errClass_General, errGen_TooLarge);
        return uint32_t(tree_.nodes_.size() - 1);
    }

    static uint64_t Hash(std::string_view path) { return std::hash<std::string_view>()(path); }

    // Same bytes as the downloaded folder or an item placed before.
    bool IsPlaced(const std::string& path) const {
        auto [first, last] = placed_.equal_range(Hash(path));
        for (auto it = first; it != last; ++it) {
            if (it->second == kNoParent ? path == tree_.root_
                                        : path == tree_.HostPathOf(it->second))
                return true;
        }
        return false;
    }

    CMyFolderTree& tree_;
    const CMyDropBoxRule& dropBoxes_;
    const SLimits limits_;
    // Host paths in the tree by their hash (kNoParent: the downloaded
    // folder): a hash names its candidates, their paths are compared whole.
    std::unordered_multimap<uint64_t, uint32_t> placed_;
};

std::unique_ptr<CMyFolderTree> CMyFolderTree::Build(const std::string& folderPath,
                                                    const CMyDropBoxRule& dropBoxes,
                                                    SLimits limits) {
    std::unique_ptr<CMyFolderTree> tree(new CMyFolderTree);
    tree->root_ = folderPath;
    CFileRef folder(folderPath);
    {
        CBuilder builder(*tree, dropBoxes, limits);
        builder.AddFolder(kNoParent, folder, 0);
    }
    tree->names_.shrink_to_fit();
    tree->nodes_.shrink_to_fit();
    return tree;
}

uint32_t CMyFolderTree::TotalSize() const {
    return uint32_t(std::min<uint64_t>(totalSize_, UINT32_MAX));
}

// The arena and the records are shrunk to their sizes once built.
size_t CMyFolderTree::MemoryBytes() const {
    return sizeof(CMyFolderTree) + root_.size() + names_.size() + nodes_.size() * sizeof(SNode) +
           kGivenOutBytes;
}

std::string_view CMyFolderTree::NameOf(const SNode& node) const {
    return std::string_view(names_).substr(node.name, node.length);
}

std::string CMyFolderTree::HostPathOf(uint32_t index) const {
    // Up to the first item whose path is its own (or the downloaded folder),
    // then the names below it.
    std::vector<uint32_t> chain;
    uint32_t at = index;
    while (at != kNoParent && !(nodes_[at].flags & kAliased)) {
        chain.push_back(at);
        at = nodes_[at].parent;
    }
    std::string path = at == kNoParent ? root_
                                       : names_.substr(nodes_[at].name + nodes_[at].length,
                                                       nodes_[at].targetLength);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path.append("/").append(NameOf(nodes_[*it]));
    return path;
}

bool CMyFolderTree::MakeHeader(uint32_t index, std::vector<uint8_t>& header) const {
    std::vector<uint32_t> chain;  // the item, then the folders above it
    size_t size = 6;
    for (uint32_t at = index; at != kNoParent; at = nodes_[at].parent) {
        chain.push_back(at);
        size += 3 + nodes_[at].length;
        if (size > kMaxHeaderSize) return false;
    }
    header.resize(size);
    UBytes::PutU16(header.data(), uint16_t(size - 2));
    UBytes::PutU16(header.data() + 2, (nodes_[index].flags & kFolder) ? 1 : 0);
    UBytes::PutU16(header.data() + 4, uint16_t(chain.size()));
    uint8_t* p = header.data() + 6;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::string_view name = NameOf(nodes_[*it]);
        p[0] = p[1] = 0;
        p[2] = uint8_t(name.size());
        std::copy(name.begin(), name.end(), p + 3);
        p += 3 + name.size();
    }
    return true;
}

const CMyFolderTree::SItem* CMyFolderTree::Next() {
    while (next_ < nodes_.size()) {
        uint32_t index = next_++;
        if (!MakeHeader(index, current_.header)) continue;
        current_.isFolder = (nodes_[index].flags & kFolder) != 0;
        current_.hostPath = HostPathOf(index);
        return &current_;
    }
    return nullptr;
}
