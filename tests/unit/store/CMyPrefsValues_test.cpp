/*
 * Checks how settings are read from text, set by name and shown again. The field readers are
 * lenient and take the number a text begins with, while Set wants the whole value to be valid and
 * returns a description of the problem, or nothing when the value was taken. What Show returns is
 * then compared with what Set was given.
 */
#include "store/CMyPrefsValues.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(CMyPrefsValues, NumberFieldsReadLikeTheOptionsWindow) {
    // Numbers wrap to 16 bits: 70000 - 65536 = 4464, and -5 gives 65531. The limit becomes 1
    // wherever those bits, taken as signed, are below 1, so 40000, which would be -25536, ends as
    // 1.
    struct {
        const char* text;
        uint16_t port;   // NumberField
        uint16_t limit;  // DownloadLimitField
    } cases[] = {
        {"0x1F", 31, 31},    {"017", 15, 15}, {"70000", 4464, 4464}, {"-5", 65531, 1},
        {"0", 0, 1},         {"", 0, 1},      {"12abc", 12, 12},     {"  42", 42, 42},
        {"40000", 40000, 1}, {"junk", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CMyPrefsValues::NumberField(c.text), c.port) << c.text;
        EXPECT_EQ(CMyPrefsValues::DownloadLimitField(c.text), c.limit) << c.text;
    }
    // Only the first 63 characters count.
    EXPECT_EQ(CMyPrefsValues::NumberField(std::string(63, '0') + "7"), 0);
}

TEST(CMyPrefsValues, SetTakesWholeValuesInRangeAndRefusesTheRest) {
    struct {
        const char* name;
        const char* value;
        bool taken;
    } cases[] = {
        {"serverPort", "0x1600", true},
        {"serverPort", "65534", true},
        {"serverPort", "65535", false},
        {"serverPort", "0", false},
        {"serverPort", "12abc", false},
        {"serverPort", "", false},
        {"maxDownloads", "32767", true},
        {"maxDownloads", "32768", false},
        {"maxDownloads", "-1", false},
        {"optLocalBanner", "1", true},
        {"bannerURL", "http://x/y", true},
        {"bannerURL", " http://x", false},
        {"trackerAddress2", "t.example:5498", true},
        {"trackerAddress2", "a b", false},
        {"serverName", "Caf\xC3\xA9", true},  // UTF-8, stored as Mac Roman
        {"serverName", "", true},
        {"windowFlags", "8", false},
        {"trackerPassID", "0", false},
        {"nothing", "1", false},
    };
    for (const auto& c : cases) {
        // Each row starts from the defaults, so an earlier value cannot hide a refused one that
        // was stored.
        SMySettings settings = CMyPrefs::Defaults();
        SMySettings before = settings;
        std::optional<std::string> problem = CMyPrefsValues::Set(settings, c.name, c.value);
        EXPECT_EQ(!problem, c.taken) << c.name << " " << c.value << ": " << problem.value_or("");
        if (problem) {
            EXPECT_EQ(settings.serverPort, before.serverPort);
        }
    }
}

TEST(CMyPrefsValues, WhatIsSetIsWhatIsShown) {
    SMySettings settings = CMyPrefs::Defaults();
    ASSERT_FALSE(CMyPrefsValues::Set(settings, "serverPort", "0x1600"));
    ASSERT_FALSE(CMyPrefsValues::Set(settings, "optLogConnects", "1"));
    ASSERT_FALSE(CMyPrefsValues::Set(settings, "optPlaySounds", "0"));
    ASSERT_FALSE(CMyPrefsValues::Set(settings, "serverName", "Caf\xC3\xA9"));
    ASSERT_FALSE(CMyPrefsValues::Set(settings, "trackerAddress2", "t.example:5498"));
    ASSERT_FALSE(CMyPrefsValues::Set(settings, "trackerPassword2", "hidden"));
    EXPECT_EQ(settings.serverPort, 0x1600);
    // Each option changes its own bit: from the default 0x30, optLogConnects adds 0x08 and
    // optPlaySounds takes away 0x10, which leaves 0x28.
    EXPECT_EQ(settings.optionFlags, uint32_t(optConfirmQuit | optLogConnects));
    EXPECT_EQ(settings.serverName.Str(), "Caf\x8E");
    EXPECT_EQ(settings.trackers[1].address.port, 0) << "the port comes from the text";

    std::map<std::string, std::string> shown;
    // A name that Show leaves out reads as an empty string from the map and fails its check below.
    for (const auto& [name, value] : CMyPrefsValues::Show(settings)) shown[name] = value;
    EXPECT_EQ(shown["serverPort"], "5632");
    EXPECT_EQ(shown["optionFlags"], "0x28");
    EXPECT_EQ(shown["optLogConnects"], "1");
    EXPECT_EQ(shown["serverName"], "Caf\xC3\xA9");
    EXPECT_EQ(shown["trackerAddress2"], "t.example:5498");
    EXPECT_EQ(shown["trackerPassword2"], "********") << "passwords are never shown";
    EXPECT_EQ(shown["logWinBounds"], "0 0 0 0");
}

}  // namespace
