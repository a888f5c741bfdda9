#include "server/files/CMyFolderTree.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UFileHost.h"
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
        // Read whole before going down, so that one folder stream is open at
        // a time however deep the tree.
        UFileSys::SFolderEntries read = UFileSys::ReadFolderEntries(folder.Path());
        for (const UFileSys::SFolderEntry& entry : read.entries)
            AddEntry(index, folder, read.NameOf(entry), entry, depth);
    }

private:
    // What an admitted entry stands for: the item (an alias's target),
    // whether it is a folder, and the bytes of a file.
    struct SAdmitted {
        TFileRefPtr item;
        bool isFolder = false;
        uint64_t size = 0;
    };

    // The item an entry of the folder stands for, or no item when the entry
    // stays out of the tree. Every rule on what a requester may be sent from
    // a folder is applied here, item by item. A plain file or folder is
    // taken as the walk's one look saw it; a link, an alias, or a name the
    // path rules change is resolved by the path rules themselves.
    SAdmitted Admitted(const CFileRef& folder, std::string_view name,
                       const UFileSys::SFolderEntry& entry) const {
        SAdmitted admitted;
        if (dropBoxes_.HidesTreeEntry(folder.Path(), name, entry.link)) return admitted;
        const bool plain = !entry.link && entry.kind != UFileHost::EKind::Alias &&
                           name.front() != '.' &&
                           folder.Path().size() + 2 + name.size() <= UFileHost::kMaxPath;
        if (plain) {
            admitted.item = std::make_unique<CFileRef>(UFileHost::Join(folder.Path(), name));
            admitted.isFolder = entry.kind == UFileHost::EKind::Folder;
            admitted.size = entry.size;
            return admitted;
        }
        // An alias becomes its target; an unattached one raises.
        admitted.item = UFileSys::NewFromText(folder, {}, name, fsOpt_ResolveAliases);
        if (entry.kind != UFileHost::EKind::Alias) {
            admitted.isFolder = entry.kind == UFileHost::EKind::Folder;
            admitted.size = entry.size;
            return admitted;
        }
        UFileSys::SAliasTarget target;
        if (UFileSys::ResolveAliasPath(UFileHost::Join(folder.Path(), name), target)) {
            admitted.isFolder = target.item.kind == UFileHost::EKind::Folder;
            admitted.size = target.item.size;
        }
        return admitted;
    }

    void AddEntry(uint32_t folderIndex, const CFileRef& folder, std::string_view name,
                  const UFileSys::SFolderEntry& entry, uint32_t depth) {
        SAdmitted admitted = Admitted(folder, name, entry);
        const TFileRefPtr& item = admitted.item;
        if (!item || IsPlaced(item->Path())) return;
        bool isFolder = admitted.isFolder;
        if (isFolder && depth + 1 > kMaxDepth) return;
        // A file of 4 GiB or more does not fit a transfer's 32-bit sizes.
        if (!isFolder && admitted.size > UINT32_MAX) return;
        uint32_t index = Place(folderIndex, folder, name, *item, isFolder);
        if (isFolder) {
            AddFolder(index, *item, depth + 1);
        } else {
            placed_.emplace(Hash(item->Path()), index);
            tree_.totalSize_ += admitted.size;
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
