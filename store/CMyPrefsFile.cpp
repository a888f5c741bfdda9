// The preferences file, every integer big-endian:
//
//   prefs    = fixed strings trailer
//   fixed    = version:u16                 5 (4 is read too)
//              windowFlags:u16
//              toolsWinBounds:bounds logWinBounds:bounds statsWinBounds:bounds
//              reserved:32                 zero, ignored
//              optionFlags:u32 serverPort:u16 maxDownloads:u16
//              maxDownloadsPerClient:u16
//              aliasResolveUI:u8           written 0 or 1, non-zero reads as 1
//              reserved:u8                 zero, ignored
//              trackerPassID:u32           76 bytes in all
//   bounds   = left:i16 top:i16 right:i16 bottom:i16
//   strings  = reserved31 reserved reserved31 serverName(31)
//              reserved serverDescription(127) reserved
//              bannerImageFile(127) bannerLink(255) bannerURL(255)
//              tracker tracker tracker tracker tracker
//   tracker  = trackerAddress(255) trackerLogin(31) trackerPassword(31)  version 5
//            | trackerAddress(255) trackerPassword(31)                   version 4
//   reserved = pstr                        written empty, skipped
//   pstr     = length:u8 text:length       Mac Roman, no terminator
//   trailer  = any bytes, ignored
//
// (n) is the setting's maximum: a longer stored text is cut to it on reading.
#include "store/CMyPrefsFile.h"

#include "framework/UBytes.h"

namespace {

using UBytes::CReader;

constexpr size_t kReservedBytes = 32;

bool GetBounds(CReader& in, SMyWinBounds& b) {
    uint16_t v[4];
    for (uint16_t& x : v)
        if (!in.GetU16(x)) return false;
    b = {int16_t(v[0]), int16_t(v[1]), int16_t(v[2]), int16_t(v[3])};
    return true;
}

// One length-prefixed string; false when its length byte or text lies past
// the end. A reserved string (out null) is only skipped.
template <size_t N>
bool GetString(CReader& in, TPString<N>* out) {
    uint8_t length = 0;
    std::span<const uint8_t> text;
    if (!in.GetU8(length) || !in.GetBytes(length, text)) return false;
    if (out) out->Assign(text.data(), text.size());
    return true;
}
bool SkipString(CReader& in) {
    return GetString<255>(in, nullptr);
}

bool GetFixedPart(CReader& in, SMySettings& s) {
    uint8_t alias = 0, spare = 0;
    bool ok = in.Skip(2) && in.GetU16(s.windowFlags) && GetBounds(in, s.toolsWinBounds) &&
              GetBounds(in, s.logWinBounds) && GetBounds(in, s.statsWinBounds) &&
              in.Skip(kReservedBytes) && in.GetU32(s.optionFlags) && in.GetU16(s.serverPort) &&
              in.GetU16(s.maxDownloads) && in.GetU16(s.maxDownloadsPerClient) && in.GetU8(alias) &&
              in.GetU8(spare) && in.GetU32(s.trackerPassID);
    s.aliasResolveUI = alias != 0 ? 1 : 0;
    return ok;
}

bool GetStrings(CReader& in, SMySettings& s, bool withLogins) {
    bool ok = SkipString(in) && SkipString(in) && SkipString(in) && GetString(in, &s.serverName) &&
              SkipString(in) && GetString(in, &s.serverDescription) && SkipString(in) &&
              GetString(in, &s.bannerImageFile) && GetString(in, &s.bannerLink) &&
              GetString(in, &s.bannerURL);
    for (SMyTracker& t : s.trackers) {
        ok = ok && GetString(in, &t.trackerAddress) &&
             (!withLogins || GetString(in, &t.trackerLogin)) && GetString(in, &t.trackerPassword);
    }
    return ok;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    PutU16(out, uint16_t(v >> 16));
    PutU16(out, uint16_t(v));
}
void PutBounds(std::vector<uint8_t>& out, const SMyWinBounds& b) {
    for (int16_t v : {b.left, b.top, b.right, b.bottom}) PutU16(out, uint16_t(v));
}
void PutString(std::vector<uint8_t>& out, std::string_view text) {
    out.push_back(uint8_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void PutFixedPart(std::vector<uint8_t>& out, const SMySettings& s) {
    PutU16(out, CMyPrefsFile::kVersion);
    PutU16(out, s.windowFlags);
    PutBounds(out, s.toolsWinBounds);
    PutBounds(out, s.logWinBounds);
    PutBounds(out, s.statsWinBounds);
    out.insert(out.end(), kReservedBytes, 0);
    PutU32(out, s.optionFlags);
    PutU16(out, s.serverPort);
    PutU16(out, s.maxDownloads);
    PutU16(out, s.maxDownloadsPerClient);
    out.push_back(s.aliasResolveUI != 0 ? 1 : 0);
    out.push_back(0);
    PutU32(out, s.trackerPassID);
}

void PutStrings(std::vector<uint8_t>& out, const SMySettings& s) {
    const std::string_view reserved;
    for (std::string_view text :
         {reserved, reserved, reserved, s.serverName.View(), reserved, s.serverDescription.View(),
          reserved, s.bannerImageFile.View(), s.bannerLink.View(), s.bannerURL.View()})
        PutString(out, text);
    for (const SMyTracker& t : s.trackers) {
        PutString(out, t.trackerAddress.View());
        PutString(out, t.trackerLogin.View());
        PutString(out, t.trackerPassword.View());
    }
}

}  // namespace

namespace CMyPrefsFile {

std::optional<SMySettings> Parse(std::span<const uint8_t> image) {
    if (image.size() < kMinSize) return std::nullopt;
    const uint16_t version = UBytes::GetU16(image.data());
    if (version != kVersion && version != kOldVersion) return std::nullopt;
    SMySettings s;
    CReader in(image);
    if (!GetFixedPart(in, s) || !GetStrings(in, s, version == kVersion)) return std::nullopt;
    CMyPrefs::BuildTrackerAddresses(s);
    return s;
}

std::vector<uint8_t> Build(const SMySettings& settings) {
    std::vector<uint8_t> out;
    out.reserve(kFixedSize + 10 + 255 * 8);
    PutFixedPart(out, settings);
    PutStrings(out, settings);
    return out;
}

}  // namespace CMyPrefsFile
