/*
 * Turns the settings into one byte image: a zeroed fixed block filled in at set offsets, then
 * strings appended in file order. The pointer into the fixed block is used only before the first
 * append, since appending may move the vector's storage.
 */
#include "tests/support/STestPrefs.h"

#include <algorithm>

#include "framework/UBytes.h"

namespace {

constexpr size_t kFixedSize = 76;

void PutBounds(uint8_t* p, const STestBounds& b) {
    UBytes::PutU16(p, uint16_t(b.left));
    UBytes::PutU16(p + 2, uint16_t(b.top));
    UBytes::PutU16(p + 4, uint16_t(b.right));
    UBytes::PutU16(p + 6, uint16_t(b.bottom));
}

void PutString(std::vector<uint8_t>& out, const std::string& text) {
    // The length has to fit one byte: a text of 300 bytes becomes the byte 255 and the first 255
    // bytes of the text.
    size_t n = std::min<size_t>(text.size(), 255);
    out.push_back(uint8_t(n));
    out.insert(out.end(), text.begin(), text.begin() + n);
}

}  // namespace

std::vector<uint8_t> STestPrefs::Encode() const {
    std::vector<uint8_t> out(kFixedSize, 0);
    uint8_t* p = out.data();
    UBytes::PutU16(p, version);
    UBytes::PutU16(p + 2, windowFlags);
    PutBounds(p + 4, toolsWinBounds);
    PutBounds(p + 12, logWinBounds);
    PutBounds(p + 20, statsWinBounds);
    // 28..59 reserved, zero.
    UBytes::PutU32(p + 60, optionFlags);
    UBytes::PutU16(p + 64, serverPort);
    UBytes::PutU16(p + 66, maxDownloads);
    UBytes::PutU16(p + 68, maxDownloadsPerClient);
    p[70] = aliasResolveUI;
    // Byte 71 is skipped and keeps the zero from the vector's fill.
    UBytes::PutU32(p + 72, trackerPassID);

    const std::string none;
    // Strings have no tags and are told apart by position alone, so the empty ones must be written
    // too.
    for (const std::string* s : {&none, &none, &none, &serverName, &none, &serverDescription, &none,
                                 &bannerImageFile, &bannerLink, &bannerURL})
        PutString(out, *s);
    for (const STestTracker& tracker : trackers) {
        PutString(out, tracker.address);
        if (version != 4) PutString(out, tracker.login);
        PutString(out, tracker.password);
    }
    return out;
}
