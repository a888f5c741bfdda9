/*
 * Reads and changes the server's settings as text, by name. Settings builds a table whose entries
 * pair a name with a function that prints the value and, except for the window bounds, one that
 * checks a text and stores it. Show walks the whole table; Set runs the entry whose name matches
 * on a copy of the record and keeps the copy only when the text was accepted. Both paths for
 * numbers start at ReadNumber: the table goes through WholeNumber and refuses bad text, while
 * NumberField and DownloadLimitField force whatever was read into 16 bits.
 */
#include "store/CMyPrefsValues.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <utility>

#include "framework/UText.h"

namespace CMyPrefsValues {

namespace {

constexpr size_t kMaxNumberText = 63;

struct SOption {
    const char* name;
    uint32_t mask;
};

// Each row makes one bit of optionFlags readable and settable by its own name. A new bit needs a
// row here, and one above bit 7 also needs a higher limit than the 0xFF that the optionFlags entry
// accepts.
constexpr SOption kOptions[] = {
    {"optRegisterWithTrackers", optRegisterWithTrackers},
    {"optLogDownloads", optLogDownloads},
    {"optLogUploads", optLogUploads},
    {"optLogConnects", optLogConnects},
    {"optPlaySounds", optPlaySounds},
    {"optConfirmQuit", optConfirmQuit},
    {"optLogAccountChanges", optLogAccountChanges},
    {"optLocalBanner", optLocalBanner},
};

// One setting: how it reads as text and how a text is put into it.
struct SSetting {
    std::string name;
    std::function<std::string(const SMySettings&)> show;
    // Gives the reason when the text is refused; null when it cannot be set.
    std::function<std::optional<std::string>(SMySettings&, std::string_view)> set;
};

std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// On refusal `value` still holds what was read, so callers store it only when nullopt comes back.
// The prefix picks the base: "0x10" gives 16, "010" gives 8.
std::optional<std::string> WholeNumber(std::string_view text, long long low, long long high,
                                       long long& value) {
    bool whole = false;
    value = ReadNumber(text, &whole);
    if (!whole) return "\"" + std::string(text) + "\" is not a number";
    if (value < low || value > high)
        return std::to_string(value) + " is out of range (" + std::to_string(low) + " to " +
               std::to_string(high) + ")";
    return std::nullopt;
}

// The range must fit T, because the accepted value is cast without a further check: 0xFFFE fits
// the 16-bit serverPort, 1 the 8-bit aliasResolveUI.
template <typename T>
SSetting Number(std::string name, T SMySettings::*member, long long low, long long high) {
    return {std::move(name), [member](const SMySettings& s) { return std::to_string(s.*member); },
            [member, low, high](SMySettings& s, std::string_view text) {
                long long value = 0;
                std::optional<std::string> problem = WholeNumber(text, low, high, value);
                if (!problem) s.*member = T(value);
                return problem;
            }};
}

// The Mac Roman form of a typed text, refused when longer than `max` or,
// for an address, when it is not one word.
std::optional<std::string> TextValue(std::string_view utf8, size_t max, bool oneWord,
                                     std::string& macRoman) {
    macRoman = UText::Utf8ToMacRoman(utf8);
    // The limit counts Mac Roman bytes, since that is the stored form: an "é" typed as two UTF-8
    // bytes takes only one.
    if (macRoman.size() > max)
        return "the text is too long (" + std::to_string(macRoman.size()) + " bytes, at most " +
               std::to_string(max) + ")";
    // OneWord alters a text that breaks its rule, so an unchanged result shows that it was one
    // word already. "a b" would come back as "a" and is refused here instead of being shortened.
    if (oneWord && CMyPrefs::OneWord(macRoman) != macRoman)
        return "\"" + std::string(utf8) + "\" is not one word of printing characters";
    return std::nullopt;
}

// A text setting that `field` reaches in the settings (called with a const
// or a changeable record); a masked one is shown only as set or empty.
template <typename Field>
SSetting Text(std::string name, Field field, bool oneWord = false, bool masked = false) {
    using TString = std::remove_cvref_t<decltype(field(std::declval<SMySettings&>()))>;
    // The string type is deduced from what `field` returns, so the length limit follows the
    // declaration in SMySettings by itself.
    return {std::move(name),
            [field, masked](const SMySettings& s) {
                const TString& text = field(s);
                // The mask has a fixed length and so does not show how long the password is. It is
                // not the value: passing it to Set would store the asterisks.
                if (masked) return std::string(text.Empty() ? "" : "********");
                return UText::MacRomanToUtf8(text.View());
            },
            [field, oneWord](SMySettings& s, std::string_view text) {
                std::string value;
                std::optional<std::string> problem =
                    TextValue(text, TString::Capacity(), oneWord, value);
                if (!problem) field(s).Assign(value);
                return problem;
            }};
}

std::string BoundsText(const SMyWinBounds& b) {
    return std::to_string(b.left) + " " + std::to_string(b.top) + " " + std::to_string(b.right) +
           " " + std::to_string(b.bottom);
}

// The order here is the order in which Show lists the settings. Names must differ, as Set stops at
// the first match.
std::vector<SSetting> Settings() {
    std::vector<SSetting> all;
    all.push_back(Number("serverPort", &SMySettings::serverPort, 1, 0xFFFE));
    all.push_back(Number("maxDownloads", &SMySettings::maxDownloads, 1, 0x7FFF));
    all.push_back(Number("maxDownloadsPerClient", &SMySettings::maxDownloadsPerClient, 1, 0x7FFF));
    all.push_back({"optionFlags", [](const SMySettings& s) { return Hex(s.optionFlags); },
                   [](SMySettings& s, std::string_view text) {
                       long long value = 0;
                       std::optional<std::string> problem = WholeNumber(text, 0, 0xFF, value);
                       // This replaces all 32 bits, so bits 8 to 31 end up clear.
                       if (!problem) s.optionFlags = uint32_t(value);
                       return problem;
                   }});
    for (const SOption& option : kOptions) {
        uint32_t mask = option.mask;
        all.push_back({option.name,
                       [mask](const SMySettings& s) { return (s.optionFlags & mask) ? "1" : "0"; },
                       [mask](SMySettings& s, std::string_view text) {
                           long long value = 0;
                           std::optional<std::string> problem = WholeNumber(text, 0, 1, value);
                           // Only the bit in `mask` changes: with flags 0x30, setting
                           // optPlaySounds (0x10) to 0 leaves 0x20.
                           if (!problem)
                               s.optionFlags =
                                   value ? (s.optionFlags | mask) : (s.optionFlags & ~mask);
                           return problem;
                       }});
    }
    // The `auto&` return type matters in these accessors: without it they would return a copy, and
    // Assign would change that instead of the record.
    all.push_back(Text(
        "serverName", [](auto& s) -> auto& { return s.serverName; }));
    all.push_back(Text(
        "serverDescription", [](auto& s) -> auto& { return s.serverDescription; }));
    all.push_back(Text(
        "bannerImageFile", [](auto& s) -> auto& { return s.bannerImageFile; }));
    all.push_back(Text(
        "bannerLink", [](auto& s) -> auto& { return s.bannerLink; }));
    all.push_back(Text(
        "bannerURL", [](auto& s) -> auto& { return s.bannerURL; }, true));
    for (size_t i = 0; i < SMySettings::kTrackerCount; ++i) {
        // Names count from 1 and the array from 0, so trackerAddress1 is trackers[0]. The
        // accessors capture `i` by value because they outlive the loop.
        std::string n = std::to_string(i + 1);
        // Set rebuilds the trackers' transport addresses after every change.
        all.push_back(Text(
            "trackerAddress" + n, [=](auto& s) -> auto& { return s.trackers[i].trackerAddress; },
            true));
        all.push_back(Text(
            "trackerLogin" + n, [=](auto& s) -> auto& { return s.trackers[i].trackerLogin; }));
        all.push_back(Text(
            "trackerPassword" + n, [=](auto& s) -> auto& { return s.trackers[i].trackerPassword; },
            false, true));
    }
    // 0 is refused because ApplyLoadRules would replace it with a random number at the next load.
    all.push_back(Number("trackerPassID", &SMySettings::trackerPassID, 1, 0xFFFFFFFFLL));
    all.push_back(Number("aliasResolveUI", &SMySettings::aliasResolveUI, 0, 1));
    all.push_back(Number("windowFlags", &SMySettings::windowFlags, 0, 7));
    // The window bounds follow the windows; they are shown, never typed.
    all.push_back({"toolsWinBounds",
                   [](const SMySettings& s) { return BoundsText(s.toolsWinBounds); }, nullptr});
    all.push_back(
        {"logWinBounds", [](const SMySettings& s) { return BoundsText(s.logWinBounds); }, nullptr});
    all.push_back({"statsWinBounds",
                   [](const SMySettings& s) { return BoundsText(s.statsWinBounds); }, nullptr});
    return all;
}

}  // namespace

long long ReadNumber(std::string_view text, bool* whole) {
    // strtoll needs a terminated string, which a string_view does not promise.
    std::string copy(text.substr(0, kMaxNumberText));
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    long long value = strtoll(copy.c_str(), &end, 0);
    if (whole != nullptr) {
        // Without `any`, an empty text would pass as the number 0. The length test catches a cut
        // text: 62 blanks and "123" would otherwise read as a whole 1.
        bool any = end != copy.c_str();
        while (*end == ' ' || *end == '\t') ++end;
        *whole = any && *end == '\0' && errno != ERANGE && text.size() <= kMaxNumberText;
    }
    return value;
}

// Values wrap instead of being refused: "70000" gives 4464 and "-1" gives 65535.
uint16_t NumberField(std::string_view text) {
    return uint16_t(uint64_t(ReadNumber(text)) & 0xFFFF);
}

// The sign is tested after the wrap: "40000" becomes 1, but "65546" wraps to 10 and stays 10.
uint16_t DownloadLimitField(std::string_view text) {
    uint16_t value = NumberField(text);
    return (value == 0 || int16_t(value) < 0) ? 1 : value;
}

std::vector<std::pair<std::string, std::string>> Show(const SMySettings& settings) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const SSetting& setting : Settings())
        lines.emplace_back(setting.name, setting.show(settings));
    return lines;
}

std::optional<std::string> Set(SMySettings& settings, std::string_view name,
                               std::string_view value) {
    for (const SSetting& setting : Settings()) {
        if (setting.name != name) continue;
        if (!setting.set) return std::string(name) + " follows the windows and cannot be set";
        SMySettings changed = settings;
        std::optional<std::string> problem = setting.set(changed, value);
        if (problem) return std::string(name) + ": " + *problem;
        // The address record is derived from the tracker's text, so it is rebuilt before the copy
        // replaces the caller's record; otherwise the two could disagree.
        CMyPrefs::BuildTrackerAddresses(changed);
        settings = changed;
        return std::nullopt;
    }
    return "unknown setting \"" + std::string(name) + "\" (prefs show lists them)";
}

}  // namespace CMyPrefsValues
