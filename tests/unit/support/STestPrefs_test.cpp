// The "Prefs" image the fixture writes: offsets of the fixed part, and the
// order of the strings in both versions.
#include "tests/support/STestPrefs.h"

#include <gtest/gtest.h>

#include "framework/UBytes.h"

namespace {

TEST(STestPrefs, FixedPartAndStringsLieWhereTheServerReadsThem) {
    STestPrefs prefs;
    prefs.serverPort = 0x1234;
    prefs.optionFlags = 0x800000FF;
    prefs.logWinBounds = {-1, 2, 300, 400};
    prefs.aliasResolveUI = 1;
    prefs.trackerPassID = 0xCAFEF00D;
    prefs.serverName = "N";
    prefs.serverDescription = "DD";
    prefs.bannerURL = "U";
    // The last of the five trackers is the filled one, so the four before it show that an empty
    // tracker still takes three length bytes.
    prefs.trackers[4] = {"127.0.0.1:9", "L", "P"};
    std::vector<uint8_t> image = prefs.Encode();

    const uint8_t* p = image.data();
    EXPECT_EQ(UBytes::GetU16(p), 5);
    EXPECT_EQ(UBytes::GetU16(p + 2), 7);
    // The first and last bounds lie at 12 and 18, two bytes each; -1 needs the signed reader, as
    // an unsigned one would give 65535.
    EXPECT_EQ(UBytes::GetI16(p + 12), -1);
    EXPECT_EQ(UBytes::GetI16(p + 18), 400);
    EXPECT_EQ(UBytes::GetU32(p + 60), 0x800000FFu);
    EXPECT_EQ(UBytes::GetU16(p + 64), 0x1234);
    EXPECT_EQ(UBytes::GetU16(p + 66), 100);
    EXPECT_EQ(UBytes::GetU16(p + 68), 10);
    EXPECT_EQ(p[70], 1);
    EXPECT_EQ(UBytes::GetU32(p + 72), 0xCAFEF00Du);
    const std::vector<uint8_t> strings = {
        0,  0,   0,   1,   'N', 0,   2,   'D', 'D', 0,   0,   0,   1, 'U',  // names and banner
        0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,            // four empty trackers
        11, '1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '9', 1, 'L', 1, 'P'};
    // The comparison runs to the end of the image, so a byte too many after the last tracker fails
    // as well.
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 76, image.end()), strings);
}

TEST(STestPrefs, EmptyVersionFourFileIsTheSmallestWellFormedOne) {
    STestPrefs prefs;
    prefs.version = 4;
    prefs.trackers[0].login = "dropped in version 4";
    EXPECT_EQ(prefs.Encode().size(), 96u);
    prefs.version = 5;
    // Version 5 adds a login length byte for each of the five trackers, 5 in all, and the 20
    // characters of the login that version 4 left out.
    EXPECT_EQ(prefs.Encode().size(), 96u + 5 + 20);
}

}  // namespace
