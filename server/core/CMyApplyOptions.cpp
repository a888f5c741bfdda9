// The operator's saved options applied to the running server, and the alert
// for a file of its state that could not be saved.
#include <string>

#include "framework/UError.h"
#include "server/admin/CMyOperatorView.h"
#include "server/admin/CMyOptionsRules.h"
#include "server/core/CMyApplication.h"
#include "server/users/CMyAgreement.h"
#include "server/users/CMyDisconnect.h"
#include "store/CMyBanList.h"

// Puts the new settings in force first, then runs the steps that read them, and saves last, so a
// failed save cannot hold back the running server.
SMyOptionsSaveFailures CMyApplication::ApplyOptions(const SMySettings& settings,
                                                    std::span<const SBanEntry> bans) {
    // Copied before the overwrite, since the banner check needs both old and new settings.
    const SMySettings before = settings_;
    settings_ = settings;
    // Cleared ahead of SavePreferences, so the preferences are written with sound off too.
    if (soundUnavailable_) settings_.optionFlags &= ~optPlaySounds;
    if (CMyOptionsRules::BannerChanged(before, settings_)) LoadAgreement();
    RestartTrackers();
    SMyOptionsSaveFailures failures;
    try {
        SavePreferences();
    } catch (const SError& error) {
        failures.prefs = error;
        ReportSaveFailure("The preferences", error);
    }
    try {
        permBans_->SaveBanEntries(bans);
    } catch (const SError& error) {
        failures.bans = error;
        ReportSaveFailure("The ban list", error);
    }
    // Must follow the ban save: after a failed one, addresses found only in bans stay connected.
    CMyDisconnect::EnforcePermanentBans(*this);
    return failures;
}

// The text opens the sentence, so callers pass a capitalised subject such as "The ban list".
void CMyApplication::ReportSaveFailure(std::string_view what, const SError& error) {
    std::string why = std::string(what) + " could not be saved: " + UError::GetText(error) + " (" +
                      UError::GetIdText(error) + ")";
    ShowAlert("ERROR", why);
}
