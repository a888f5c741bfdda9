// The server's settings and the preferences file "Prefs" that keeps them.
//
// The application object holds one SMySettings for the whole run; every part
// of the server reads its settings from there by these names. Load fills it
// once at start-up (never failing: any problem gives the defaults), Save
// writes the whole file from it when the options are saved and when the
// server quits. The byte layout is in CMyPrefsFile.h.
//
// Loading and saving touch only the record and the file. The caller deals
// with the rest of the process: after loading it sets the sound switch from
// optPlaySounds (unless sound is unavailable) and places the windows from the
// bounds and windowFlags; before saving it copies the sound switch into
// optPlaySounds and the windows' current bounds and visibility into the
// record (a window that does not exist gives zero bounds and a clear bit).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/PString.h"
#include "framework/UTransport.h"

// The bits of optionFlags. Bits 8 to 31 carry no setting: loading keeps them,
// the options window clears them.
constexpr uint32_t optRegisterWithTrackers = 0x01;
constexpr uint32_t optLogDownloads = 0x02;
constexpr uint32_t optLogUploads = 0x04;
constexpr uint32_t optLogConnects = 0x08;
constexpr uint32_t optPlaySounds = 0x10;
constexpr uint32_t optConfirmQuit = 0x20;
constexpr uint32_t optLogAccountChanges = 0x40;
constexpr uint32_t optLocalBanner = 0x80;  // clear: the banner is the remote bannerURL

// The bits of windowFlags: which administration windows are open.
constexpr uint16_t winFlag_Tools = 0x01;
constexpr uint16_t winFlag_Log = 0x02;
constexpr uint16_t winFlag_Stats = 0x04;

// Screen bounds of a window's content area.
struct SMyWinBounds {
    int16_t left = 0;
    int16_t top = 0;
    int16_t right = 0;
    int16_t bottom = 0;

    // Empty bounds mean "use the window's default placement".
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool operator==(const SMyWinBounds&) const = default;
};

// One tracker the server registers with.
struct SMyTracker {
    static constexpr uint16_t kDefaultPort = 5499;

    PStr255 trackerAddress;  // host name or dotted address, optionally ":port"
    PStr31 trackerLogin;     // kept, never sent
    PStr31 trackerPassword;
    // Built from trackerAddress by SetTrackerAddress, never stored in the file:
    // the text, with port 5499 when it holds no ":", else port 0 (the port
    // comes from the text). Its record size is 5 + address.length.
    SNamedAddress address = {addrFamily_Name, kDefaultPort, 0, {0}};
};

struct SMySettings {
    static constexpr size_t kTrackerCount = 5;
    static constexpr uint16_t kDefaultServerPort = 5500;

    uint16_t serverPort = kDefaultServerPort;  // transfers use serverPort + 1
    uint16_t maxDownloads = 100;
    uint16_t maxDownloadsPerClient = 10;
    uint32_t optionFlags = optPlaySounds | optConfirmQuit;
    PStr31 serverName;
    PStr127 serverDescription;
    PStr127 bannerImageFile;  // relative to the server's folder
    PStr255 bannerLink;
    PStr255 bannerURL;
    std::array<SMyTracker, kTrackerCount> trackers;
    uint32_t trackerPassID = 0;  // 0 only before the rules after loading
    uint8_t aliasResolveUI = 0;  // 0 or 1
    uint16_t windowFlags = winFlag_Tools | winFlag_Log | winFlag_Stats;
    SMyWinBounds toolsWinBounds;
    SMyWinBounds logWinBounds;
    SMyWinBounds statsWinBounds;
};

// What Load hands back.
struct SMyPrefsLoad {
    SMySettings settings;  // always complete, rules after loading applied
    bool existed = false;  // "Prefs" could be opened and read
    bool used = false;     // its contents were taken (false: every default)
};

namespace CMyPrefs {

constexpr const char* kFileName = "Prefs";
// The first tracker when none is set. The reserved domain ".invalid" never
// resolves, so a fresh server announces itself nowhere until the operator
// names a real tracker.
constexpr std::string_view kDefaultTrackerHost = "tracker.invalid";

// Reads "<serverFolder>/Prefs". A missing, unreadable, short, wrong-version
// or truncated file gives every default (nothing is reported and the file is
// left as it is). Then the rules after loading are applied (ApplyLoadRules).
// Raises only when the system's random source cannot be brought up.
SMyPrefsLoad Load(const std::string& serverFolder);

// Writes the whole file from the settings (version 5). The file is replaced
// atomically: the image goes to a temporary file beside it (mode 0600, as it
// holds the tracker passwords), is flushed to the disk and renamed over
// "Prefs", so a failed save leaves the previous file as it was and a partly
// written file is never read back. Failures raise the mapped system error;
// the settings are not changed.
void Save(const std::string& serverFolder, const SMySettings& settings);

// Every default, with the trackers emptied (port 5499) and trackerPassID 0;
// the rules after loading are not applied.
SMySettings Defaults();

// The rules applied after every load: a trackerPassID of 0 becomes a random
// non-zero number (written with the next save and kept from then on); an
// empty first tracker address becomes kDefaultTrackerHost with its login and
// password emptied; a serverPort of 0 becomes 5500.
void ApplyLoadRules(SMySettings& settings);

// Sets the tracker's address text and rebuilds its transport address record.
void SetTrackerAddress(SMyTracker& tracker, std::string_view text);
// Rebuilds every tracker's transport address record from its text.
void BuildTrackerAddresses(SMySettings& settings);

// Reduces a text to one word, as bannerURL and trackerAddress must be when
// they come from the options window: leading white space is dropped, the
// text is cut at the first white space after it, and every remaining byte
// that is not a printing character (0x20 to 0x7E) becomes "x".
std::string OneWord(std::string_view text);

}  // namespace CMyPrefs
