// Parsing and building the fixed records of a category file (grammar in
// UNZFormat.h). Pure functions over byte views; no file access.
#include "server/news/UNZFormat.h"

#include <algorithm>
#include <cstring>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace UNZFormat {

namespace {

using UBytes::GetU16;
using UBytes::GetU32;
using UBytes::PutU16;
using UBytes::PutU32;

// Takes the line from the caller, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void RaiseBad(int16_t code, uint32_t line) {
    RaiseErrorAt(errClass_General, code, "UNZFormat", line);
}

// The initializer is positional, so SDateStamp must declare its members in the stored order: two
// 16-bit values, then the 32-bit one.
SDateStamp GetDate(const uint8_t* p) {
    return SDateStamp{GetU16(p), GetU16(p + 2), GetU32(p + 4)};
}

}  // namespace

// Checks only the magic, the version and two bounds. Block numbers and bitmap fields pass through
// as stored, so their users must check them.
SNZHeader ParseHeader(std::span<const uint8_t> bytes) {
    // The furthest byte read below is the description's last, 125 + 254 = 379, so 380 bytes cover
    // every fixed offset.
    if (bytes.size() < kCheckedHeaderSize) RaiseBad(errNZ_Damaged, __LINE__);
    const uint8_t* p = bytes.data();
    // Tested before the version, so a foreign file is reported as a bad format and not as a bad
    // version.
    if (GetU32(p) != kMagic) RaiseBad(errGen_BadFormat, __LINE__);
    if (GetU32(p + 4) != kVersion) RaiseBad(errGen_BadVersion, __LINE__);
    SNZHeader h;
    std::copy_n(p, std::min<size_t>(bytes.size(), kHeaderSize), h.raw.begin());
    std::copy_n(p + 8, 16, h.uniqueID.begin());
    h.postCounter = GetU32(p + 24);
    h.secondCounter = GetU32(p + 28);
    h.blockSize = GetU32(p + 32);
    h.articleCount = GetU32(p + 44);
    h.firstThread = GetU32(p + 48);
    h.lastThread = GetU32(p + 52);
    h.nextArticleID = GetU32(p + 56);
    h.bitmapStart = GetU32(p + 60);
    h.bitmapLength = GetU32(p + 64);
    h.searchHint = GetU32(p + 68);
    h.indexBlock = GetU32(p + 72);
    h.indexMask = GetU32(p + 76);
    // The stored length may exceed the 31-byte field, and the clamp keeps the copy out of the
    // description. The description needs none: one length byte cannot exceed its 255 characters.
    h.name.Assign(p + 93, std::min<uint8_t>(p[92], 31));
    h.description.Assign(p + 125, p[124]);
    if (h.blockSize < kMinBlockSize || h.blockSize > kMaxBlockSize)
        RaiseBad(errGen_BadFormat, __LINE__);
    if (h.indexMask > kMaxIndexMask) RaiseBad(errGen_BadFormat, __LINE__);
    return h;
}

std::array<uint8_t, kHeaderSize> BuildHeader(const SNZHeader& h) {
    // Starting from the raw image preserves the bytes no field covers, such as 36 to 43 and 80 to
    // 91.
    std::array<uint8_t, kHeaderSize> out = h.raw;
    uint8_t* p = out.data();
    PutU32(p, kMagic);
    PutU32(p + 4, kVersion);
    std::copy(h.uniqueID.begin(), h.uniqueID.end(), p + 8);
    PutU32(p + 24, h.postCounter);
    PutU32(p + 28, h.secondCounter);
    PutU32(p + 32, h.blockSize);
    PutU32(p + 44, h.articleCount);
    PutU32(p + 48, h.firstThread);
    PutU32(p + 52, h.lastThread);
    PutU32(p + 56, h.nextArticleID);
    PutU32(p + 60, h.bitmapStart);
    PutU32(p + 64, h.bitmapLength);
    PutU32(p + 68, h.searchHint);
    PutU32(p + 72, h.indexBlock);
    PutU32(p + 76, h.indexMask);
    // Clears the length byte and all 31 characters, so a shorter name leaves no tail of the old
    // one.
    std::memset(p + 92, 0, 32);
    p[92] = uint8_t(h.name.Length());
    std::memcpy(p + 93, h.name.Chars(), h.name.Length());
    std::memset(p + 124, 0, 256);
    p[124] = uint8_t(h.description.Length());
    std::memcpy(p + 125, h.description.Chars(), h.description.Length());
    return out;
}

SNZRecord ParseRecord(std::span<const uint8_t, kRecordSize> bytes) {
    const uint8_t* p = bytes.data();
    // The view has the expected 24 characters whatever the length byte says, so it stays inside
    // the record; the length byte is compared separately.
    const std::string_view flavour(reinterpret_cast<const char*>(p + kPartFlavourAt + 1),
                                   kArticleFlavour.size());
    if (GetU32(p + kPartLengthAt) != kArticlePayload ||
        p[kPartFlavourAt] != kArticleFlavour.size() || flavour != kArticleFlavour)
        RaiseBad(errNZ_Damaged, __LINE__);
    SNZRecord r;
    r.firstData = GetU32(p + kPartNextAt);
    r.id = GetU32(p + kIDAt);
    r.prev = GetU32(p + kPrevAt);
    r.next = GetU32(p + kNextAt);
    r.parent = GetU32(p + kParentAt);
    r.firstReply = GetU32(p + kFirstReplyAt);
    r.date = GetDate(p + kDateAt);
    r.flags = GetU32(p + kFlagsAt);
    // A length byte of 200 is cut to 63. The title's characters end at 69 + 63 = 132, just where
    // the poster's length byte sits.
    r.title.Assign(p + kTitleAt + 1, std::min<uint8_t>(p[kTitleAt], kMaxTitle));
    r.poster.Assign(p + kPosterAt + 1, std::min<uint8_t>(p[kPosterAt], kMaxPoster));
    return r;
}

// Only the characters in use are written, and bytes 33 to 35 after the flavour are skipped. Old
// contents would survive there, so the buffer must arrive zeroed and hold at least kRecordSize
// bytes.
void BuildRecord(const SNZRecord& r, std::span<uint8_t> block) {
    uint8_t* p = block.data();
    PutU32(p + kPartNextAt, r.firstData);
    PutU32(p + kPartLengthAt, kArticlePayload);
    p[kPartFlavourAt] = uint8_t(kArticleFlavour.size());
    std::memcpy(p + kPartFlavourAt + 1, kArticleFlavour.data(), kArticleFlavour.size());
    PutU32(p + kIDAt, r.id);
    PutU32(p + kPrevAt, r.prev);
    PutU32(p + kNextAt, r.next);
    PutU32(p + kParentAt, r.parent);
    PutU32(p + kFirstReplyAt, r.firstReply);
    UDateTime::PutStamp(p + kDateAt, r.date);
    PutU32(p + kFlagsAt, r.flags);
    p[kTitleAt] = uint8_t(r.title.Length());
    std::memcpy(p + kTitleAt + 1, r.title.Chars(), r.title.Length());
    p[kPosterAt] = uint8_t(r.poster.Length());
    std::memcpy(p + kPosterAt + 1, r.poster.Chars(), r.poster.Length());
}

// The span's fixed size rules out a short input at compile time. The values are not checked here;
// ChainRuns compares the resulting length with the file size.
SNZPartHeader ParsePartHeader(std::span<const uint8_t, 9> bytes) {
    return SNZPartHeader{GetU32(bytes.data()), GetU32(bytes.data() + 4), bytes[8]};
}

}  // namespace UNZFormat
