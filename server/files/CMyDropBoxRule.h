// What a drop box closes to a client without access_ViewDropBoxes, judged by
// where an item really lies: its real path, every link (alias or operator's)
// resolved, so that no alias, renamed alias or link leads into a drop box.
//
// A drop box is a folder whose name, in lower case, holds "drop box"
// (IsDropBoxName). Only the folders below the client's files root count when
// the real path lies under it; for a place outside the root (an operator's
// alias leads there) every folder of its real path counts.
//
// Closed without the privilege:
//   - a file downloaded, an item aliased or moved, when a drop box lies on
//     the way to it (IsInDropBox);
//   - a folder downloaded that is a drop box or lies in one (IsOrIsInDropBox);
//   - an entry of a folder download's tree that is a drop box by its name,
//     or a link that leads to a drop box or into one (HidesTreeEntry).
// Listings and Get File Info keep their own rules (CMyFileList.h,
// CMyFileInfo.h); uploads into a drop box stay allowed.
//
// A rule holds only texts and looks at the disk with calls that keep no
// state, so a copy may be used by another thread (the folder walk).
#pragma once

#include <string>
#include <string_view>

class CFileRef;
struct SClient;

class CMyDropBoxRule {
public:
    // The rule for the client under its files root.
    CMyDropBoxRule(const SClient& client, const CFileRef& filesRoot);
    // The rule for a files root (a real path made from it), closed or open.
    CMyDropBoxRule(bool viewDropBoxes, const std::string& filesRootPath);

    // True when the client may see into drop boxes: nothing is closed.
    bool ViewsDropBoxes() const { return viewDropBoxes_; }

    // A folder on the way to the item (the item itself not counted) is a
    // drop box: in the folder that holds it, or on the way to what it
    // resolves to when it is a link.
    bool IsInDropBox(const CFileRef& item) const;
    // The folder is a drop box, or lies in one (its real path).
    bool IsOrIsInDropBox(const CFileRef& folder) const;
    // The entry `name` of the tree folder at `folderPath` (a host path) is
    // left out of a folder download: its name marks a drop box, or it is a
    // link (`isLink`: the name itself is a symbolic link, as the folder walk
    // saw it) whose real path is a drop box or lies in one.
    bool HidesTreeEntry(std::string_view folderPath, std::string_view name, bool isLink) const;

private:
    // Whether a drop box is among the components of `realPath` that count,
    // the last one included or not.
    bool HasDropBox(const std::string& realPath, bool lastCounts) const;

    bool viewDropBoxes_;
    std::string realRoot_;  // the files root's real path
};
