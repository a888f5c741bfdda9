// The server's settings as a test writes them into "Prefs", with every
// default of a fresh server, coded here on its own so that tests check the
// server's reader against an independent writer.
//
// File grammar (big-endian, version 5; version 4 differs only in trackers):
//   prefs    := fixed strings
//   fixed    := version:u16 windowFlags:u16 toolsWinBounds logWinBounds
//               statsWinBounds reserved:32 optionFlags:u32 serverPort:u16
//               maxDownloads:u16 maxDownloadsPerClient:u16 aliasResolveUI:u8
//               reserved:u8 trackerPassID:u32                      (76 bytes)
//   bounds   := left:i16 top:i16 right:i16 bottom:i16
//   strings  := "" "" "" serverName "" serverDescription ""
//               bannerImageFile bannerLink bannerURL tracker{5}
//   tracker  := address login password     (version 5)
//             | address password           (version 4)
//   string   := length:u8 bytes:length      ("" is the single byte 0)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Bits of optionFlags.
constexpr uint32_t kTestOptRegisterWithTrackers = 0x01;
constexpr uint32_t kTestOptLogDownloads = 0x02;
constexpr uint32_t kTestOptLogUploads = 0x04;
constexpr uint32_t kTestOptLogConnects = 0x08;
constexpr uint32_t kTestOptPlaySounds = 0x10;
constexpr uint32_t kTestOptConfirmQuit = 0x20;
constexpr uint32_t kTestOptLogAccountChanges = 0x40;
constexpr uint32_t kTestOptLocalBanner = 0x80;

struct STestBounds {
    int16_t left = 0, top = 0, right = 0, bottom = 0;
};

struct STestTracker {
    std::string address;  // host or dotted address, optionally ":port"
    std::string login;    // not written in version 4
    std::string password;
};

struct STestPrefs {
    uint16_t version = 5;
    uint16_t windowFlags = 7;
    STestBounds toolsWinBounds, logWinBounds, statsWinBounds;
    uint32_t optionFlags = kTestOptPlaySounds | kTestOptConfirmQuit;
    uint16_t serverPort = 5500;
    uint16_t maxDownloads = 100;
    uint16_t maxDownloadsPerClient = 10;
    uint8_t aliasResolveUI = 0;  // written as it is, so tests can store any byte
    uint32_t trackerPassID = 0;  // 0: the server makes a random one
    // Texts are Mac Roman bytes; each is written with at most 255 bytes (the
    // server cuts longer ones to the setting's own maximum on reading).
    std::string serverName;
    std::string serverDescription;
    std::string bannerImageFile;
    std::string bannerLink;
    std::string bannerURL;
    std::array<STestTracker, 5> trackers;

    // The whole file image.
    std::vector<uint8_t> Encode() const;
};
