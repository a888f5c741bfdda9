// The "Banned" file: its exact bytes, every damage rule of reading, the file
// whose count is 0, and saving with the backup, also when saving fails.
#include "store/CMyBanFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "framework/SError.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

// Copies the bytes as they lie in memory, so Address(10, 0, 0, 7) holds 10, 0, 0, 7 in that order
// on a host of either byte order, just as the file stores it.
uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address;
    std::memcpy(&address, bytes, 4);
    return address;
}

SBanEntry Entry(uint32_t address, std::string_view reason, bool enabled = true,
                std::string_view date = "1/2/27 10:11:12") {
    SBanEntry entry;
    entry.enabled = enabled;
    entry.address = address;
    entry.date.Assign(date);
    entry.reason.Assign(reason);
    return entry;
}

TEST(CMyBanFileFormat, BytesAreExactlyTheGrammar) {
    const SBanEntry entries[] = {Entry(Address(10, 0, 0, 7), "spam"),
                                 Entry(Address(192, 168, 1, 2), "", false, "d")};
    // Two bytes of version, here 1, then four bytes of count, here 2, with the highest byte first
    // in both.
    TBytes expected = {0, 1, 0, 0, 0, 2};
    TBytes first = {1, 10, 0, 0, 7, 15};
    const std::string date = "1/2/27 10:11:12";
    first.insert(first.end(), date.begin(), date.end());
    // The date field is 32 bytes whatever the text needs: 15 bytes of date are followed by 17
    // zeros, then by two more zero bytes. The head is thus 6 + 32 + 2 = 40 bytes, and the reason's
    // length byte sits at offset 40.
    first.resize(6 + 32 + 2, 0);
    first.insert(first.end(), {4, 's', 'p', 'a', 'm'});
    TBytes second = {0, 192, 168, 1, 2, 1, 'd'};
    second.resize(6 + 32 + 2, 0);
    second.push_back(0);
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());

    EXPECT_EQ(CMyBanFile::Build(entries), expected);
    CMyBanFile::SParsed parsed = CMyBanFile::Parse(expected);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0], entries[0]);
    EXPECT_EQ(parsed.entries[1], entries[1]);
    EXPECT_FALSE(parsed.countIsZero);
}

TEST(CMyBanFileFormat, DamageEndsTheListWhereItBegins) {
    const SBanEntry three[] = {Entry(1, "one"), Entry(2, "two"), Entry(3, "three")};
    const TBytes good = CMyBanFile::Build(three);
    // Without its reason a record takes 41 bytes. The reasons "one" and "two" add three each, so
    // the second record starts at 6 + 41 + 3 = 50 and the third at 50 + 41 + 3 = 94.
    const size_t second = 6 + 41 + 3, third = second + 41 + 3;
    // An entry that is cut, or whose length byte is over its limit of 32 for the date or 63 for
    // the reason, is dropped with those after it, so kept counts the whole entries in front of the
    // damage. A count that is too high costs no entry.
    const struct {
        const char* what;
        std::function<void(TBytes&)> damage;
        size_t kept;
    } cases[] = {
        {"intact", [](TBytes&) {}, 3},
        {"empty file", [](TBytes& b) { b.clear(); }, 0},
        {"count cut", [](TBytes& b) { b.resize(5); }, 0},
        {"version 2", [](TBytes& b) { b[1] = 2; }, 0},
        {"version 0x0101", [](TBytes& b) { b[0] = 1; }, 0},
        {"second head cut", [&](TBytes& b) { b.resize(second + 39); }, 1},
        {"second reason length missing", [&](TBytes& b) { b.resize(second + 40); }, 1},
        {"third reason cut", [&](TBytes& b) { b.resize(b.size() - 1); }, 2},
        {"count above the entries", [](TBytes& b) { b[5] = 9; }, 3},
        {"count below the entries", [](TBytes& b) { b[5] = 2; }, 2},
        {"second date length 33", [&](TBytes& b) { b[second + 5] = 33; }, 1},
        {"first reason length 64", [](TBytes& b) { b[6 + 40] = 64; }, 0},
        {"third reason length 255", [&](TBytes& b) { b[third + 40] = 255; }, 2},
    };
    for (const auto& c : cases) {
        TBytes bytes = good;
        c.damage(bytes);
        CMyBanFile::SParsed parsed = CMyBanFile::Parse(bytes);
        ASSERT_EQ(parsed.entries.size(), c.kept) << c.what;
        for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(parsed.entries[i], three[i]) << c.what;
        // A list left empty by damage must not pass for a stored count of 0, the case in which
        // loading deletes the file.
        EXPECT_FALSE(parsed.countIsZero) << c.what;
    }
}

TEST(CMyBanFileFormat, AnyEnabledByteAboveZeroEnablesAndTheListStopsAt500) {
    std::vector<SBanEntry> entries(CMyBanFile::kMaxEntries, Entry(9, "x"));
    TBytes bytes = CMyBanFile::Build(entries);
    bytes[6] = 7;
    // 500 is 0x01F4, so raising the low byte from 0xF4 to 0xF5 is enough to make 501.
    bytes[5] = 0xF5;  // count 501, and a 501st entry after the 500th
    TBytes extra = CMyBanFile::Build(std::vector<SBanEntry>{Entry(10, "y")});
    bytes.insert(bytes.end(), extra.begin() + 6, extra.end());
    CMyBanFile::SParsed parsed = CMyBanFile::Parse(bytes);
    ASSERT_EQ(parsed.entries.size(), 500u);
    EXPECT_TRUE(parsed.entries[0].enabled);
    EXPECT_EQ(parsed.entries.back().address, 9u);

    entries.push_back(Entry(10, "y"));
    // Reading cuts a list that is too long, but building one refuses it, so a caller learns that
    // an entry would be lost.
    try {
        CMyBanFile::Build(entries);
        ADD_FAILURE() << "501 entries were built";
    } catch (const SError& error) {
        EXPECT_TRUE(error.Is(errClass_General, errGen_TooLarge));
    }
}

// Gives each test a fresh folder under /tmp and deletes it with its contents afterwards, so tests
// can count the files that a save leaves.
class CMyBanFileDisk : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-banned-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path Path(const char* name) const { return folder_ / name; }
    CFileRef Folder() const { return CFileRef(folder_.string()); }
    void Write(const char* name, const TBytes& bytes) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before Load opens it.
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    TBytes Read(const char* name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return TBytes(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder_;
};

TEST_F(CMyBanFileDisk, LoadingTouchesTheFileOnlyWhenItsCountIsZero) {
    EXPECT_TRUE(CMyBanFile::Load(Folder()).empty()) << "no file, no entries";

    Write("Banned", {0, 1, 0, 0, 0, 0});
    EXPECT_TRUE(CMyBanFile::Load(Folder()).empty());
    EXPECT_FALSE(fs::exists(Path("Banned"))) << "a count of 0 deletes the file";

    // The count is 0 here too, so the version has to be judged before the count may lead to a
    // deletion.
    const TBytes otherVersion = {0, 2, 0, 0, 0, 0};
    Write("Banned", otherVersion);
    EXPECT_TRUE(CMyBanFile::Load(Folder()).empty());
    EXPECT_EQ(Read("Banned"), otherVersion) << "another version is left as it is";

    TBytes cut = CMyBanFile::Build(std::vector<SBanEntry>{Entry(1, "a"), Entry(2, "b")});
    cut.pop_back();
    Write("Banned", cut);
    EXPECT_EQ(CMyBanFile::Load(Folder()).size(), 1u);
    EXPECT_EQ(Read("Banned"), cut);
}

TEST_F(CMyBanFileDisk, SavingKeepsThePreviousListAsTheBackup) {
    const std::vector<SBanEntry> first = {Entry(1, "a")}, second = {Entry(2, "b"), Entry(3, "c")};
    // A stale backup with no Banned beside it must go, or it would pass for the list that stood
    // before this save.
    Write("Banned.bak", {1, 2, 3});
    CMyBanFile::Save(Folder(), first);
    EXPECT_EQ(Read("Banned"), CMyBanFile::Build(first));
    EXPECT_FALSE(fs::exists(Path("Banned.bak"))) << "without a Banned there is nothing to keep";

    CMyBanFile::Save(Folder(), second);
    EXPECT_EQ(Read("Banned"), CMyBanFile::Build(second));
    EXPECT_EQ(Read("Banned.bak"), CMyBanFile::Build(first));

    CMyBanFile::Save(Folder(), {});
    EXPECT_FALSE(fs::exists(Path("Banned"))) << "an empty list leaves no file";
    EXPECT_EQ(Read("Banned.bak"), CMyBanFile::Build(second));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
        << "no temporary file is left behind";
}

TEST_F(CMyBanFileDisk, FailedSaveLeavesBannedAsItWas) {
    const std::vector<SBanEntry> old = {Entry(1, "old")};
    CMyBanFile::Save(Folder(), old);
    // A folder with something in it can be neither replaced by a renamed file nor removed by a
    // plain remove, so the backup step fails even for the superuser.
    fs::create_directories(Path("Banned.bak") / "in the way");
    // The empty list is tried as well because it writes no new Banned but still needs the backup
    // before the old file may go.
    for (const std::vector<SBanEntry>& next :
         {std::vector<SBanEntry>{Entry(2, "new")}, std::vector<SBanEntry>{}}) {
        EXPECT_THROW(CMyBanFile::Save(Folder(), next), SError);
        EXPECT_EQ(Read("Banned"), CMyBanFile::Build(old));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2)
        << "no temporary file is left behind";
}

}  // namespace
