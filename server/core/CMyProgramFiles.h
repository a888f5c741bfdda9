// The program files in the server folder (the server's executable, the
// operator's tool, "cvserver.dat" and the windows module) made read-only to the running server,
// as part of its self-confinement (CMyConfinement.h).
//
// The state beside them (Users, Files, News, Prefs, Banned, the logs, the
// lock) must stay writable, and Prefs and Banned are replaced by renaming a
// new file over the old one in that same folder, so a rule for the folder
// cannot leave the program files out (Landlock grants whole hierarchies).
// Instead the server takes a mount namespace of its own (inside a user
// namespace of its own when it is no administrator) and mounts each program
// file read-only over itself there: writing one fails (EROFS), and so does
// replacing, renaming or removing it (EBUSY), while the rest of the folder is
// untouched. Nobody else sees these mounts.
#pragma once

#include <string>
#include <vector>

namespace CMyProgramFiles {

// The program files of the server folder that exist, by real path: the
// executable when it lies in the folder, "corvane-admin", "cvserver.dat" and
// "corvane-windows.so".
std::vector<std::string> In(const std::string& serverFolder);

// Makes the files read-only to this process and to what it starts from then
// on. Must be called while the process runs one thread only, and before
// Landlock confines it (a confined process can no longer mount). Never
// raises: returns an empty text when it is done (or there is nothing to
// do), else why it could not be done (the files then stay writable).
std::string MakeReadOnly(const std::vector<std::string>& files);

}  // namespace CMyProgramFiles
