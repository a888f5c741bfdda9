// Category files in memory for the store tests: a storage that can fail its
// n-th write (as a server stopped just before that write would leave the
// file), a reading of the article list record that does not use the
// server's code, and a check that a file still reads whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "server/news/CNZStore.h"
#include "server/news/UNZReader.h"
#include "server/news/UNZWriter.h"

// Counts writes and fails the failAt-th one and every later one; counts
// reads and the bytes they ask for.
class CMemoryStorage final : public CNZMemoryStorage {
public:
    explicit CMemoryStorage(std::vector<uint8_t> image = {}) : CNZMemoryStorage(std::move(image)) {}

    uint32_t Read(uint64_t offset, void* buffer, uint32_t count) override {
        ++reads;
        bytesRead += count;
        return CNZMemoryStorage::Read(offset, buffer, count);
    }

    void Write(uint64_t offset, const void* buffer, uint32_t count) override {
        ++writes;
        if (failAt != 0 && writes >= failAt) RaiseError(errClass_FileSys, fsErr_DiskFull);
        CNZMemoryStorage::Write(offset, buffer, count);
    }

    uint32_t writes = 0;  // writes asked for so far
    uint32_t failAt = 0;  // this write and every later one fail (0: none)
    uint32_t reads = 0;
    uint64_t bytesRead = 0;
};

// One entry of an article list record.
struct STestArticle {
    uint32_t id = 0;
    uint32_t parentID = 0;
    uint32_t flags = 0;
    std::string title;
    std::string poster;
    std::vector<std::pair<std::string, uint16_t>> flavours;  // name, length mod 65536

    bool operator==(const STestArticle&) const = default;
};

// Reads the record by its grammar; a record that does not parse whole fails
// the test.
inline std::vector<STestArticle> ParseList(const std::vector<uint8_t>& list) {
    std::vector<STestArticle> out;
    UBytes::CReader r(list);
    uint32_t zero = 0, count = 0;
    uint8_t nameLength = 1, descLength = 1;
    EXPECT_TRUE(r.GetU32(zero) && r.GetU32(count) && r.GetU8(nameLength) && r.GetU8(descLength));
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(nameLength + descLength, 0);
    auto text = [&r](std::string& s) {
        uint8_t n = 0;
        std::span<const uint8_t> bytes;
        if (!r.GetU8(n) || !r.GetBytes(n, bytes)) return false;
        s.assign(bytes.begin(), bytes.end());
        return true;
    };
    for (uint32_t k = 0; k < count; ++k) {
        STestArticle a;
        uint16_t flavours = 0;
        bool ok = r.GetU32(a.id) && r.Skip(8) && r.GetU32(a.parentID) && r.GetU32(a.flags) &&
                  r.GetU16(flavours) && text(a.title) && text(a.poster);
        for (uint16_t f = 0; ok && f < flavours; ++f) {
            std::string name;
            uint16_t length = 0;
            ok = text(name) && r.GetU16(length);
            a.flavours.emplace_back(name, length);
        }
        EXPECT_TRUE(ok) << "entry " << k;
        if (!ok) break;
        out.push_back(a);
    }
    EXPECT_EQ(r.Remaining(), 0u);
    return out;
}

// A new category file in memory.
inline std::vector<uint8_t> NewImage(std::string_view name = "General.cnz") {
    const uint8_t id[16] = {0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    return UNZFile::NewFileImage(name, "", std::span<const uint8_t, 16>(id, 16));
}

inline const SDateStamp kTestDate{2026, 0, 1000};

// Operations on an image, each on a fresh store as the server does.
struct CTestCategory {
    CMemoryStorage storage{NewImage()};

    uint32_t Post(uint32_t parent, std::string_view title = "Title") {
        CNZStore store(storage);
        return UNZFile::AddArticle(store, parent, title, "poster", 0, kTestDate);
    }
    void AddData(uint32_t id, std::string_view flavour, std::string_view data) {
        CNZStore store(storage);
        UNZFile::AddArticleData(
            store, id, flavour,
            std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    }
    uint32_t PostWithData(uint32_t parent, std::string_view data = "text of the article") {
        uint32_t id = Post(parent);
        AddData(id, "text/plain", data);
        return id;
    }
    void Delete(uint32_t id, bool withReplies) {
        CNZStore store(storage);
        UNZFile::DeleteArticle(store, id, withReplies);
    }
    std::vector<STestArticle> List() {
        CNZStore store(storage);
        return ParseList(UNZFile::GetArticleList(store));
    }
    std::vector<uint32_t> ListedIDs() {
        std::vector<uint32_t> ids;
        for (const STestArticle& a : List()) ids.push_back(a.id);
        return ids;
    }
    std::string Data(uint32_t id, std::string_view flavour, SNZArticleInfo* info = nullptr) {
        CNZStore store(storage);
        SNZArticleData d = UNZFile::GetArticleData(store, id, flavour, info != nullptr);
        if (info) *info = d.info;
        return std::string(d.data.begin(), d.data.end());
    }
    SNZInfo Info() {
        CNZStore store(storage);
        return UNZFile::GetInfo(store);
    }
};

// The error an operation raises, or none.
template <typename F>
std::optional<SError> ErrorOf(F&& f) {
    try {
        f();
    } catch (const SError& e) {
        return e;
    }
    return std::nullopt;
}
