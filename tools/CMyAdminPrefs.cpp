// corvane-admin prefs: the settings in "Prefs", read and written by the
// server's own preferences code, with the checks of the options window
// (CMyPrefsValues.h). A running server saves its settings itself, so a
// change goes to it over the control socket: it checks the value the same
// way, applies it, and saves "Prefs" as its options window's Save does.
#include <cstdio>

#include "store/CMyFolderLock.h"
#include "store/CMyPrefs.h"
#include "store/CMyPrefsValues.h"
#include "tools/CMyAdminControl.h"
#include "tools/CMyAdminTool.h"

namespace CMyAdminTool {

void PrefsShow(const std::string& dir) {
    CheckServerFolder(dir);
    for (const auto& [name, value] : CMyPrefsValues::Show(CMyPrefs::Load(dir).settings))
        printf("%s %s\n", name.c_str(), value.c_str());
}

void PrefsSet(const std::string& dir, const std::string& name, const std::string& value) {
    CheckServerFolder(dir);
    // The running server checks it the same way; a wrong value is the
    // command line's mistake either way.
    SMySettings probe = CMyPrefs::Defaults();
    if (std::optional<std::string> problem = CMyPrefsValues::Set(probe, name, value))
        Usage(*problem);
    if (CMyAdminControl::IsRunning(dir)) {
        nlohmann::json answer = CMyAdminControl::Request(
            dir, {{"command", "prefs set"}, {"name", name}, {"value", value}});
        if (answer.contains("note")) printf("%s\n", answer.value("note", "").c_str());
        return SayChanged(dir);
    }
    CheckServerFolder(dir, EUse::change);
    CMyFolderLock lock;
    TakeFolderLock(lock, dir);
    SMySettings settings = CMyPrefs::Load(dir).settings;
    if (std::optional<std::string> problem = CMyPrefsValues::Set(settings, name, value))
        Usage(*problem);
    try {
        CMyPrefs::Save(dir, settings);
    } catch (const SError& error) {
        Fail("cannot write " + dir + "/" + CMyPrefs::kFileName + ": " + ErrorText(error));
    }
    SayChanged(dir);
}

}  // namespace CMyAdminTool
