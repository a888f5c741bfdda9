// What the options dialog shows and how what the operator typed becomes the
// settings: the fill and save rules, apart from any window.
//
// Save rules:
//   numbers   read as the options window reads them (CMyPrefsValues.h: C
//             manner, low 16 bits; a download limit of 0 or below becomes 1;
//             the port is kept as it is, 0 included)
//   texts     cut to their settings' maxima; bannerURL and every tracker
//             address reduced to one word (CMyPrefs::OneWord)
//   flags     the eight option bits from the check boxes and "Local";
//             bits 8 to 31 cleared
//   trackers  registration is turned off when no tracker address is left or
//             the server has no name
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/CMyPrefs.h"

// The dialog's controls as plain values (Mac Roman texts).
struct SMyOptionsForm {
    struct STrackerRow {
        std::string address;
        std::string login;
        std::string password;
    };

    std::string maxDownloads;
    std::string maxDownloadsPerClient;
    std::string serverPort;
    uint32_t checkedOptions = 0;  // the opt* bits of the check boxes
    bool localBanner = false;
    std::string serverName;
    std::string serverDescription;
    std::string bannerImageFile;
    std::string bannerLink;
    std::string bannerURL;
    std::array<STrackerRow, SMySettings::kTrackerCount> trackers;
};

namespace CMyOptionsRules {

// The option bits that have a check box (all but optLocalBanner).
constexpr uint32_t kCheckBoxOptions = optRegisterWithTrackers | optLogDownloads | optLogUploads |
                                      optLogConnects | optPlaySounds | optConfirmQuit |
                                      optLogAccountChanges;

// The form filled from the settings: numbers as decimal text.
SMyOptionsForm FormFrom(const SMySettings& settings);
// The settings as the form says, by the save rules; the tracker address
// records are rebuilt. Settings the dialog has no control for are kept.
void SaveForm(const SMyOptionsForm& form, SMySettings& settings);
// True when the banner must be loaded again after a save: optLocalBanner
// changed, or it is set and the image or link changed, or it is clear and
// the URL changed.
bool BannerChanged(const SMySettings& before, const SMySettings& after);

}  // namespace CMyOptionsRules
