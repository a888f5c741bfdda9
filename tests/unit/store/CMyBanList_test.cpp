// The permanent ban list: what is enforced after loading and saving,
// disabled and removed entries, the 500-entry rule of a new ban, and a save
// that fails.
#include "store/CMyBanList.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "framework/SError.h"

namespace {

namespace fs = std::filesystem;

// The reason is derived from the address, so entries differ in their text as well and a mixed-up
// one fails the comparison of whole entries.
SBanEntry Entry(uint32_t address, bool enabled = true) {
    SBanEntry entry;
    entry.enabled = enabled;
    entry.address = address;
    entry.date.Assign("today");
    entry.reason.Assign("r" + std::to_string(address));
    return entry;
}

// Each test starts with an empty folder and a list that has loaded nothing.
class CMyBanListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-banlist-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder_ = pattern;
        list_ = std::make_unique<CMyBanList>(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string folder_;
    std::unique_ptr<CMyBanList> list_;
};

TEST_F(CMyBanListTest, OnlyEnabledEntriesAreEnforcedInFileOrder) {
    list_->SaveBanEntries(std::vector<SBanEntry>{Entry(30), Entry(10, false), Entry(20)});
    // Saving alone puts the new list in force; no load is needed after it.
    EXPECT_EQ(list_->EnforcedAddresses(), (std::vector<uint32_t>{30, 20}));
    EXPECT_TRUE(list_->IsPermanentlyBanned(20));
    EXPECT_FALSE(list_->IsPermanentlyBanned(10));

    // A second list over the same folder shares nothing with the first but the file, and enforces
    // nothing until LoadEnforcedBans has read it.
    CMyBanList atStart(folder_);
    EXPECT_FALSE(atStart.IsPermanentlyBanned(30)) << "nothing is enforced before loading";
    atStart.LoadEnforcedBans();
    EXPECT_EQ(atStart.EnforcedAddresses(), (std::vector<uint32_t>{30, 20}));
}

TEST_F(CMyBanListTest, DisabledEntriesStayInTheFileRemovedOnesLeaveNoFile) {
    list_->SaveBanEntries(std::vector<SBanEntry>{Entry(1), Entry(2)});
    list_->SaveBanEntries(std::vector<SBanEntry>{Entry(1, false), Entry(2, false)});
    EXPECT_EQ(list_->LoadBanEntries().size(), 2u);
    EXPECT_TRUE(list_->EnforcedAddresses().empty());

    list_->SaveBanEntries({});
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "Banned"));
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "Banned.bak"));
    EXPECT_TRUE(list_->LoadBanEntries().empty());
    EXPECT_TRUE(list_->EnforcedAddresses().empty());
}

TEST_F(CMyBanListTest, NewBanIsAppendedUntil500ThenTakesThePlaceOfTheFirst) {
    list_->AddPermanentBan(7, std::string(80, 'w'));
    std::vector<SBanEntry> entries = list_->LoadBanEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_EQ(entries[0].reason.View(), std::string(63, 'w')) << "cut to 63 bytes";
    // The caller passes no date, so AddPermanentBan has to fill it in itself.
    EXPECT_FALSE(entries[0].date.Empty());

    std::vector<SBanEntry> full;
    // Addresses 1 to 500 fill the list, so the next ban overwrites index 0, which held address 1,
    // and the entries at 1 to 499 keep their places.
    for (uint32_t i = 1; i <= 500; ++i) full.push_back(Entry(i));
    list_->SaveBanEntries(full);
    list_->AddPermanentBan(9999, "");
    entries = list_->LoadBanEntries();
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries[0].address, 9999u);
    EXPECT_TRUE(entries[0].reason.Empty());
    for (size_t i = 1; i < 500; ++i) ASSERT_EQ(entries[i], full[i]) << i;
    EXPECT_TRUE(list_->IsPermanentlyBanned(9999));
    EXPECT_FALSE(list_->IsPermanentlyBanned(1));
    EXPECT_EQ(list_->EnforcedAddresses().size(), 500u);
}

TEST_F(CMyBanListTest, FailedSaveKeepsTheEnforcedList) {
    list_->SaveBanEntries(std::vector<SBanEntry>{Entry(1)});
    // A filled folder named Banned.bak makes the backup step fail, and with it both kinds of save.
    fs::create_directories(fs::path(folder_) / "Banned.bak" / "in the way");
    EXPECT_THROW(list_->AddPermanentBan(2, "new"), SError);
    EXPECT_THROW(list_->SaveBanEntries({}), SError);
    // The enforced list may change only once the file is written; otherwise it would hold 2 as
    // well, or nothing, while the file still bans just 1.
    EXPECT_EQ(list_->EnforcedAddresses(), std::vector<uint32_t>{1});
    EXPECT_EQ(list_->LoadBanEntries().size(), 1u);
}

}  // namespace
