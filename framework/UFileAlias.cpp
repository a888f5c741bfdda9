#include "framework/UFileAlias.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "framework/SError.h"
#include "framework/UFileRef.h"

namespace UFileSys {

using UFileHost::EKind;

namespace {

// The link text of `linkPath`, or false when it is no link.
bool ReadLinkText(const std::string& linkPath, std::string& text) {
    char buffer[UFileHost::kMaxPath];
    ssize_t n = readlink(linkPath.c_str(), buffer, sizeof buffer);
    if (n <= 0 || size_t(n) >= sizeof buffer) return false;
    text.assign(buffer, size_t(n));
    return true;
}

bool RealPath(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return false;
    out = buffer;
    return true;
}

// The full path a link text names, seen from the folder of the link: the
// folders above the last component are resolved, the last one is kept so
// that an alias named as a target stays an alias.
bool TargetPath(const std::string& linkPath, const std::string& text, std::string& out) {
    std::string joined =
        text[0] == '/' ? text : UFileHost::Join(UFileHost::ParentOf(linkPath), text);
    std::string_view leaf = UFileHost::LeafOf(joined);
    if (leaf.empty() || leaf == "." || leaf == "..") return RealPath(joined, out);
    std::string parent;
    if (!RealPath(std::string(UFileHost::ParentOf(joined)), parent)) return false;
    out = UFileHost::Join(parent, leaf);
    return true;
}

}  // namespace

bool ResolveAliasPath(const std::string& aliasPath, SAliasTarget& target) {
    std::string current = aliasPath;
    for (int links = 0; links < kMaxAliasLinks; ++links) {
        std::string text, next;
        if (!ReadLinkText(current, text) || !TargetPath(current, text, next)) return false;
        UFileHost::SItem item = UFileHost::Look(next);
        if (item.kind == EKind::None) return false;
        if (item.kind != EKind::Alias) {
            target.path = std::move(next);
            target.item = item;
            return true;
        }
        current = std::move(next);
    }
    return false;
}

namespace {

// Replaces the link at `aliasPath` with one to `targetPath`: the new link is
// made under a fresh name in the same folder and renamed over, so that the
// name never stands empty.
void ReplaceLink(const std::string& aliasPath, const std::string& targetPath) {
    std::string parent(UFileHost::ParentOf(aliasPath));
    std::string leaf(UFileHost::LeafOf(aliasPath));
    for (unsigned attempt = 0;; ++attempt) {
        std::string temp = UFileHost::Join(
            parent, "." + leaf + ".new" + std::to_string(getpid()) + "-" + std::to_string(attempt));
        if (symlink(targetPath.c_str(), temp.c_str()) != 0) {
            if (errno == EEXIST && attempt < 100) continue;
            UFileHost::Raise(errno, "UFileSys::MakeAlias", __LINE__);
        }
        if (rename(temp.c_str(), aliasPath.c_str()) != 0) {
            int error = errno;
            unlink(temp.c_str());
            UFileHost::Raise(error, "UFileSys::MakeAlias", __LINE__);
        }
        return;
    }
}

// Writes a link at `aliasPath`; only a link already there may be replaced.
// (The server's one thread makes the look and the rename one step; only the
// operator could change the folder in between.)
void WriteLink(const std::string& aliasPath, const std::string& targetPath, bool replaceAlias) {
    if (replaceAlias && IsLinkAt(aliasPath)) return ReplaceLink(aliasPath, targetPath);
    // symlink never replaces anything: whatever is there raises fsErr_AlreadyExists.
    if (symlink(targetPath.c_str(), aliasPath.c_str()) != 0)
        UFileHost::Raise(errno, "UFileSys::MakeAlias", __LINE__);
}

}  // namespace

bool IsLinkAt(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void MakeAlias(CFileRef* alias, const CFileRef* target, bool replaceAlias) {
    if (alias == nullptr || target == nullptr) RaiseError(errClass_General, errGen_BadParam);
    std::string aliasPath = alias->Path();
    if (!UFileHost::EndsWithLnk(UFileHost::LeafOf(aliasPath))) aliasPath += ".lnk";
    if (aliasPath.size() >= UFileHost::kMaxPath) RaiseError(errClass_FileSys, fsErr_BadName);

    std::string targetPath = target->Path();
    if (targetPath.empty()) RaiseError(errClass_General, errGen_BadParam);
    if (targetPath[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            UFileHost::Raise(errno, "UFileSys::MakeAlias", __LINE__);
        targetPath = UFileHost::Join(cwd, targetPath);
    }
    WriteLink(aliasPath, targetPath, replaceAlias);
    alias->SetPath(std::move(aliasPath));
}

}  // namespace UFileSys
