/*
 * Checks how settings travel through the options dialog's form, without opening a window. FormFrom
 * turns an SMySettings into a form, the tests edit its fields, and SaveForm writes the form over
 * an existing SMySettings. BannerChanged then compares settings from before and after to tell
 * whether the banner must be loaded again. The tests start from fresh copies of Sample, so no
 * change carries over from one to the next.
 */
#include "server/admin/CMyOptionsRules.h"

#include <gtest/gtest.h>

#include "store/CMyPrefsFile.h"

namespace {

SMySettings Sample();

// The number fields go through the shared reader (CMyPrefsValues.h); these
// are the dialog's own cases.
TEST(CMyOptionsRules, NumberFieldsSaveByTheOptionsWindowsRules) {
    // Values wrap at 16 bits: 70000 - 65536 = 4464, and -4 becomes port 65532. A limit never ends
    // below 1, so -4, 0, an empty text and letters all give 1, while a port may be 0. A leading 0x
    // means hexadecimal and a leading 0 octal, so "017" is 15.
    const struct {
        const char* text;
        uint16_t limit;  // either download limit
        uint16_t port;
    } cases[] = {
        {"0x1F", 31, 31}, {"-4", 1, 65532}, {"70000", 4464, 4464}, {"", 1, 0},
        {"0", 1, 0},      {"abc", 1, 0},    {"017", 15, 15},
    };
    for (const auto& c : cases) {
        SMyOptionsForm form = CMyOptionsRules::FormFrom(Sample());
        form.maxDownloads = form.maxDownloadsPerClient = form.serverPort = c.text;
        // Sample's 7, 2 and 6000 are not among the expected results, so a field that SaveForm left
        // alone would show up.
        SMySettings s = Sample();
        CMyOptionsRules::SaveForm(form, s);
        EXPECT_EQ(s.maxDownloads, c.limit) << c.text;
        EXPECT_EQ(s.maxDownloadsPerClient, c.limit) << c.text;
        EXPECT_EQ(s.serverPort, c.port) << c.text;
    }
}

SMySettings Sample() {
    SMySettings s = CMyPrefs::Defaults();
    s.maxDownloads = 7;
    s.maxDownloadsPerClient = 2;
    s.serverPort = 6000;
    // 0x1200 sets bits above the low eight, which the round trip below expects to lose.
    s.optionFlags = optRegisterWithTrackers | optLogConnects | optLocalBanner | 0x1200;
    s.serverName.Assign("Name");
    s.serverDescription.Assign("Desc");
    s.bannerImageFile.Assign("banner.gif");
    s.bannerLink.Assign("http://link");
    s.bannerURL.Assign("http://url");
    CMyPrefs::SetTrackerAddress(s.trackers[0], "tracker.example:5498");
    s.trackers[0].trackerLogin.Assign("me");
    s.trackers[0].trackerPassword.Assign("pw");
    return s;
}

TEST(CMyOptionsRules, FormRoundTripKeepsEverySettingButTheSpareBits) {
    SMySettings before = Sample();
    SMySettings after = before;
    CMyOptionsRules::SaveForm(CMyOptionsRules::FormFrom(before), after);
    EXPECT_EQ(after.optionFlags, before.optionFlags & 0xFF);
    // The flags were checked on their own above; putting them back lets the comparison of the
    // built files cover the other stored settings without listing them.
    after.optionFlags = before.optionFlags;
    EXPECT_EQ(CMyPrefsFile::Build(after), CMyPrefsFile::Build(before));
    EXPECT_EQ(after.trackers[0].address.port, 0);  // the port comes from the text
}

TEST(CMyOptionsRules, ReducesAddressesToOneWordAndCutsTexts) {
    SMyOptionsForm form = CMyOptionsRules::FormFrom(Sample());
    // Leading blanks are skipped and the word ends at the next blank, which leaves "host.example".
    form.trackers[1].address = "   host.example second";
    form.bannerURL = "\thttp://x\x01y z";
    form.serverName = std::string(40, 'n');
    SMySettings s = Sample();
    CMyOptionsRules::SaveForm(form, s);
    EXPECT_EQ(s.trackers[1].trackerAddress.View(), "host.example");
    // This text names no port, so the default is stored.
    EXPECT_EQ(s.trackers[1].address.port, SMyTracker::kDefaultPort);
    EXPECT_EQ(s.bannerURL.View(), "http://xxy");
    // Of the 40 letters, 31 are kept.
    EXPECT_EQ(s.serverName.Length(), 31u);
}

TEST(CMyOptionsRules, TurnsRegistrationOffWithoutANameOrAnAddress) {
    SMyOptionsForm noName = CMyOptionsRules::FormFrom(Sample());
    noName.serverName.clear();
    SMyOptionsForm noAddress = CMyOptionsRules::FormFrom(Sample());
    // Blanks alone count as no address. All rows are cleared because registration is to go off
    // only when no address is left.
    for (auto& row : noAddress.trackers) row.address = "   ";
    SMyOptionsForm both = CMyOptionsRules::FormFrom(Sample());
    for (const SMyOptionsForm* form : {&noName, &noAddress}) {
        // Sample has the registration flag set, so finding it clear afterwards is SaveForm's
        // doing.
        SMySettings s = Sample();
        CMyOptionsRules::SaveForm(*form, s);
        EXPECT_FALSE(s.optionFlags & optRegisterWithTrackers);
    }
    // The counter-check: with a name and an address the same save keeps the flag, so the loop's
    // result comes from what was missing.
    SMySettings s = Sample();
    CMyOptionsRules::SaveForm(both, s);
    EXPECT_TRUE(s.optionFlags & optRegisterWithTrackers);
}

TEST(CMyOptionsRules, ReloadsTheBannerOnlyWhenWhatIsUsedChanged) {
    SMySettings local = Sample();
    SMySettings remote = local;
    // Differs from local in this one flag, so the two switching cases test nothing else.
    remote.optionFlags &= ~optLocalBanner;
    // Takes the settings by value and returns the changed copy, which leaves local and remote
    // intact for the later rows.
    auto with = [](SMySettings s, auto change) {
        change(s);
        return s;
    };
    struct SCase {
        const char* what;
        SMySettings before, after;
        bool reload;
    };
    // With a local banner the image and the link count; with a remote one the URL does. A change
    // to a field of the other kind must not cause a reload, but switching kinds does, in either
    // direction.
    const SCase cases[] = {
        {"nothing changed", local, local, false},
        {"remote to local", remote, local, true},
        {"local to remote", local, remote, true},
        {"local image", local, with(local, [](SMySettings& s) { s.bannerImageFile.Assign("b"); }),
         true},
        {"local link", local, with(local, [](SMySettings& s) { s.bannerLink.Assign("l"); }), true},
        {"local, URL only", local, with(local, [](SMySettings& s) { s.bannerURL.Assign("u"); }),
         false},
        {"remote URL", remote, with(remote, [](SMySettings& s) { s.bannerURL.Assign("u"); }), true},
        {"remote, image only", remote,
         with(remote, [](SMySettings& s) { s.bannerImageFile.Assign("b"); }), false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CMyOptionsRules::BannerChanged(c.before, c.after), c.reload) << c.what;
}

}  // namespace
