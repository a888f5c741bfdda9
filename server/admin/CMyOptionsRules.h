// What the options dialog shows and how what the operator typed becomes the
// settings: the fill and save rules, apart from any window, so the operator's
// other tools can share them.
//
// Save rules:
//   numbers   the first 63 characters read as a C integer (blanks, a sign,
//             "0x" hexadecimal, "0" octal, stop at the first character that
//             does not fit; no digits read as 0), low 16 bits kept; for the
//             two download limits 0 or a value negative as a signed 16-bit
//             number becomes 1; the port is kept as it is (0 included)
//   texts     cut to their settings' maxima; bannerURL and every tracker
//             address reduced to one word (CMyPrefs::OneWord)
//   flags     the eight option bits from the check boxes and "Local";
//             bits 8 to 31 cleared
//   trackers  registration is turned off when no tracker address is left or
//             the server has no name
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/admin/CMyPrefs.h"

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

// A C integer from the start of the text, as described above, wrapped to
// 64 bits; the caller keeps the bits it needs.
int64_t ParseCNumber(std::string_view text);
// The low 16 bits of ParseCNumber.
uint16_t ParseNumber16(std::string_view text);
// A download limit: 0, or negative as a signed 16-bit number, becomes 1.
uint16_t DownloadLimit(std::string_view text);

// Four decimal numbers 0 to 255 of one to three digits (leading zeros
// skipped) separated by dots, nothing else; network order as SBanEntry keeps
// addresses. None when the text does not parse.
std::optional<uint32_t> ParseDottedAddress(std::string_view text);
// "a.b.c.d" of a network-order address.
std::string DottedAddress(uint32_t address);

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
