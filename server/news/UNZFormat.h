// The byte layout of a news category file, written down once. Every integer
// is unsigned and big-endian; block n (n >= 1) starts at byte
// 512 + (n - 1) * blockSize; block number 0 means "none" everywhere.
//
//   file        := header:512 block*
//   header      := magic:"CVNZ" version:u32(2) uniqueID:16
//                  postCounter:u32 secondCounter:u32 blockSize:u32
//                  reserved:8 articleCount:u32 firstThread:u32 lastThread:u32
//                  nextArticleID:u32
//                  allocInfo                      -- offsets 60..71, rewritten in place
//                  indexBlock:u32 indexMask:u32 reserved:12
//                  nameLength:u8 name:31          -- offset 92, length <= 31
//                  descLength:u8 description:255  -- offset 124, length <= 255
//                  reserved:132                   -- offset 380, zero
//   allocInfo   := bitmapStart:u32 bitmapLength:u32 searchHint:u32
//   bitmap      := bit{bitmapLength * blockSize * 8}  -- at block bitmapStart;
//                  bit k (in byte k/8 under 0x80 >> k%8) set: block k + 1 in use
//   bucketTable := bucket{indexMask + 1}              -- at block indexBlock
//   bucket      := firstBlock:u32 count:u32           -- 0 0 when empty
//   bucketList  := entry{count}                       -- ceil(8 count / blockSize)
//                                                        consecutive blocks from firstBlock
//   entry       := articleID:u32 recordBlock:u32      -- ascending ids, no gaps;
//                                                        article i is in bucket i & indexMask
//   part        := nextPart:u32 payloadLength:u32 flavourLength:u8 flavour
//                  zero{to PartHeaderLength} payload zero{to the end of its last block}
//                                                     -- ceil((header + payload) / blockSize)
//                                                        consecutive blocks
//   article     := part with flavour "application/x-cvnewsitem" and this 128-byte payload,
//                  filling one block (its block number is the article's block):
//                  articleID:u32 prevSibling:u32 nextSibling:u32 parent:u32 firstReply:u32
//                  date:8 flags:u32 titleLength:u8 title:63 posterLength:u8 poster:31
//                  -- nextPart of an article is its first data part; each article is
//                     the head of its chain, data parts follow in the order added
//   date        := year:u16 msecs:u16 seconds:u32
//
// Siblings (top-level articles, or the replies of one article) are a doubly
// linked list in posting order: the header's firstThread and lastThread are
// the two ends of the top-level list, a parent's firstReply the start of its
// reply list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "framework/PString.h"
#include "framework/UDateTime.h"
#include "framework/UFileTypes.h"

namespace UNZFormat {

constexpr uint32_t kMagic = FourCC("CVNZ");
constexpr uint32_t kVersion = 2;
constexpr uint32_t kFileType = FourCC("CVNZ");
constexpr uint32_t kFileCreator = FourCC("CVNS");

constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kCheckedHeaderSize = 380;  // what every operation reads and checks
constexpr uint32_t kAllocInfoAt = 60;
constexpr uint32_t kAllocInfoSize = 12;
constexpr uint32_t kNewFileSize = 1024;
constexpr uint32_t kDefaultBlockSize = 256;
constexpr uint32_t kDefaultIndexMask = 31;

// Bounds a stored file must keep; beyond them it counts as damaged, so that
// no value read from a file makes an operation allocate or write without
// bound. An article record must fit in one block.
constexpr uint32_t kMinBlockSize = 164;
constexpr uint32_t kMaxBlockSize = 65536;
constexpr uint32_t kMaxIndexMask = 65535;
// No write lands further than this past the file's current end.
constexpr uint64_t kMaxGrowth = 16u << 20;

// Part and article layout.
constexpr uint32_t kPartNextAt = 0;
constexpr uint32_t kPartLengthAt = 4;
constexpr uint32_t kPartFlavourAt = 8;  // the flavour's length byte
constexpr uint32_t kMaxDataFlavour = 31;
constexpr std::string_view kArticleFlavour = "application/x-cvnewsitem";
constexpr uint32_t kArticlePayload = 128;
constexpr uint32_t kRecordSize = 164;  // what is read of an article's block
constexpr uint32_t kIDAt = 36;
constexpr uint32_t kPrevAt = 40;
constexpr uint32_t kNextAt = 44;
constexpr uint32_t kParentAt = 48;
constexpr uint32_t kFirstReplyAt = 52;
constexpr uint32_t kDateAt = 56;
constexpr uint32_t kFlagsAt = 64;
constexpr uint32_t kTitleAt = 68;
constexpr uint32_t kPosterAt = 132;
constexpr uint32_t kMaxTitle = 63;
constexpr uint32_t kMaxPoster = 31;
constexpr uint32_t kBucketSize = 8;
constexpr uint32_t kEntrySize = 8;

// Loop bounds: walks along link fields, the parts looked at when reading,
// listing and freeing, and the steps of unlinking.
constexpr int kMaxWalkSteps = 100;
constexpr int kMaxReadParts = 30;
constexpr int kMaxListParts = 32;
constexpr int kMaxFreeParts = 64;
constexpr int kMaxUnlinkSteps = 100;

// Class 1 error codes of the store besides the general ones (7 bad version,
// 8 not a category file, 11 an index or bitmap read that falls short, 1 no
// blocks could be allocated).
constexpr int16_t errNZ_Damaged = 9;    // short read, broken chain, damaged record
constexpr int16_t errNZ_NotFound = 12;  // article or flavour not found

// (n AND NOT 3) + 12: 9 + n rounded up to a multiple of 4.
constexpr uint32_t PartHeaderLength(uint32_t flavourLength) {
    return (flavourLength & ~3u) + 12;
}

// The header fields every operation uses; the raw 512 bytes are kept so that
// writing the header back leaves every byte it does not name as it was.
struct SNZHeader {
    std::array<uint8_t, kHeaderSize> raw{};
    std::array<uint8_t, 16> uniqueID{};
    uint32_t postCounter = 1;
    uint32_t secondCounter = 1;
    uint32_t blockSize = kDefaultBlockSize;
    uint32_t articleCount = 0;
    uint32_t firstThread = 0;
    uint32_t lastThread = 0;
    uint32_t nextArticleID = 1;
    uint32_t bitmapStart = 1;
    uint32_t bitmapLength = 1;
    uint32_t searchHint = 1;
    uint32_t indexBlock = 2;
    uint32_t indexMask = kDefaultIndexMask;
    PStr31 name;
    PStr255 description;
};

// Reads a header from the first bytes of a file: fewer than 380 bytes raise
// class 1 code 9, a wrong magic code 8, a version other than 2 code 7, a
// block size or index mask outside the bounds above code 8. Bytes 380..511
// are taken when present (else zero).
SNZHeader ParseHeader(std::span<const uint8_t> bytes);
// The header's bytes with its fields written into the kept raw image.
std::array<uint8_t, kHeaderSize> BuildHeader(const SNZHeader& header);

// One article record (the first 164 bytes of its block).
struct SNZRecord {
    uint32_t firstData = 0;
    uint32_t id = 0;
    uint32_t prev = 0;
    uint32_t next = 0;
    uint32_t parent = 0;
    uint32_t firstReply = 0;
    SDateStamp date;
    uint32_t flags = 0;
    PStr63 title;
    PStr31 poster;
};

// A block that does not start as an article record (payload length 128,
// flavour "application/x-cvnewsitem") raises class 1 code 9.
SNZRecord ParseRecord(std::span<const uint8_t, kRecordSize> bytes);
// Writes the record into the first 164 bytes of a zeroed block buffer.
void BuildRecord(const SNZRecord& record, std::span<uint8_t> block);

// The fields of a part header.
struct SNZPartHeader {
    uint32_t next = 0;
    uint32_t payloadLength = 0;
    uint8_t flavourLength = 0;
};
SNZPartHeader ParsePartHeader(std::span<const uint8_t, 9> bytes);

// Blocks a run of `bytes` bytes occupies.
constexpr uint64_t BlocksFor(uint64_t bytes, uint32_t blockSize) {
    return (bytes + blockSize - 1) / blockSize;
}

}  // namespace UNZFormat
