/*
 * Feeds user-change, user-left and list-reply fields to the client's user list and compares the
 * notices, stored users and lookups that come out. The first test is one running story: the list
 * keeps its state between calls, so each notice depends on the calls before it. The second test
 * decodes a list reply by itself, without any list object.
 */
#include "client/CUserList.h"

#include <gtest/gtest.h>

#include "framework/CFieldList.h"
#include "protocol/TransactionIDs.h"

namespace {

// Builds the four fields of a change and applies it. The same transaction serves for arrivals,
// renames and flag changes, so the notice can only come from comparing with what the list already
// holds.
void Changed(CUserList& users, uint16_t id, const std::string& nickname, uint16_t flags,
             std::string expected) {
    CFieldList fields;
    UFieldData::AddInteger(fields, field_UserID, id);
    UFieldData::AddInteger(fields, field_UserIconID, 128);
    UFieldData::AddInteger(fields, field_UserFlags, flags);
    UFieldData::AddText(fields, field_UserName, nickname);
    EXPECT_EQ(users.Apply(tran_UserChanged, fields), expected) << nickname;
}

TEST(CUserList, NoticesTellArrivalsNewNamesAndDepartures) {
    CUserList users;
    Changed(users, 7, "bob", 0, "*** bob has arrived");
    Changed(users, 7, "bob", 1, "");  // away: nothing to say
    Changed(users, 7, "robert", 1, "*** bob is now known as robert");
    // The nickname goes in as Mac Roman, where 0x8E is é, while the notice comes out as UTF-8. The
    // stored nickname keeps the original byte.
    Changed(users, 9, "caf\x8E", 0, "*** café has arrived");
    ASSERT_EQ(users.Users().size(), 2u);
    EXPECT_EQ(users.Users()[0].flags, 1);

    CFieldList left;
    UFieldData::AddInteger(left, field_UserID, 7);
    EXPECT_EQ(users.Apply(tran_UserLeft, left), "*** robert has left");
    EXPECT_EQ(users.Apply(tran_UserLeft, left), "");  // gone already
    EXPECT_EQ(users.Apply(tran_ChatLine, left), "");
    ASSERT_EQ(users.Users().size(), 1u);

    // A NICK argument: by the name as typed (UTF-8), or #ID.
    EXPECT_EQ(users.Find("café")->id, 9);
    EXPECT_EQ(users.Find("#9")->nickname, "caf\x8E");
    EXPECT_EQ(users.Find("#44")->id, 44);  // the server may know more than the list
    EXPECT_FALSE(users.Find("bob"));
    EXPECT_FALSE(users.Find("#x9"));
}

TEST(CUserList, EntriesOfAListReplyDecodeAndCutOnesAreSkipped) {
    CFieldList reply;
    const uint8_t bob[] = {0, 7, 0, 128, 0, 2, 0, 3, 'b', 'o', 'b'};
    // The name length says 9 but one byte follows, so the entry is dropped and the good one before
    // it stays.
    const uint8_t cut[] = {0, 8, 0, 128, 0, 0, 0, 9, 'x'};
    UFieldData::AddField(reply, field_UserListEntry, bob, sizeof bob);
    UFieldData::AddField(reply, field_UserListEntry, cut, sizeof cut);
    UFieldData::AddInteger(reply, field_UserID, 5);  // not an entry
    std::vector<SClientUser> users = CUserList::Decode(reply);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].id, 7);
    EXPECT_EQ(users[0].icon, 128);
    EXPECT_EQ(users[0].flags, 2);
    EXPECT_EQ(users[0].nickname, "bob");
}

}  // namespace
