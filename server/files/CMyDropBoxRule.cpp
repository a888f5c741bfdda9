/*
 * Decides whether a place on disk counts as a drop box or lies in one, by resolving paths and
 * testing folder names. Each question first lets a privileged client through, then turns a path
 * into a real one and hands it to HasDropBox, which walks its components. The files root is
 * resolved once, at construction, so both sides of the comparison are real paths.
 */
#include "server/files/CMyDropBoxRule.h"

#include <climits>
#include <cstdlib>

#include "framework/UFileHost.h"
#include "server/core/SClient.h"
#include "server/files/CMyFileRequest.h"

namespace {

// The path with every link resolved; false when it leads nowhere.
bool RealPath(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return false;
    out = buffer;
    return true;
}

// Where the item itself lies: the real folder that holds it and its own name
// (a link there not followed).
bool RealPlace(const std::string& path, std::string& out) {
    std::string folder;
    if (!RealPath(std::string(UFileHost::ParentOf(path)), folder)) return false;
    out = UFileHost::Join(folder, UFileHost::LeafOf(path));
    return true;
}

bool IsBeneath(std::string_view path, std::string_view folder) {
    if (folder == "/") return path.starts_with('/');
    // The slash test keeps "/srv/files2" from counting as beneath "/srv/files".
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

CMyDropBoxRule::CMyDropBoxRule(const SClient& client, const CFileRef& filesRoot)
    : CMyDropBoxRule(HasAccess(client.access, access_ViewDropBoxes), filesRoot.Path()) {}

CMyDropBoxRule::CMyDropBoxRule(bool viewDropBoxes, const std::string& filesRootPath)
    : viewDropBoxes_(viewDropBoxes) {
    // For a privileged client the root stays empty, because the queries return before using it. A
    // root that cannot be resolved is kept as given.
    if (!viewDropBoxes_ && !RealPath(filesRootPath, realRoot_)) realRoot_ = filesRootPath;
}

bool CMyDropBoxRule::HasDropBox(const std::string& realPath, bool lastCounts) const {
    std::string_view rest = realPath;
    if (rest == realRoot_) return false;  // the root is where the client starts
    // With root "/srv/files", "/srv/files/a/Drop Box/x" becomes "/a/Drop Box/x", so a root whose
    // own path holds a drop box name closes nothing by itself.
    if (IsBeneath(rest, realRoot_)) rest.remove_prefix(realRoot_ == "/" ? 0 : realRoot_.size());
    if (!lastCounts) rest = UFileHost::ParentOf(rest);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        if (IsDropBoxName(name)) return true;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return false;
}

bool CMyDropBoxRule::IsInDropBox(const CFileRef& item) const {
    if (viewDropBoxes_) return false;
    std::string place, real;
    if (RealPlace(item.Path(), place) && HasDropBox(place, false)) return true;
    // For an item that is no link both paths agree, and the second walk is skipped.
    return RealPath(item.Path(), real) && real != place && HasDropBox(real, false);
}

bool CMyDropBoxRule::IsOrIsInDropBox(const CFileRef& folder) const {
    if (viewDropBoxes_) return false;
    std::string real;
    // A folder that does not resolve is judged by its real parent plus its own name, and failing
    // that by the path as given.
    if (!RealPath(folder.Path(), real) && !RealPlace(folder.Path(), real)) real = folder.Path();
    return HasDropBox(real, true);
}

bool CMyDropBoxRule::HidesTreeEntry(std::string_view folderPath, std::string_view name,
                                    bool isLink) const {
    if (viewDropBoxes_) return false;
    if (IsDropBoxName(name)) return true;
    if (!isLink) return false;
    std::string real;
    return RealPath(UFileHost::Join(folderPath, name), real) && HasDropBox(real, true);
}
