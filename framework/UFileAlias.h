// Aliases: symbolic links whose names end in ".lnk" (any case), holding the
// absolute path of their target. An alias whose link leads nowhere, or a
// ".lnk" file that is no link, is an unattached alias.
#pragma once

#include <string>

#include "framework/UFileHost.h"

class CFileRef;

namespace UFileSys {

// An alias whose target is itself an alias is followed in turn, at most this
// many links in all; a longer chain (or a cycle) leaves the alias unattached.
constexpr int kMaxAliasLinks = 8;

struct SAliasTarget {
    std::string path;       // the target's full path, free of "." and ".." and of links above it
    UFileHost::SItem item;  // kind File or Folder, size and times of the target
};

// Resolves the alias at `aliasPath`. True with the target filled in; false
// for an unattached alias. Never raises.
bool ResolveAliasPath(const std::string& aliasPath, SAliasTarget& target);

// Creates an alias to the target where `alias` names (".lnk" appended to its
// path, and kept by the reference, when its name lacks it). Nothing already
// there is replaced (fsErr_AlreadyExists), except, when `replaceAlias` is
// set, an alias that is a symbolic link: it is replaced at once. A regular
// file, a folder or anything else of that name is never replaced. Host
// failures raise the mapped error and leave the reference's path unchanged;
// a null reference raises class 1 code 2.
void MakeAlias(CFileRef* alias, const CFileRef* target, bool replaceAlias = false);

// True when the item at `path` is a symbolic link (not followed).
bool IsLinkAt(const std::string& path);

}  // namespace UFileSys
