/*
 * Checks the settings record against its file, Prefs: loading versions 4 and 5, falling back to
 * the defaults when the file is absent or damaged, correcting values after loading, and saving so
 * that a failure leaves the previous file intact. The images are put together here byte by byte,
 * so a mistake shared by reader and writer cannot cancel itself out in a round trip. Tests that
 * use the disk write an image into a folder of their own, load it and compare the record field by
 * field.
 */
#include "store/CMyPrefs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "store/CMyPrefsFile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// --- Images built from the file layout, independently of the code under test.

constexpr size_t kStringsV5 = 25;  // 10 leading strings, 5 trackers of 3
// Version 4 has no logins, so a tracker is an address and a password. The reserved strings count
// among the leading ten and still take their length bytes.
constexpr size_t kStringsV4 = 20;  // 10 leading strings, 5 trackers of 2

// The fixed part with recognisable values; reserved bytes as given.
Bytes FixedPart(uint16_t version, uint8_t reservedFill = 0) {
    // The offsets are: version 0, window flags 2, three window rectangles from 4, 32 reserved
    // bytes from 28, option flags 60, server port 64, the two download limits 66 and 68, the alias
    // byte 70, one more reserved byte 71 and the tracker pass ID 72.
    Bytes b(76, 0);
    UBytes::PutU16(&b[0], version);
    UBytes::PutU16(&b[2], 0x0005);
    const int16_t bounds[12] = {10, 20, 300, 400, -5, -6, 100, 200, 1, 2, 3, 4};
    // The cast keeps the bit pattern of negative bounds: -5 is written as 0xFFFB and has to come
    // back as -5.
    for (int i = 0; i < 12; ++i) UBytes::PutU16(&b[4 + 2 * i], uint16_t(bounds[i]));
    std::memset(&b[28], reservedFill, 32);
    UBytes::PutU32(&b[60], 0xABCD0083);
    UBytes::PutU16(&b[64], 6000);
    UBytes::PutU16(&b[66], 0);
    UBytes::PutU16(&b[68], 3);
    b[70] = 1;
    b[71] = reservedFill;
    UBytes::PutU32(&b[72], 0x11223344);
    return b;
}

// A string is one length byte and its text, without a terminator, so a text of more than 255 bytes
// would get a wrong length here.
Bytes Image(uint16_t version, const std::vector<std::string>& strings, uint8_t fill = 0) {
    Bytes b = FixedPart(version, fill);
    for (const std::string& s : strings) {
        b.push_back(uint8_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// The strings of a version-5 file in file order, reserved ones empty.
std::vector<std::string> StringsV5() {
    // Indexes 3, 5, 7, 8 and 9 are the server name, description, banner file, banner link and
    // banner URL; the trackers follow from 10 as address, login and password. The third is empty
    // and the fourth has a password but no login, so a reader that passed over empty strings would
    // fill the wrong fields.
    return {"",
            "",
            "",
            "My Server",
            "",
            "A place \xD2quoted\xD3",
            "",
            "banner.gif",
            "http://link.invalid/",
            "http://banner.invalid/b.gif",
            "one.invalid",
            "login1",
            "pass1",
            "two.invalid:6000",
            "login2",
            "pass2",
            "",
            "",
            "",
            "four.invalid",
            "",
            "secret4",
            "",
            "",
            ""};
}

// The numbers repeat those in FixedPart and must change with them. Both file versions can be
// checked here because they share the fixed part.
void ExpectFixedFieldsOfImage(const SMySettings& s) {
    EXPECT_EQ(s.windowFlags, 5);
    EXPECT_EQ(s.toolsWinBounds, (SMyWinBounds{10, 20, 300, 400}));
    EXPECT_EQ(s.logWinBounds, (SMyWinBounds{-5, -6, 100, 200}));
    EXPECT_EQ(s.statsWinBounds, (SMyWinBounds{1, 2, 3, 4}));
    EXPECT_EQ(s.optionFlags, 0xABCD0083u);  // bits 8 to 31 kept
    EXPECT_EQ(s.serverPort, 6000);
    EXPECT_EQ(s.maxDownloads, 0);  // only the options window raises it to 1
    EXPECT_EQ(s.maxDownloadsPerClient, 3);
    EXPECT_EQ(s.aliasResolveUI, 1);
    EXPECT_EQ(s.trackerPassID, 0x11223344u);
}

void ExpectDefaults(const SMySettings& s) {
    EXPECT_EQ(s.serverPort, 5500);
    EXPECT_EQ(s.maxDownloads, 100);
    EXPECT_EQ(s.maxDownloadsPerClient, 10);
    EXPECT_EQ(s.optionFlags, 0x30u);
    EXPECT_TRUE(s.serverName.Empty());
    EXPECT_TRUE(s.serverDescription.Empty());
    EXPECT_TRUE(s.bannerImageFile.Empty());
    EXPECT_TRUE(s.bannerLink.Empty());
    EXPECT_TRUE(s.bannerURL.Empty());
    // The ID is generated, so no fixed value can be expected, just that it is not 0.
    EXPECT_NE(s.trackerPassID, 0u);
    EXPECT_EQ(s.aliasResolveUI, 0);
    EXPECT_EQ(s.windowFlags, 7);
    for (const SMyWinBounds& b : {s.toolsWinBounds, s.logWinBounds, s.statsWinBounds}) {
        EXPECT_EQ(b, SMyWinBounds{});
        EXPECT_TRUE(b.IsEmpty());
    }
    EXPECT_EQ(s.trackers[0].trackerAddress.View(), CMyPrefs::kDefaultTrackerHost);
    for (size_t i = 0; i < s.trackers.size(); ++i) {
        // The address record is filled in for empty trackers too: name family, port 5499 and a
        // length of 0.
        const SMyTracker& t = s.trackers[i];
        if (i > 0) {
            EXPECT_TRUE(t.trackerAddress.Empty()) << i;
        }
        EXPECT_TRUE(t.trackerLogin.Empty()) << i;
        EXPECT_TRUE(t.trackerPassword.Empty()) << i;
        EXPECT_EQ(t.address.family, addrFamily_Name) << i;
        EXPECT_EQ(t.address.port, 5499) << i;
        EXPECT_EQ(t.address.length, t.trackerAddress.Length()) << i;
    }
}

// Comparing field by field lets a failure name the setting. The address texts are compared over
// the whole array, so leftover bytes behind a shorter text would fail as well.
void ExpectSameSettings(const SMySettings& a, const SMySettings& b) {
    EXPECT_EQ(a.serverPort, b.serverPort);
    EXPECT_EQ(a.maxDownloads, b.maxDownloads);
    EXPECT_EQ(a.maxDownloadsPerClient, b.maxDownloadsPerClient);
    EXPECT_EQ(a.optionFlags, b.optionFlags);
    EXPECT_EQ(a.serverName, b.serverName);
    EXPECT_EQ(a.serverDescription, b.serverDescription);
    EXPECT_EQ(a.bannerImageFile, b.bannerImageFile);
    EXPECT_EQ(a.bannerLink, b.bannerLink);
    EXPECT_EQ(a.bannerURL, b.bannerURL);
    for (size_t i = 0; i < a.trackers.size(); ++i) {
        const SMyTracker &x = a.trackers[i], &y = b.trackers[i];
        EXPECT_EQ(x.trackerAddress, y.trackerAddress) << i;
        EXPECT_EQ(x.trackerLogin, y.trackerLogin) << i;
        EXPECT_EQ(x.trackerPassword, y.trackerPassword) << i;
        EXPECT_EQ(x.address.port, y.address.port) << i;
        EXPECT_EQ(x.address.length, y.address.length) << i;
        EXPECT_EQ(0, std::memcmp(x.address.text, y.address.text, sizeof x.address.text)) << i;
    }
    EXPECT_EQ(a.trackerPassID, b.trackerPassID);
    EXPECT_EQ(a.aliasResolveUI, b.aliasResolveUI);
    EXPECT_EQ(a.windowFlags, b.windowFlags);
    EXPECT_EQ(a.toolsWinBounds, b.toolsWinBounds);
    EXPECT_EQ(a.logWinBounds, b.logWinBounds);
    EXPECT_EQ(a.statsWinBounds, b.statsWinBounds);
}

// Hands back a copy of the error, so a caller can first undo limits or permissions and then check
// the fields. If nothing was raised, the test is marked as failed and an empty error is returned.
SError CaughtError(const std::function<void()>& f) {
    try {
        f();
    } catch (const SError& e) {
        return e;
    }
    ADD_FAILURE() << "no SError raised";
    return {};
}

// Gives each test an empty folder for its Prefs file. LoadImage replaces that file and loads it in
// one step, so a test can try many images in turn.
class PrefsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvprefs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // A test that ends early may leave the folder without write permission, and remove_all
        // could then not delete what is in it.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(folder_);
    }

    std::string PrefsPath() const { return folder_ + "/Prefs"; }
    void WritePrefs(const Bytes& b) const {
        std::ofstream(PrefsPath(), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    Bytes ReadPrefs() const {
        std::ifstream in(PrefsPath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    SMyPrefsLoad LoadImage(const Bytes& b) const {
        WritePrefs(b);
        return CMyPrefs::Load(folder_);
    }

    std::string folder_;
};

// A record with every setting away from its default.
SMySettings FullSettings() {
    SMySettings s;
    s.serverPort = 65535;
    s.maxDownloads = 0;
    s.maxDownloadsPerClient = 65535;
    s.optionFlags = 0xFFFFFFFF;
    // Several texts have the greatest length their setting takes, 31, 127 or 255 bytes, so a limit
    // that is one too small shows up as a lost byte.
    s.serverName.Assign(std::string(31, 'N'));
    // The literal is split because a hex escape swallows every hex digit that follows it, and the
    // "a" of "and" is one.
    s.serverDescription.Assign(
        "Files \xD2"
        "and\xD3 news\rsecond line");
    s.bannerImageFile.Assign(std::string(127, 'i'));
    s.bannerLink.Assign(std::string(255, 'l'));
    s.bannerURL.Assign("http://banner.invalid/x.gif");
    for (size_t i = 0; i < s.trackers.size(); ++i) {
        const std::string n = std::to_string(i);
        // Odd trackers carry a port in the text and so get port 0 in their record; even ones get
        // 5499. The round trip covers both.
        CMyPrefs::SetTrackerAddress(s.trackers[i], i % 2 ? "t" + n + ".invalid:7000" : "t" + n);
        s.trackers[i].trackerLogin.Assign("login" + n);
        s.trackers[i].trackerPassword.Assign(std::string(31, char('a' + i)));
    }
    // Assign changes the text alone, so the record still describes "t4" until
    // BuildTrackerAddresses makes it anew. Without that call the loaded record, built from the
    // long text, would differ from the saved one.
    s.trackers[4].trackerAddress.Assign(std::string(255, 'h'));
    CMyPrefs::BuildTrackerAddresses(s);
    s.trackerPassID = 0xFEEDF00D;
    s.aliasResolveUI = 1;
    s.windowFlags = 2;
    // These are the ends of the signed 16-bit range, which a reader that took bounds as unsigned
    // would get wrong.
    s.toolsWinBounds = {-32768, -1, 32767, 0};
    s.logWinBounds = {1, 2, 3, 4};
    s.statsWinBounds = {100, 100, 500, 400};
    return s;
}

// --- Loading.

TEST_F(PrefsFolder, MissingFileGivesEveryDefaultAndWritesNothing) {
    const SMyPrefsLoad r = CMyPrefs::Load(folder_);
    // Both flags are false when there is no file. A damaged file gives existed without used, so a
    // caller can tell the two cases apart.
    EXPECT_FALSE(r.existed);
    EXPECT_FALSE(r.used);
    ExpectDefaults(r.settings);
    EXPECT_FALSE(fs::exists(PrefsPath()));
}

TEST_F(PrefsFolder, ReadsEveryFieldOfAVersion5File) {
    Bytes image = Image(5, StringsV5(), 0xEE);  // reserved bytes are ignored
    image.insert(image.end(), {1, 2, 3});       // and so is what follows the trackers
    const SMyPrefsLoad r = LoadImage(image);
    ASSERT_TRUE(r.used);
    const SMySettings& s = r.settings;
    ExpectFixedFieldsOfImage(s);
    EXPECT_EQ(s.serverName.View(), "My Server");
    EXPECT_EQ(s.serverDescription.View(), "A place \xD2quoted\xD3");
    EXPECT_EQ(s.bannerImageFile.View(), "banner.gif");
    EXPECT_EQ(s.bannerLink.View(), "http://link.invalid/");
    EXPECT_EQ(s.bannerURL.View(), "http://banner.invalid/b.gif");
    EXPECT_EQ(s.trackers[1].trackerAddress.View(), "two.invalid:6000");
    EXPECT_EQ(s.trackers[1].trackerLogin.View(), "login2");
    EXPECT_EQ(s.trackers[1].trackerPassword.View(), "pass2");
    EXPECT_TRUE(s.trackers[2].trackerAddress.Empty());
    EXPECT_EQ(s.trackers[3].trackerAddress.View(), "four.invalid");
    EXPECT_EQ(s.trackers[3].trackerPassword.View(), "secret4");
    EXPECT_EQ(s.trackers[0].address.port, 5499);
    // The record does not take over 6000: port 0 means that the port stands in the text.
    EXPECT_EQ(s.trackers[1].address.port, 0);
}

TEST_F(PrefsFolder, SmallestVersion4FileLoadsWithEmptyLogins) {
    const Bytes image = Image(4, std::vector<std::string>(kStringsV4));
    // The 76 fixed bytes and one length byte for each of 20 empty strings make 96, the least a
    // version-4 file can have.
    ASSERT_EQ(image.size(), 96u);
    const SMyPrefsLoad r = LoadImage(image);
    ASSERT_TRUE(r.existed);
    ASSERT_TRUE(r.used);
    ExpectFixedFieldsOfImage(r.settings);
    EXPECT_EQ(r.settings.trackers[0].trackerAddress.View(), CMyPrefs::kDefaultTrackerHost);
    for (const SMyTracker& t : r.settings.trackers) EXPECT_TRUE(t.trackerLogin.Empty());
}

TEST_F(PrefsFolder, Version4TrackersAreAddressAndPassword) {
    std::vector<std::string> strings(10);
    // Ten empty leading strings come first, then pairs. A reader that expected a login here would
    // take "pw0" for one and shift the strings after it.
    for (int i = 0; i < 5; ++i) {
        strings.push_back("host" + std::to_string(i));
        strings.push_back("pw" + std::to_string(i));
    }
    const SMyPrefsLoad r = LoadImage(Image(4, strings));
    ASSERT_TRUE(r.used);
    for (int i = 0; i < 5; ++i) {
        const SMyTracker& t = r.settings.trackers[i];
        EXPECT_EQ(t.trackerAddress.Str(), "host" + std::to_string(i));
        EXPECT_EQ(t.trackerPassword.Str(), "pw" + std::to_string(i));
        EXPECT_TRUE(t.trackerLogin.Empty());
    }
}

// Every damaged file gives every default, the settings already read included,
// and stays as it was.
TEST_F(PrefsFolder, DamagedFilesGiveEveryDefault) {
    const Bytes v5 = Image(5, StringsV5());
    const Bytes v4 = Image(4, std::vector<std::string>(kStringsV4));
    // Offset of the fourth tracker's password (string 22 of 25).
    size_t password4 = 76;
    // Each string in front takes its length byte and its text, so the sum ends on the length byte
    // of "secret4". Cutting four bytes later keeps that byte and three of the seven letters.
    for (size_t i = 0; i < 21; ++i) password4 += 1 + StringsV5()[i].size();
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
    auto withVersion = [](Bytes b, uint16_t v) {
        UBytes::PutU16(b.data(), v);
        return b;
    };
    Bytes textPastEnd = v5;
    textPastEnd.back() = 1;  // the last password says 1 byte, none follows
    Bytes reservedPastEnd = v4;
    // Offset 76 is the first length byte. It claims 200 bytes where 19 are left, so even a string
    // whose text is thrown away needs its length checked.
    reservedPastEnd[76] = 200;  // the first reserved string runs past the end

    // Versions 3 and 6 are put on images that are otherwise whole, so the version alone must
    // refuse them. A version-4 image marked 5 ends after 20 of the 25 strings that are then
    // expected.
    const struct {
        const char* name;
        Bytes image;
    } cases[] = {
        {"empty", {}},
        {"95 bytes", cut(v4, 95)},
        {"version 3", withVersion(v4, 3)},
        {"version 6", withVersion(v5, 6)},
        {"version 5 with the strings of version 4", withVersion(v4, 5)},
        {"cut in the fourth tracker's password", cut(v5, password4 + 4)},
        {"cut before the fourth tracker's password", cut(v5, password4)},
        {"cut before the last length byte", cut(v5, v5.size() - 1)},
        {"last text runs past the end", textPastEnd},
        {"reserved string runs past the end", reservedPastEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SMyPrefsLoad r = LoadImage(c.image);
        EXPECT_TRUE(r.existed);
        EXPECT_FALSE(r.used);
        ExpectDefaults(r.settings);
        EXPECT_EQ(ReadPrefs(), c.image);
    }
}

TEST_F(PrefsFolder, FolderInPlaceOfTheFileGivesDefaults) {
    // On POSIX systems a folder can be opened for reading and fails at the first read, so checking
    // the open alone would not be enough.
    fs::create_directory(PrefsPath());
    const SMyPrefsLoad r = CMyPrefs::Load(folder_);
    EXPECT_FALSE(r.used);
    ExpectDefaults(r.settings);
}

// Over-long strings are cut to their setting's maximum and the next string
// starts after the whole stored text.
TEST_F(PrefsFolder, OverLongStringsAreCutAndSkippedWhole) {
    // Index 3, the server name, has 40 bytes for a limit of 31. Index 14, the second login, is one
    // byte too long with 32, and index 15, its password, fits exactly with 31.
    const size_t lengths[kStringsV5] = {200, 255, 40, 40,  255, 200, 255, 200, 255,
                                        255, 255, 40, 255, 255, 32,  31,  0,   0,
                                        0,   0,   0,  0,   0,   0,   0};
    std::vector<std::string> strings;
    // Each string repeats a letter of its own, 'A' plus its index, so a reader that went on inside
    // a cut text would show the wrong letter: the server name at index 3 must be all D.
    for (size_t i = 0; i < kStringsV5; ++i) strings.emplace_back(lengths[i], char('A' + i));
    const Bytes image = Image(5, strings);
    const SMyPrefsLoad r = LoadImage(image);
    ASSERT_TRUE(r.used);
    const SMySettings& s = r.settings;
    EXPECT_EQ(s.serverName.Str(), std::string(31, 'D'));
    EXPECT_EQ(s.serverDescription.Str(), std::string(127, 'F'));
    EXPECT_EQ(s.bannerImageFile.Str(), std::string(127, 'H'));
    EXPECT_EQ(s.bannerLink.Str(), std::string(255, 'I'));
    EXPECT_EQ(s.bannerURL.Str(), std::string(255, 'J'));
    EXPECT_EQ(s.trackers[0].trackerAddress.Str(), std::string(255, 'K'));
    EXPECT_EQ(s.trackers[0].trackerLogin.Str(), std::string(31, 'L'));
    EXPECT_EQ(s.trackers[0].trackerPassword.Str(), std::string(31, 'M'));
    EXPECT_EQ(s.trackers[1].trackerAddress.Str(), std::string(255, 'N'));
    EXPECT_EQ(s.trackers[1].trackerLogin.Str(), std::string(31, 'O'));
    EXPECT_EQ(s.trackers[1].trackerPassword.Str(), std::string(31, 'P'));
    EXPECT_EQ(s.trackers[0].address.length, 255);
}

TEST_F(PrefsFolder, RulesAfterLoadingFixPortAndFirstTracker) {
    // A stored port of 0 is replaced by 5500, while 1 and 65535 at the ends of the range are left
    // alone.
    const struct {
        uint16_t storedPort;
        uint16_t port;
    } ports[] = {{0, 5500}, {1, 1}, {5500, 5500}, {65535, 65535}};
    for (const auto& c : ports) {
        Bytes image = Image(5, std::vector<std::string>(kStringsV5));
        UBytes::PutU16(&image[64], c.storedPort);
        EXPECT_EQ(LoadImage(image).settings.serverPort, c.port) << c.storedPort;
    }
    // An empty first address takes the default host and loses its login and
    // password; a set one is kept with them.
    std::vector<std::string> strings(kStringsV5);
    // Index 10, the first address, stays empty while its login and password at 11 and 12 are set.
    // They belong to no known tracker and must not go to the default host.
    strings[11] = "login";
    strings[12] = "password";
    SMySettings s = LoadImage(Image(5, strings)).settings;
    EXPECT_EQ(s.trackers[0].trackerAddress.View(), CMyPrefs::kDefaultTrackerHost);
    // The record has to follow the host that was put in, so a record built before this replacement
    // would still have length 0.
    EXPECT_EQ(s.trackers[0].address.length, CMyPrefs::kDefaultTrackerHost.size());
    EXPECT_TRUE(s.trackers[0].trackerLogin.Empty());
    EXPECT_TRUE(s.trackers[0].trackerPassword.Empty());
    strings[10] = "mine.invalid";
    s = LoadImage(Image(5, strings)).settings;
    EXPECT_EQ(s.trackers[0].trackerAddress.View(), "mine.invalid");
    EXPECT_EQ(s.trackers[0].trackerLogin.View(), "login");
    EXPECT_EQ(s.trackers[0].trackerPassword.View(), "password");
}

TEST_F(PrefsFolder, AnyNonZeroAliasResolveUIReadsAsOne) {
    const struct {
        uint8_t stored;
        uint8_t value;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {0x80, 1}, {0xFF, 1}};
    for (const auto& c : cases) {
        Bytes image = Image(5, std::vector<std::string>(kStringsV5));
        // Offset 70 is the alias byte. 0x80 and 0xFF would be negative as signed chars, so a test
        // for values above 0 could miss them.
        image[70] = c.stored;
        EXPECT_EQ(LoadImage(image).settings.aliasResolveUI, c.value) << int(c.stored);
    }
}

// --- Tracker addresses and one-word texts.

TEST(TrackerAddress, RecordTakesTheTextAndPort5499UnlessItHoldsAColon) {
    // A colon anywhere in the text gives port 0, even when the port behind it is 5499 or when the
    // text is nothing but a colon.
    const struct {
        std::string text;
        uint16_t port;
    } cases[] = {
        {"tracker.invalid", 5499},     {"10.1.2.3", 5499}, {"tracker.invalid:6000", 0},
        {"10.1.2.3:5499", 0},          {":", 0},           {"", 5499},
        {std::string(255, 'a'), 5499},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SMyTracker t;
        std::memset(t.address.text, 'z', sizeof t.address.text);  // stale bytes go
        CMyPrefs::SetTrackerAddress(t, c.text);
        EXPECT_EQ(t.trackerAddress.Str(), c.text);
        EXPECT_EQ(t.address.family, addrFamily_Name);
        EXPECT_EQ(t.address.port, c.port);
        ASSERT_EQ(t.address.length, c.text.size());
        EXPECT_EQ(std::string(t.address.text, t.address.length), c.text);
        // A text that fills the whole array leaves no room for a zero byte, so readers of the
        // record have to go by its length.
        if (c.text.size() < sizeof t.address.text) {
            EXPECT_EQ(t.address.text[c.text.size()], 0);
        }
    }
}

TEST(TrackerAddress, OneWordDropsLeadingSpaceCutsAtSpaceAndMasksNonPrinting) {
    // White space has to be recognised before non-printing bytes are masked: the vertical tab in
    // "a\vb" ends the word and does not turn into an x. Bytes above ASCII, such as 0xD2, are
    // masked like control characters.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"tracker.invalid", "tracker.invalid"},
        {"  \t\r\nhost.invalid:5499  trailing words", "host.invalid:5499"},
        {"http://b.invalid/a\x01"
         "b\x7F"
         "c\tmore",
         "http://b.invalid/axbxc"},
        {"\xD2quoted\xD3", "xquotedx"},
        {"", ""},
        {" \t ", ""},
        {"a\vb", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(CMyPrefs::OneWord(c.in), c.out) << c.in;
}

// --- Saving.

TEST_F(PrefsFolder, SaveThenLoadGivesBackEverySetting) {
    // No setting has its default value here, so one that Save or Load left out would show as a
    // difference.
    const SMySettings saved = FullSettings();
    CMyPrefs::Save(folder_, saved);
    const SMyPrefsLoad r = CMyPrefs::Load(folder_);
    ASSERT_TRUE(r.used);
    ExpectSameSettings(r.settings, saved);
}

// The image written is exactly the layout: version 5, reserved fields zero,
// aliasResolveUI as 0 or 1, reserved strings empty.
TEST(PrefsImage, BuildWritesTheLayoutExactly) {
    const Bytes image = Image(5, StringsV5());
    const auto parsed = CMyPrefsFile::Parse(image);
    ASSERT_TRUE(parsed.has_value());
    // Parsing and building without change must give the same bytes back, which also proves that no
    // string or field moved.
    EXPECT_EQ(CMyPrefsFile::Build(*parsed), image);

    SMySettings s = *parsed;
    // The record can hold any byte, so the writer has to reduce it to 1 itself and not count on
    // the rule applied when loading.
    s.aliasResolveUI = 7;
    const Bytes built = CMyPrefsFile::Build(s);
    EXPECT_EQ(built[70], 1);
    // A version-4 file is written back as version 5 with empty logins.
    const auto old = CMyPrefsFile::Parse(Image(4, std::vector<std::string>(kStringsV4)));
    ASSERT_TRUE(old.has_value());
    // The first address stays empty, so Parse does not put in the default host; that correction
    // belongs to the loading step.
    EXPECT_EQ(CMyPrefsFile::Build(*old), Image(5, std::vector<std::string>(kStringsV5)));
}

TEST_F(PrefsFolder, SavedFileIsReadableByTheOwnerOnly) {
    // An existing file open to all and a cleared umask are the worst start: neither the old mode
    // nor the umask can produce 0600 here, so Save has to set it.
    WritePrefs({1, 2, 3});
    fs::permissions(PrefsPath(), fs::perms(0644));
    const mode_t old = umask(0);
    CMyPrefs::Save(folder_, FullSettings());
    // The umask holds for the whole process, so it is put back before a check can end the test.
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(PrefsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PrefsFolder, SavingLeavesNoTemporaryFileBehind) {
    // The first save finds no file and the second one replaces a file, so both paths are checked
    // for leftovers.
    CMyPrefs::Save(folder_, FullSettings());
    CMyPrefs::Save(folder_, FullSettings());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Prefs"});
    EXPECT_TRUE(CMyPrefs::Load(folder_).used);
}

TEST_F(PrefsFolder, FailedSaveKeepsThePreviousFileAndRaises) {
    CMyPrefs::Save(folder_, FullSettings());
    const Bytes before = ReadPrefs();
    SMySettings changed = FullSettings();
    changed.serverName.Assign("changed");

    // Files may grow to 50 bytes only: the new image cannot be written.
    struct sigaction ignore = {}, previous = {};
    // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, and Save has to report it as a full disk.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Lowering just the soft limit lets an ordinary user raise it again afterwards.
    limit.rlim_cur = 50;
    setrlimit(RLIMIT_FSIZE, &limit);
    const SError e = CaughtError([&] { CMyPrefs::Save(folder_, changed); });
    // The limit and the signal setting apply to the whole process, so they are put back before the
    // checks; test output written to a file could otherwise hit the limit as well.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(e.errClass, errClass_FileSys);
    EXPECT_EQ(e.code, fsErr_DiskFull);
    EXPECT_EQ(ReadPrefs(), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
        << "the temporary file is removed";

    if (geteuid() != 0) {  // the superuser writes into any folder
        // With 0500 the owner can still enter the folder but cannot create, rename or remove
        // anything in it, which replacing a file by way of a temporary one needs.
        fs::permissions(folder_, fs::perms(0500));
        const SError denied = CaughtError([&] { CMyPrefs::Save(folder_, changed); });
        EXPECT_EQ(denied.errClass, errClass_FileSys);
        EXPECT_EQ(denied.code, fsErr_AccessDenied);
        fs::permissions(folder_, fs::perms::owner_all);
        EXPECT_EQ(ReadPrefs(), before);
    }

    // Save does not create a folder that is absent, and the system's own error code stays
    // available in osError.
    const SError missing = CaughtError([&] { CMyPrefs::Save(folder_ + "/nowhere", changed); });
    EXPECT_EQ(missing.errClass, errClass_FileSys);
    EXPECT_EQ(missing.osError, ENOENT);
}

TEST_F(PrefsFolder, TrackerPassIDIsMadeOnceAndKept) {
    // There is no file yet, so the ID exists in memory alone until the first save stores it.
    const SMyPrefsLoad first = CMyPrefs::Load(folder_);
    const uint32_t made = first.settings.trackerPassID;
    EXPECT_NE(made, 0u);
    CMyPrefs::Save(folder_, first.settings);
    // Three rounds of loading and saving show that neither step makes a new ID once one is stored.
    for (int round = 0; round < 3; ++round) {
        const SMyPrefsLoad r = CMyPrefs::Load(folder_);
        ASSERT_TRUE(r.used);
        EXPECT_EQ(r.settings.trackerPassID, made);
        CMyPrefs::Save(folder_, r.settings);
    }
    // A stored 0 is replaced by a made number, not kept.
    Bytes image = Image(5, std::vector<std::string>(kStringsV5));
    UBytes::PutU32(&image[72], 0);
    EXPECT_NE(LoadImage(image).settings.trackerPassID, 0u);
}

}  // namespace
