#include "server/admin/CMyOptionsRules.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

namespace CMyOptionsRules {

int64_t ParseCNumber(std::string_view text) {
    text = text.substr(0, 63);
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        // "0x" counts as hexadecimal only when a hexadecimal digit follows.
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            DigitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    uint64_t value = 0;
    for (; i < text.size() && DigitValue(text[i]) < base; ++i)
        value = value * uint64_t(base) + uint64_t(DigitValue(text[i]));
    return int64_t(negative ? 0 - value : value);
}

uint16_t ParseNumber16(std::string_view text) {
    return uint16_t(uint64_t(ParseCNumber(text)) & 0xFFFF);
}

uint16_t DownloadLimit(std::string_view text) {
    uint16_t value = ParseNumber16(text);
    return (value == 0 || int16_t(value) < 0) ? 1 : value;
}

std::optional<uint32_t> ParseDottedAddress(std::string_view text) {
    uint8_t bytes[4];
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (i >= text.size() || text[i++] != '.')) return std::nullopt;
        size_t start = i;
        while (i < text.size() && std::isdigit(uint8_t(text[i]))) ++i;
        std::string_view digits = text.substr(start, i - start);
        if (digits.empty()) return std::nullopt;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (digits.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) value = value * 10 + unsigned(c - '0');
        if (value > 255) return std::nullopt;
        bytes[part] = uint8_t(value);
    }
    if (i != text.size()) return std::nullopt;
    uint32_t address;
    std::memcpy(&address, bytes, 4);  // network order: the first number first
    return address;
}

std::string DottedAddress(uint32_t address) {
    uint8_t b[4];
    std::memcpy(b, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

SMyOptionsForm FormFrom(const SMySettings& settings) {
    SMyOptionsForm form;
    form.maxDownloads = std::to_string(settings.maxDownloads);
    form.maxDownloadsPerClient = std::to_string(settings.maxDownloadsPerClient);
    form.serverPort = std::to_string(settings.serverPort);
    form.checkedOptions = settings.optionFlags & kCheckBoxOptions;
    form.localBanner = settings.optionFlags & optLocalBanner;
    form.serverName = settings.serverName.Str();
    form.serverDescription = settings.serverDescription.Str();
    form.bannerImageFile = settings.bannerImageFile.Str();
    form.bannerLink = settings.bannerLink.Str();
    form.bannerURL = settings.bannerURL.Str();
    for (size_t i = 0; i < form.trackers.size(); ++i) {
        const SMyTracker& tracker = settings.trackers[i];
        form.trackers[i] = {tracker.trackerAddress.Str(), tracker.trackerLogin.Str(),
                            tracker.trackerPassword.Str()};
    }
    return form;
}

void SaveForm(const SMyOptionsForm& form, SMySettings& settings) {
    settings.serverName.Assign(form.serverName);
    settings.serverDescription.Assign(form.serverDescription);
    settings.bannerImageFile.Assign(form.bannerImageFile);
    settings.bannerLink.Assign(form.bannerLink);
    settings.bannerURL.Assign(CMyPrefs::OneWord(form.bannerURL));
    settings.maxDownloads = DownloadLimit(form.maxDownloads);
    settings.maxDownloadsPerClient = DownloadLimit(form.maxDownloadsPerClient);
    settings.serverPort = ParseNumber16(form.serverPort);
    settings.optionFlags =
        (form.checkedOptions & kCheckBoxOptions) | (form.localBanner ? optLocalBanner : 0);
    bool anyTracker = false;
    for (size_t i = 0; i < form.trackers.size(); ++i) {
        SMyTracker& tracker = settings.trackers[i];
        CMyPrefs::SetTrackerAddress(tracker, CMyPrefs::OneWord(form.trackers[i].address));
        tracker.trackerLogin.Assign(form.trackers[i].login);
        tracker.trackerPassword.Assign(form.trackers[i].password);
        anyTracker = anyTracker || !tracker.trackerAddress.Empty();
    }
    if (!anyTracker || settings.serverName.Empty())
        settings.optionFlags &= ~optRegisterWithTrackers;
}

bool BannerChanged(const SMySettings& before, const SMySettings& after) {
    bool wasLocal = before.optionFlags & optLocalBanner;
    bool isLocal = after.optionFlags & optLocalBanner;
    if (wasLocal != isLocal) return true;
    if (isLocal)
        return !(before.bannerImageFile == after.bannerImageFile) ||
               !(before.bannerLink == after.bannerLink);
    return !(before.bannerURL == after.bannerURL);
}

}  // namespace CMyOptionsRules
