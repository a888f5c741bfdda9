// Deletion into the trash: the freedesktop.org trash of the account that
// runs the server.
//
// An item on the disk of the home trash ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash) goes there; an item on another disk goes to the
// ".Trash-UID" folder at the top of its own disk, created when missing. The
// item is moved into the trash's "files" folder under a name free there, and
// an "info" record (its original path and the deletion date) is written
// beside, so that the operator can restore it.
#pragma once

#include <string>
#include <vector>

class CFileRef;

namespace UFileSys {

// Moves a file, or a folder with everything in it, into the trash; an alias
// goes itself, never its target. Nothing happens for a missing item. Where no
// trash can take the item, fsErr_NotSupported is raised; a failed move raises
// the mapped host error; either way the item stays where it was.
void MoveToTrash(const CFileRef* ref);

// The trash folders that MoveToTrash would move items of `folder` (a real
// path) into, made when missing: the home trash when it is on the folder's
// disk, else the disk's ".Trash-UID" folder. Empty when neither can be had.
// A process that confines its own file access grants these.
std::vector<std::string> TrashFoldersFor(const std::string& folder);

}  // namespace UFileSys
