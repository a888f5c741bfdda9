/*
 * Copies the options between the stored settings and the dialog's plain form, and tells whether a
 * save calls for loading the banner again. SaveForm overwrites the settings in place, so a caller
 * that needs BannerChanged must copy them before it and compare afterwards.
 */
#include "server/admin/CMyOptionsRules.h"

#include "store/CMyPrefsValues.h"

namespace CMyOptionsRules {

SMyOptionsForm FormFrom(const SMySettings& settings) {
    SMyOptionsForm form;
    form.maxDownloads = std::to_string(settings.maxDownloads);
    form.maxDownloadsPerClient = std::to_string(settings.maxDownloadsPerClient);
    form.serverPort = std::to_string(settings.serverPort);
    // The local banner bit is left out here and travels only as localBanner, so the form holds it
    // once.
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
    settings.maxDownloads = CMyPrefsValues::DownloadLimitField(form.maxDownloads);
    settings.maxDownloadsPerClient = CMyPrefsValues::DownloadLimitField(form.maxDownloadsPerClient);
    settings.serverPort = CMyPrefsValues::NumberField(form.serverPort);
    settings.optionFlags =
        (form.checkedOptions & kCheckBoxOptions) | (form.localBanner ? optLocalBanner : 0);
    bool anyTracker = false;
    for (size_t i = 0; i < form.trackers.size(); ++i) {
        SMyTracker& tracker = settings.trackers[i];
        CMyPrefs::SetTrackerAddress(tracker, CMyPrefs::OneWord(form.trackers[i].address));
        tracker.trackerLogin.Assign(form.trackers[i].login);
        tracker.trackerPassword.Assign(form.trackers[i].password);
        // Tested on the stored text, after OneWord: an address of spaces alone ends up empty and
        // does not count, though that row's login and password are still stored.
        anyTracker = anyTracker || !tracker.trackerAddress.Empty();
    }
    // Must follow the assignments above: it reads the name and trackers as stored, and the flags
    // assignment would undo an earlier clear.
    if (!anyTracker || settings.serverName.Empty())
        settings.optionFlags &= ~optRegisterWithTrackers;
}

bool BannerChanged(const SMySettings& before, const SMySettings& after) {
    bool wasLocal = before.optionFlags & optLocalBanner;
    bool isLocal = after.optionFlags & optLocalBanner;
    if (wasLocal != isLocal) return true;
    // Only the source in use counts: with a local banner before and after, a new bannerURL alone
    // gives false.
    if (isLocal)
        return !(before.bannerImageFile == after.bannerImageFile) ||
               !(before.bannerLink == after.bannerLink);
    return !(before.bannerURL == after.bannerURL);
}

}  // namespace CMyOptionsRules
