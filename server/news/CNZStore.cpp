/*
 * Gives block-level access to a news file through a storage that is either a file or a byte
 * vector. CNZStore parses the header and notes the size when it is built, and later reads are
 * checked against that noted size, which Write moves on. Bytes changed in the storage behind its
 * back are therefore not noticed. Records and links are found by block number, with 0 standing for
 * no block, and the header is written back whole or in part.
 */
#include "server/news/CNZStore.h"

#include <algorithm>
#include <array>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UFileSys.h"

using namespace UNZFormat;

void RaiseNZ(int16_t code, const char* where, uint32_t line) {
    RaiseErrorAt(errClass_General, code, where, line);
}

// ------------------------------------------------------------ file storage

uint32_t CNZFileStorage::Read(uint64_t offset, void* buffer, uint32_t count) {
    return UFileSys::Read(file_, offset, buffer, count);
}

void CNZFileStorage::Write(uint64_t offset, const void* buffer, uint32_t count) {
    UFileSys::Write(file_, offset, buffer, count);
}

uint64_t CNZFileStorage::Size() {
    return UFileSys::GetSize64(file_);
}

// ---------------------------------------------------------- memory storage

uint32_t CNZMemoryStorage::Read(uint64_t offset, void* buffer, uint32_t count) {
    if (offset >= bytes.size()) return 0;
    // The minimum is taken in 64 bits before narrowing. With 100 bytes held, a read of 16 at
    // offset 90 returns 10.
    const uint32_t n = uint32_t(std::min<uint64_t>(count, bytes.size() - offset));
    std::copy_n(bytes.begin() + offset, n, static_cast<uint8_t*>(buffer));
    return n;
}

void CNZMemoryStorage::Write(uint64_t offset, const void* buffer, uint32_t count) {
    // A write past the end fills the gap with zeros: with 100 bytes held, 8 bytes at offset 120
    // make 128, and 100 to 119 are zero.
    if (bytes.size() < offset + count) bytes.resize(offset + count, 0);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    std::copy(in, in + count, bytes.begin() + offset);
}

// ------------------------------------------------------------------ store

namespace {

SNZHeader ReadHeaderFrom(CNZStorage& storage) {
    std::array<uint8_t, kHeaderSize> bytes{};
    uint32_t n = storage.Read(0, bytes.data(), kHeaderSize);
    // ParseHeader gets just the bytes that were read, so it can tell a short file from one whose
    // header holds zeros.
    return ParseHeader(std::span<const uint8_t>(bytes.data(), n));
}

}  // namespace

CNZStore::CNZStore(CNZStorage& storage)
    : storage_(storage), header_(ReadHeaderFrom(storage)), size_(storage.Size()) {}

uint32_t CNZStore::BlocksInFile() const {
    // Keeps the unsigned subtraction below from wrapping round for a file no longer than its
    // header.
    if (size_ <= kHeaderSize) return 0;
    uint64_t blocks = BlocksFor(size_ - kHeaderSize, header_.blockSize);
    return uint32_t(std::min<uint64_t>(blocks, UINT32_MAX));
}

uint32_t CNZStore::Read(uint64_t offset, void* buffer, uint32_t count) {
    if (offset >= size_ || count == 0) return 0;
    return storage_.Read(offset, buffer, count);
}

// `shortCode` lets the caller say what a short read means at that place.
void CNZStore::ReadExact(uint64_t offset, void* buffer, uint32_t count, int16_t shortCode) {
    if (Read(offset, buffer, count) != count) RaiseNZ(shortCode, "CNZStore::ReadExact", __LINE__);
}

void CNZStore::Write(uint64_t offset, const void* buffer, uint32_t count) {
    // Stops a wild offset, such as one from a damaged link, from stretching the storage. It is
    // tested before the count, so an empty write there raises too.
    if (offset > size_ + kMaxGrowth) RaiseNZ(errNZ_Damaged, "CNZStore::Write", __LINE__);
    if (count == 0) return;
    storage_.Write(offset, buffer, count);
    // Comes after the storage write, so a write that raises leaves the noted size alone.
    // Overwriting inside the file does not change it.
    size_ = std::max(size_, offset + count);
}

SNZRecord CNZStore::ReadRecord(uint32_t block) {
    if (block == 0) RaiseNZ(errNZ_Damaged, "CNZStore::ReadRecord", __LINE__);
    std::array<uint8_t, kRecordSize> bytes;
    ReadExact(OffsetOf(block), bytes.data(), kRecordSize, errNZ_Damaged);
    return ParseRecord(bytes);
}

uint32_t CNZStore::ReadLink(uint32_t block, uint32_t at) {
    if (block == 0) RaiseNZ(errNZ_Damaged, "CNZStore::ReadLink", __LINE__);
    uint8_t bytes[4];
    ReadExact(OffsetOf(block) + at, bytes, 4, errNZ_Damaged);
    return UBytes::GetU32(bytes);
}

void CNZStore::WriteLink(uint32_t block, uint32_t at, uint32_t value) {
    uint8_t bytes[4];
    UBytes::PutU32(bytes, value);
    Write(OffsetOf(block) + at, bytes, 4);
}

// Unlike ReadRecord and ReadLink, this does not raise for block 0 or for a block past the end of
// the file; both give id 0.
uint32_t CNZStore::IDOfBlock(uint32_t block) {
    if (block == 0) return 0;
    uint8_t bytes[4];
    if (Read(OffsetOf(block) + kIDAt, bytes, 4) != 4) return 0;
    return UBytes::GetU32(bytes);
}

void CNZStore::WriteHeader() {
    std::array<uint8_t, kHeaderSize> bytes = BuildHeader(header_);
    Write(0, bytes.data(), kHeaderSize);
    // `raw` is updated after the write, so it keeps the old bytes if writing raises.
    header_.raw = bytes;
}

// Writes the first kCheckedHeaderSize bytes and copies the same stretch to `raw`. Changes to later
// header fields stay in memory and reach neither the storage nor `raw` here.
void CNZStore::WriteHeaderStart() {
    std::array<uint8_t, kHeaderSize> bytes = BuildHeader(header_);
    Write(0, bytes.data(), kCheckedHeaderSize);
    std::copy_n(bytes.begin(), kCheckedHeaderSize, header_.raw.begin());
}

// Writes the allocation part at its own offset and leaves the header bytes around it untouched, in
// the storage and in `raw` alike.
void CNZStore::WriteAllocInfo() {
    std::array<uint8_t, kHeaderSize> bytes = BuildHeader(header_);
    Write(kAllocInfoAt, bytes.data() + kAllocInfoAt, kAllocInfoSize);
    std::copy_n(bytes.begin() + kAllocInfoAt, kAllocInfoSize, header_.raw.begin() + kAllocInfoAt);
}
