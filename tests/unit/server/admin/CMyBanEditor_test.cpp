/*
 * Drives the ban list editor as its window would: put text in the two fields, then add, delete,
 * select or click a check box. The fields belong to the selected entry, and their text goes back
 * into that entry before another is selected. The order of calls therefore matters, and the tests
 * look at entries, selection and fields after each step.
 */
#include "server/admin/CMyBanEditor.h"

#include <gtest/gtest.h>

#include "store/CMyBanAddress.h"

namespace {

// The address must parse, because the result is dereferenced unchecked. The fixed date lets a test
// tell a kept date from the "now" given to Add.
SBanEntry Entry(const char* address, bool enabled, const char* reason) {
    SBanEntry e;
    e.address = *CMyBanAddress::Parse(address);
    e.enabled = enabled;
    e.date.Assign("1/2/26 10:00:00");
    e.reason.Assign(reason);
    return e;
}

std::string AddressOf(const SBanEntry& e) {
    return CMyBanAddress::Text(e.address);
}

TEST(CMyBanEditor, AddAppendsAnEnabledEntryAndSelectsIt) {
    CMyBanEditor editor({Entry("1.1.1.1", false, "old")});
    editor.addressField = "10.0.0.9";
    editor.reasonField = "spam";
    editor.Add("now");
    ASSERT_EQ(editor.Entries().size(), 2u);
    const SBanEntry& added = editor.Entries()[1];
    EXPECT_TRUE(added.enabled);
    EXPECT_EQ(AddressOf(added), "10.0.0.9");
    EXPECT_EQ(added.date.View(), "now");
    EXPECT_EQ(added.reason.View(), "spam");
    EXPECT_EQ(editor.Selected(), 1u);
    // An address that does not parse gives 0.0.0.0 to a new entry.
    editor.addressField = "nonsense";
    editor.Add("now");
    // The entries are fetched again, since a reference taken before an add may not outlive it.
    EXPECT_EQ(AddressOf(editor.Entries()[2]), "0.0.0.0");
    // ... and leaves the entry selected before as it was.
    EXPECT_EQ(AddressOf(editor.Entries()[1]), "10.0.0.9");
}

// With no room to append, Add overwrites the first entry's address, reason and enabled state, so
// the ban that stood there is lost. Its old date stays and the "now" passed in goes unused.
TEST(CMyBanEditor, AFullListTakesTheNewBanInItsFirstEntryKeepingItsDate) {
    std::vector<SBanEntry> full(CMyBanEditor::kMaxEntries, Entry("2.2.2.2", false, "x"));
    CMyBanEditor editor(full);
    editor.addressField = "3.3.3.3";
    editor.reasonField = "again";
    editor.Add("now");
    ASSERT_EQ(editor.Entries().size(), CMyBanEditor::kMaxEntries);
    const SBanEntry& first = editor.Entries()[0];
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(AddressOf(first), "3.3.3.3");
    EXPECT_EQ(first.reason.View(), "again");
    EXPECT_EQ(first.date.View(), "1/2/26 10:00:00");
    EXPECT_EQ(editor.Selected(), 0u);
}

TEST(CMyBanEditor, DeleteSelectsTheEntryThatTakesItsPlaceOrTheLast) {
    CMyBanEditor editor(
        {Entry("1.0.0.1", true, "a"), Entry("1.0.0.2", true, "b"), Entry("1.0.0.3", true, "c")});
    editor.Select(1);
    editor.Delete();
    ASSERT_EQ(editor.Entries().size(), 2u);
    // Index 1 now means the former third entry, and the fields must show it. Otherwise the deleted
    // entry's text could later be written back over it.
    EXPECT_EQ(editor.Selected(), 1u);
    EXPECT_EQ(editor.addressField, "1.0.0.3");
    editor.Delete();
    // The deleted entry was the last, so index 1 no longer exists and the selection moves down to
    // 0.
    EXPECT_EQ(editor.Selected(), 0u);
    EXPECT_EQ(editor.reasonField, "a");
    editor.Delete();
    EXPECT_TRUE(editor.Entries().empty());
    EXPECT_FALSE(editor.Selected());
    EXPECT_EQ(editor.addressField, "");
    editor.Delete();  // nothing selected: nothing happens
}

TEST(CMyBanEditor, SelectingWritesTheFieldsBackFirst) {
    CMyBanEditor editor({Entry("1.0.0.1", true, "a"), Entry("1.0.0.2", true, "b")});
    editor.Select(0);
    EXPECT_EQ(editor.addressField, "1.0.0.1");
    editor.addressField = "9.9.9.9";
    editor.reasonField = "changed";
    editor.Select(1);
    EXPECT_EQ(AddressOf(editor.Entries()[0]), "9.9.9.9");
    EXPECT_EQ(editor.Entries()[0].reason.View(), "changed");
    EXPECT_EQ(editor.reasonField, "b");
    editor.addressField = "not an address";
    editor.Select(0);
    // Text that does not parse is not written back, so the entry keeps its former address.
    EXPECT_EQ(AddressOf(editor.Entries()[1]), "1.0.0.2");
}

TEST(CMyBanEditor, CheckFlipsOneEntryOrWithAltAllToTheOpposite) {
    CMyBanEditor editor(
        {Entry("1.0.0.1", true, ""), Entry("1.0.0.2", false, ""), Entry("1.0.0.3", true, "")});
    editor.ClickCheck(1, false);
    EXPECT_EQ(editor.Selected(), 1u);
    EXPECT_TRUE(editor.Entries()[1].enabled);
    editor.ClickCheck(0, false);
    EXPECT_FALSE(editor.Entries()[0].enabled);
    // Alt on a disabled entry enables every entry.
    editor.ClickCheck(0, true);
    // Before this click the states were off, on, on. Flipping each one separately would have given
    // on, off, off, so all must take the clicked entry's new state.
    for (const SBanEntry& e : editor.Entries()) EXPECT_TRUE(e.enabled);
    editor.ClickCheck(2, true);
    for (const SBanEntry& e : editor.Entries()) EXPECT_FALSE(e.enabled);
}

}  // namespace
