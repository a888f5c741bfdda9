// One category file opened for one operation: the bytes it is stored in (a
// CNZStorage, the seam that tests replace with one in memory that can fail
// the n-th write), its header as read and checked, and the bounded reads and
// writes every operation goes through (layout in UNZFormat.h).
//
// Bounds that keep a damaged file from doing harm: a read never allocates
// more than the file holds, a write never lands more than kMaxGrowth bytes
// past the file's current end (class 1 code 9 instead), and a link is only
// ever written into a block that was read as an article record (or a part)
// in the same operation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "server/news/UNZFormat.h"

class CFileRef;

// Where a category file's bytes live.
class CNZStorage {
public:
    virtual ~CNZStorage() = default;
    // Reads up to `count` bytes at the offset; fewer only at the end.
    virtual uint32_t Read(uint64_t offset, void* buffer, uint32_t count) = 0;
    // Writes all bytes at the offset (the file grows as needed), or raises.
    virtual void Write(uint64_t offset, const void* buffer, uint32_t count) = 0;
    virtual uint64_t Size() = 0;
};

// The storage of an open file reference (UFileSys::Read, Write, GetSize64).
class CNZFileStorage final : public CNZStorage {
public:
    explicit CNZFileStorage(CFileRef* file) : file_(file) {}
    uint32_t Read(uint64_t offset, void* buffer, uint32_t count) override;
    void Write(uint64_t offset, const void* buffer, uint32_t count) override;
    uint64_t Size() override;

private:
    CFileRef* file_;  // open; not owned
};

// A category file's bytes in memory (tests, the fuzz target, tools).
class CNZMemoryStorage : public CNZStorage {
public:
    explicit CNZMemoryStorage(std::vector<uint8_t> bytes = {}) : bytes(std::move(bytes)) {}
    uint32_t Read(uint64_t offset, void* buffer, uint32_t count) override;
    void Write(uint64_t offset, const void* buffer, uint32_t count) override;
    uint64_t Size() override { return bytes.size(); }

    std::vector<uint8_t> bytes;
};

class CNZStore {
public:
    // Reads and checks the header (UNZFormat::ParseHeader's errors).
    explicit CNZStore(CNZStorage& storage);

    UNZFormat::SNZHeader& Header() { return header_; }
    uint32_t BlockSize() const { return header_.blockSize; }
    uint64_t FileSize() const { return size_; }
    // Blocks that lie at least partly within the file.
    uint32_t BlocksInFile() const;
    static uint64_t OffsetOf(uint32_t block, uint32_t blockSize) {
        return UNZFormat::kHeaderSize + uint64_t(block - 1) * blockSize;
    }
    uint64_t OffsetOf(uint32_t block) const { return OffsetOf(block, header_.blockSize); }

    // Raw access: Read gives fewer bytes only at the end of the file;
    // ReadExact raises class 1 with the code when it gets fewer.
    uint32_t Read(uint64_t offset, void* buffer, uint32_t count);
    void ReadExact(uint64_t offset, void* buffer, uint32_t count, int16_t shortCode);
    void Write(uint64_t offset, const void* buffer, uint32_t count);

    // The article record in a block (class 1 code 9 for block 0, a short
    // read, or a block that is no article record).
    UNZFormat::SNZRecord ReadRecord(uint32_t block);
    // A 4-byte link field of a block (code 9 when it cannot be read).
    uint32_t ReadLink(uint32_t block, uint32_t at);
    void WriteLink(uint32_t block, uint32_t at, uint32_t value);

    // The id stored at offset 36 of a block; 0 for block 0 or a short read.
    uint32_t IDOfBlock(uint32_t block);

    // Writes the whole 512-byte header, its first 380 bytes, or the 12 bytes
    // of the allocation info.
    void WriteHeader();
    void WriteHeaderStart();
    void WriteAllocInfo();

private:
    CNZStorage& storage_;
    UNZFormat::SNZHeader header_;
    uint64_t size_ = 0;  // the file's size, kept current as it grows
};

[[noreturn]] void RaiseNZ(int16_t code, const char* where, uint32_t line);
