#include "server/admin/CMyOptionsRules.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/admin/CMyPrefsFile.h"

namespace {

struct SNumberCase {
    const char* text;
    uint16_t number16;
    uint16_t limit;  // as a download limit
};

TEST(CMyOptionsRules, ReadsNumbersTheCWay) {
    const SNumberCase cases[] = {
        {"10", 10, 10},        {"0x1F", 31, 31}, {"0X1f", 31, 31}, {"017", 15, 15},
        {"-5", 0xFFFB, 1},     {"0", 0, 1},      {"", 0, 1},       {"abc", 0, 1},
        {"70000", 4464, 4464}, {"  42", 42, 42}, {"+7", 7, 7},     {"12abc", 12, 12},
        {"08", 0, 1},          {"0x", 0, 1},     {"0xG", 0, 1},    {"32768", 32768, 1},
        {"65535", 65535, 1},   {"65536", 0, 1},
    };
    for (const SNumberCase& c : cases) {
        EXPECT_EQ(CMyOptionsRules::ParseNumber16(c.text), c.number16) << c.text;
        EXPECT_EQ(CMyOptionsRules::DownloadLimit(c.text), c.limit) << c.text;
    }
}

TEST(CMyOptionsRules, ReadsOnlyTheFirst63Characters) {
    std::string text(62, '0');
    text += "77";  // the second 7 is the 64th character
    EXPECT_EQ(CMyOptionsRules::ParseNumber16(text), 7);
    // Wrapping beyond 64 bits keeps the low bits of what was read.
    EXPECT_EQ(CMyOptionsRules::ParseNumber16("0x10000000000000005"), 5);
}

TEST(CMyOptionsRules, ParsesDottedAddresses) {
    struct SCase {
        const char* text;
        bool ok;
        uint8_t bytes[4];
    };
    const SCase cases[] = {
        {"10.0.0.1", true, {10, 0, 0, 1}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"010.001.0.00", true, {10, 1, 0, 0}},
        {"0001.2.3.4", true, {1, 2, 3, 4}},
        {"256.1.1.1", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.4 ", false, {}},
        {"1..3.4", false, {}},
        {"", false, {}},
        {"a.b.c.d", false, {}},
        {"1234.1.1.1", false, {}},
    };
    for (const SCase& c : cases) {
        std::optional<uint32_t> address = CMyOptionsRules::ParseDottedAddress(c.text);
        ASSERT_EQ(address.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        uint32_t expected;
        std::memcpy(&expected, c.bytes, 4);
        EXPECT_EQ(*address, expected) << c.text;
        EXPECT_EQ(CMyOptionsRules::ParseDottedAddress(CMyOptionsRules::DottedAddress(*address)),
                  address);
    }
}

SMySettings Sample() {
    SMySettings s = CMyPrefs::Defaults();
    s.maxDownloads = 7;
    s.maxDownloadsPerClient = 2;
    s.serverPort = 6000;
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
    after.optionFlags = before.optionFlags;
    EXPECT_EQ(CMyPrefsFile::Build(after), CMyPrefsFile::Build(before));
    EXPECT_EQ(after.trackers[0].address.port, 0);  // the port comes from the text
}

TEST(CMyOptionsRules, ReducesAddressesToOneWordAndCutsTexts) {
    SMyOptionsForm form = CMyOptionsRules::FormFrom(Sample());
    form.trackers[1].address = "   host.example second";
    form.bannerURL = "\thttp://x\x01y z";
    form.serverName = std::string(40, 'n');
    SMySettings s = Sample();
    CMyOptionsRules::SaveForm(form, s);
    EXPECT_EQ(s.trackers[1].trackerAddress.View(), "host.example");
    EXPECT_EQ(s.trackers[1].address.port, SMyTracker::kDefaultPort);
    EXPECT_EQ(s.bannerURL.View(), "http://xxy");
    EXPECT_EQ(s.serverName.Length(), 31u);
}

TEST(CMyOptionsRules, TurnsRegistrationOffWithoutANameOrAnAddress) {
    SMyOptionsForm noName = CMyOptionsRules::FormFrom(Sample());
    noName.serverName.clear();
    SMyOptionsForm noAddress = CMyOptionsRules::FormFrom(Sample());
    for (auto& row : noAddress.trackers) row.address = "   ";
    SMyOptionsForm both = CMyOptionsRules::FormFrom(Sample());
    for (const SMyOptionsForm* form : {&noName, &noAddress}) {
        SMySettings s = Sample();
        CMyOptionsRules::SaveForm(*form, s);
        EXPECT_FALSE(s.optionFlags & optRegisterWithTrackers);
    }
    SMySettings s = Sample();
    CMyOptionsRules::SaveForm(both, s);
    EXPECT_TRUE(s.optionFlags & optRegisterWithTrackers);
}

TEST(CMyOptionsRules, ReloadsTheBannerOnlyWhenWhatIsUsedChanged) {
    SMySettings local = Sample();
    SMySettings remote = local;
    remote.optionFlags &= ~optLocalBanner;
    auto with = [](SMySettings s, auto change) {
        change(s);
        return s;
    };
    struct SCase {
        const char* what;
        SMySettings before, after;
        bool reload;
    };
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
