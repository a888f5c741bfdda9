// Private chat rooms against the in-process server: creation with
// invitations and their notices, joins, subjects, chat lines, leaves, the
// room's end, declines, the removal of a departed member, and the reset.
#include "server/chat/CMyChatRooms.h"

#include <gtest/gtest.h>

#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"
#include "server/chat/CMyPrivateChats.h"
#include "server/core/CMyApplication.h"
#include "tests/support/CTestLogin.h"
#include "tests/unit/server/chat/CChatTestServer.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNow{0};

// The members stand in the order in which Entries reads them, so a braced row such as {ID("bob"),
// 128, 0, "bob"} lines up with the decoded entry. The defaulted comparison lets EXPECT_EQ compare
// whole lists, order included.
struct SEntry {
    uint16_t userID, icon, flags;
    std::string nickname;
    bool operator==(const SEntry&) const = default;
};

// The user-list entries of a join reply, in order.
std::vector<SEntry> Entries(const STestTransaction& reply) {
    std::vector<SEntry> entries;
    for (const STestField* f : reply.FindAll(field_UserListEntry)) {
        const uint8_t* p = f->bytes.data();
        // An entry needs 8 bytes of fixed part before anything is read from it. A shorter one ends
        // the loop, so a malformed reply yields a shorter list and fails the caller's comparison
        // instead of reading past the field.
        if (f->bytes.size() < 8) break;
        // Bytes 0 to 5 hold the id, the icon and the flags, bytes 6 and 7 the length of the name
        // that follows. For "bob" the field is 11 bytes long, n is 3 and the name lies in bytes 8
        // to 10.
        uint16_t n = UBytes::GetU16(p + 6);
        // The stated length is capped at the bytes that are really there: an 11-byte entry
        // claiming 20 characters gives a name of 3.
        entries.push_back({UBytes::GetU16(p), UBytes::GetU16(p + 2), UBytes::GetU16(p + 4),
                           std::string(p + 8, p + 8 + std::min<size_t>(n, f->bytes.size() - 8))});
    }
    return entries;
}

class CMyChatRoomsTest : public CChatTestServer {
protected:
    // Creates a room inviting the users; returns its id (0 when refused).
    uint32_t Create(CTestClient& creator, std::initializer_list<uint32_t> invitees = {}) {
        CTestFields fields;
        // Each invitee becomes one more field_UserID in the same request, in the order given and
        // with repeats kept.
        for (uint32_t id : invitees) fields.AddInteger(field_UserID, id);
        auto reply = login.Request(creator, tran_CreatePrivateChat, fields);
        // A missing reply gives 0 as well, so a caller that goes on to use the id should first
        // check that it is not 0.
        return reply && reply->error == 0 ? reply->GetInteger(field_ChatID) : 0;
    }
    // Hands back the whole reply, because the tests look at its error, its subject and its user
    // entries. It may be empty, so it has to be tested before it is dereferenced.
    std::optional<STestTransaction> Join(CTestClient& client, uint32_t chatID) {
        CTestFields fields;
        fields.AddInteger(field_ChatID, chatID);
        return login.Request(client, tran_JoinPrivateChat, fields);
    }
    // Sends without waiting for an answer; the tests see the effect through the transactions that
    // arrive at the members. With both lists left out the request carries the room's id alone,
    // which is how a subject is cleared and a room left or declined.
    static void Send(CTestClient& client, uint16_t type, uint32_t chatID,
                     std::initializer_list<std::pair<uint16_t, std::string>> texts = {},
                     std::initializer_list<uint32_t> users = {}) {
        CTestFields fields;
        fields.AddInteger(field_ChatID, chatID);
        for (const auto& [id, text] : texts) fields.AddText(id, text);
        for (uint32_t user : users) fields.AddInteger(field_UserID, user);
        client.SendTransaction(type, fields);
    }
    // Reads the server's own record, which works because the server runs in this process. Look the
    // room up again for each check: the result is null once the last member has gone.
    const SPrivateChat* Room(uint32_t id) { return server.App().PrivateChats().Find(id); }

    // The tests unpack this with structured bindings, which go by position: changing the order of
    // the members would silently swap the users in them. The clients are owned here and disconnect
    // no earlier than the test lets go of them.
    struct SFourUsers {
        std::unique_ptr<CTestClient> bob, carol, dan, erin;
    };
    // Four talkers, of whom dan refuses private chat and erin answers
    // automatically with "back soon".
    SFourUsers FourUsers() {
        // Braced initialisers are evaluated from left to right, so the four log in in this order,
        // dan before erin.
        SFourUsers users{Talker("bob"), Talker("carol"), Talker("dan"), Talker("erin")};
        // The option value and the kind of the resulting notice are separate numbers: option 2 set
        // here comes back to an inviter as a notice of kind 3.
        login.SetClientInfo(*users.dan, ID("dan"), "dan", 2);
        login.SetClientInfo(*users.erin, ID("erin"), "erin", 4, "back soon");
        return users;
    }
};

TEST_F(CMyChatRoomsTest, CreationInvitesAndTellsTheCreatorOfRefusalsAndResponses) {
    auto [bob, carol, dan, erin] = FourUsers();
    CTestFields fields;
    // One id for each way an invitee can be treated: carol is simply invited, dan refuses, erin is
    // invited and answers, bob is the creator himself, and 999 belongs to no client. The cast
    // gives the list a single element type.
    for (uint32_t id : {ID("carol"), ID("dan"), ID("erin"), ID("bob"), uint16_t(999)})
        fields.AddInteger(field_UserID, id);
    auto reply = login.Request(*bob, tran_CreatePrivateChat, fields);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    uint32_t chatID = reply->GetInteger(field_ChatID);
    EXPECT_NE(chatID, 0u);
    // The reply also describes the creator as a member, with the id, icon, flags and name that a
    // user-list entry would carry.
    EXPECT_EQ(reply->GetInteger(field_UserID), ID("bob"));
    EXPECT_EQ(reply->GetInteger(field_UserIconID), 128u);
    EXPECT_EQ(reply->GetInteger(field_UserFlags), 0u);
    EXPECT_EQ(reply->GetText(field_UserName), "bob");
    ASSERT_NE(Room(chatID), nullptr);
    // An invitation does not make a member. Until somebody joins, the creator is alone in the
    // room.
    EXPECT_EQ(Room(chatID)->members, std::vector<uint16_t>{ID("bob")});

    // Erin is in this list because an automatic response does not hold back the invitation; it
    // adds a notice to the creator.
    for (CTestClient* invitee : {carol.get(), erin.get()}) {
        auto invitation = login.AwaitType(*invitee, tran_InviteToPrivateChat);
        ASSERT_TRUE(invitation);
        EXPECT_EQ(invitation->GetInteger(field_ChatID), chatID);
        EXPECT_EQ(invitation->GetInteger(field_UserID), ID("bob"));
        EXPECT_EQ(invitation->GetText(field_UserName), "bob");
    }
    EXPECT_FALSE(Got(*dan, tran_InviteToPrivateChat));
    EXPECT_FALSE(Got(*bob, tran_InviteToPrivateChat)) << "the creator is not invited";
    struct {
        const char* about;
        uint32_t kind;
        const char* text;
    } notices[] = {{"dan", 3, "dan does not accept private chats."}, {"erin", 4, "back soon"}};
    // The notices are taken in the order in which the request named the invitees, dan before erin,
    // so the rows must keep that order. The user in a notice is the invitee it is about, not the
    // creator who receives it.
    for (const auto& n : notices) {
        auto notice = login.AwaitType(*bob, tran_ServerMessage);
        ASSERT_TRUE(notice) << n.about;
        EXPECT_EQ(notice->GetInteger(field_UserID), ID(n.about));
        EXPECT_EQ(notice->GetText(field_UserName), n.about);
        EXPECT_EQ(notice->GetInteger(field_Options), n.kind);
        EXPECT_EQ(notice->GetText(field_Data), n.text);
    }
}

TEST_F(CMyChatRoomsTest, RepeatedInviteesAreInvitedOnceInTheOrderOfFirstMention) {
    auto [bob, carol, dan, erin] = FourUsers();
    // Carol makes this room so that bob is not in it. When he names himself in the second request
    // he is passed over as the sender, not as a member.
    uint32_t roomID = Create(*carol);
    ASSERT_NE(roomID, 0u);
    // The notices to the inviter show the order in which invitees are taken.
    const uint32_t named[] = {ID("erin"), ID("dan"), ID("erin"), ID("bob"),  ID("dan"),
                              ID("erin"), ID("bob"), ID("dan"),  ID("erin"), ID("dan")};
    struct {
        const char* what;
        uint16_t type;
    } requests[] = {{"creating", tran_CreatePrivateChat}, {"inviting", tran_InviteToPrivateChat}};
    for (const auto& r : requests) {
        SCOPED_TRACE(r.what);
        CTestFields fields;
        // Inviting needs an existing room, while creating makes its own, so the room's id goes
        // into the second request alone.
        if (r.type == tran_InviteToPrivateChat) fields.AddInteger(field_ChatID, roomID);
        for (uint32_t id : named) fields.AddInteger(field_UserID, id);
        bob->SendTransaction(r.type, fields);
        for (const char* about : {"erin", "dan"}) {
            auto notice = login.AwaitType(*bob, tran_ServerMessage);
            ASSERT_TRUE(notice) << about;
            EXPECT_EQ(notice->GetInteger(field_UserID), ID(about));
        }
        EXPECT_FALSE(Got(*bob, tran_ServerMessage)) << "one notice for each invitee";
        // The awaited invitation is taken off first, so the check after it can find nothing but a
        // second one. It also leaves erin with no old invitation when the next request is tried.
        EXPECT_TRUE(login.AwaitType(*erin, tran_InviteToPrivateChat));
        EXPECT_FALSE(Got(*erin, tran_InviteToPrivateChat)) << "one invitation for each invitee";
        EXPECT_FALSE(Got(*dan, tran_InviteToPrivateChat));
        EXPECT_FALSE(Got(*bob, tran_InviteToPrivateChat));
    }
}

TEST_F(CMyChatRoomsTest, ARequestNamingOneUserInEveryFieldInvitesItOnce) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    CTestFields fields;
    // Carol's id fills all 65535 fields, so the request is at once very large and nothing but
    // repeats. It must still be answered without error and lead to a single invitation.
    for (int i = 0; i < 65535; ++i) fields.AddInteger(field_UserID, ID("carol"));
    auto reply = login.Request(*bob, tran_CreatePrivateChat, fields);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    auto invitation = login.AwaitType(*carol, tran_InviteToPrivateChat);
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->GetInteger(field_ChatID), reply->GetInteger(field_ChatID));
    EXPECT_FALSE(Got(*carol, tran_InviteToPrivateChat));
}

TEST_F(CMyChatRoomsTest, RoomLifeFromCreationToTheLastLeave) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    auto dan = login.LogIn("deaf", "pw", "dan");  // a member without access_ReadChat
    uint32_t chatID = Create(*bob);
    ASSERT_NE(chatID, 0u);

    auto joined = Join(*carol, chatID);
    ASSERT_TRUE(joined && joined->error == 0);
    // No subject has been set yet, and the reply then leaves the field out instead of sending an
    // empty one.
    EXPECT_FALSE(joined->Has(field_ChatSubject));
    // The entries follow the order of joining, and the newcomer finds itself last in its own list.
    EXPECT_EQ(Entries(*joined),
              (std::vector<SEntry>{{ID("bob"), 128, 0, "bob"}, {ID("carol"), 128, 0, "carol"}}));
    auto newcomer = login.AwaitType(*bob, tran_ChatUserJoined);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->GetInteger(field_ChatID), chatID);
    EXPECT_EQ(newcomer->GetInteger(field_UserID), ID("carol"));
    EXPECT_EQ(newcomer->GetText(field_UserName), "carol");
    EXPECT_FALSE(Got(*carol, tran_ChatUserJoined)) << "the newcomer is not told of itself";

    // Carol did not create the room, yet she may set its subject, and she is told of the change
    // like the other member.
    Send(*carol, tran_SetChatSubject, chatID, {{field_ChatSubject, "Plans"}});
    for (CTestClient* member : {bob.get(), carol.get()}) {
        auto subject = login.AwaitType(*member, tran_ChatSubjectChanged);
        ASSERT_TRUE(subject);
        EXPECT_EQ(subject->GetInteger(field_ChatID), chatID);
        EXPECT_EQ(subject->GetText(field_ChatSubject), "Plans");
    }

    joined = Join(*dan, chatID);
    ASSERT_TRUE(joined && joined->error == 0);
    EXPECT_EQ(joined->GetText(field_ChatSubject), "Plans");
    EXPECT_EQ(Entries(*joined).size(), 3u);
    // These two also clear away the announcements of dan's first join. Without them the check
    // after the second join would find an old one and fail.
    EXPECT_TRUE(login.AwaitType(*bob, tran_ChatUserJoined));
    EXPECT_TRUE(login.AwaitType(*carol, tran_ChatUserJoined));
    // A repeated join succeeds and is answered, but the room still has three members afterwards.
    auto again = Join(*dan, chatID);
    ASSERT_TRUE(again && again->error == 0);
    EXPECT_FALSE(Got(*bob, tran_ChatUserJoined)) << "joining twice announces nothing";
    EXPECT_EQ(Room(chatID)->members.size(), 3u);

    Send(*bob, tran_SendChat, chatID, {{field_Data, "hi room"}});
    for (CTestClient* reader : {bob.get(), carol.get()}) {
        auto line = login.AwaitType(*reader, tran_ChatLine);
        ASSERT_TRUE(line);
        // The line has the format of public chat, with "bob" padded by ten spaces to 13 columns.
        // What marks it as a room's line is the chat id beside it.
        EXPECT_EQ(line->GetText(field_Data), "\r          bob:  hi room");
        EXPECT_EQ(line->GetInteger(field_ChatID), chatID);
    }
    EXPECT_FALSE(Got(*dan, tran_ChatLine)) << "a member without access_ReadChat reads no lines";

    Send(*bob, tran_SetChatSubject, chatID);  // empty: cleared
    // Dan joined after "Plans" had been announced, so this is the first subject change he
    // receives, and a missing field in it can mean only the clearing.
    auto cleared = login.AwaitType(*dan, tran_ChatSubjectChanged);
    ASSERT_TRUE(cleared) << "subjects reach every member";
    EXPECT_FALSE(cleared->Has(field_ChatSubject));
    EXPECT_TRUE(Room(chatID)->subject.Empty());

    // Leaves, one by one; the last one destroys the room.
    struct {
        // Each row builds on the ones before: told lists those still in the room after this leave,
        // first two, then one, then nobody.
        CTestClient* leaver;
        std::string nickname;
        std::vector<CTestClient*> told;
    } leaves[] = {{carol.get(), "carol", {bob.get(), dan.get()}},
                  {bob.get(), "bob", {dan.get()}},
                  {dan.get(), "dan", {}}};
    for (const auto& l : leaves) {
        uint16_t leaverID = ID(l.nickname);
        Send(*l.leaver, tran_LeavePrivateChat, chatID);
        for (CTestClient* member : l.told) {
            auto left = login.AwaitType(*member, tran_ChatUserLeft);
            ASSERT_TRUE(left) << l.nickname;
            EXPECT_EQ(left->GetInteger(field_ChatID), chatID);
            EXPECT_EQ(left->GetInteger(field_UserID), leaverID);
        }
        EXPECT_FALSE(Got(*l.leaver, tran_ChatUserLeft));
    }
    EXPECT_EQ(Room(chatID), nullptr);
    // Carol is still connected and was once a member, but the room went with dan's leave. Joining
    // it is answered with an error and a text, not with silence.
    auto closed = Join(*carol, chatID);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->error, 1u);
    EXPECT_EQ(closed->GetText(field_ErrorText),
              "Cannot join private chat because it has been closed already.");
}

TEST_F(CMyChatRoomsTest, InvitationsSkipMembersAndDeclinesReachTheReaders) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    auto dan = login.LogIn("deaf", "pw", "dan");
    auto erin = Talker("erin");
    uint32_t chatID = Create(*bob);
    ASSERT_TRUE(Join(*carol, chatID));
    ASSERT_TRUE(Join(*dan, chatID));
    // Both names are passed over, carol as a member and erin as the sender. That carol received
    // nothing is checked further down, after the next request, and that check covers both.
    Send(*erin, tran_InviteToPrivateChat, chatID, {}, {ID("carol"), ID("erin")});
    EXPECT_FALSE(Got(*erin, tran_InviteToPrivateChat)) << "the inviter invites not itself";
    Send(*carol, tran_InviteToPrivateChat, chatID, {}, {ID("bob"), ID("erin")});
    auto invitation = login.AwaitType(*erin, tran_InviteToPrivateChat);
    ASSERT_TRUE(invitation) << "the inviter need not be a member";
    EXPECT_EQ(invitation->GetInteger(field_UserID), ID("carol"));
    EXPECT_FALSE(Got(*bob, tran_InviteToPrivateChat)) << "members are not invited";
    EXPECT_FALSE(Got(*carol, tran_InviteToPrivateChat));
    // This test creates a single room, so the id after it belongs to none.
    Send(*carol, tran_InviteToPrivateChat, chatID + 1, {}, {ID("erin")});
    EXPECT_FALSE(Got(*erin, tran_InviteToPrivateChat)) << "no such room";

    // Erin has not joined, yet her decline is accepted and appears as a chat line of the room.
    // Being a chat line, it passes over dan, who may not read chat.
    Send(*erin, tran_DeclinePrivateChat, chatID);
    for (CTestClient* reader : {bob.get(), carol.get()}) {
        auto line = login.AwaitType(*reader, tran_ChatLine);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->GetText(field_Data), "\r<<< \"erin\" declined invitation to chat >>>");
        EXPECT_EQ(line->GetInteger(field_ChatID), chatID);
    }
    EXPECT_FALSE(Got(*dan, tran_ChatLine));
    EXPECT_FALSE(Got(*erin, tran_ChatLine)) << "the decliner is no member";
}

TEST_F(CMyChatRoomsTest, ADepartedClientLeavesItsRoomsBeforeEverybodyHearsItLeft) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    // Looked up while bob is still connected; the checks below need his id after he has gone.
    uint16_t bobID = ID("bob");
    // One room keeps a member when bob goes and the other loses its last, so a single departure
    // shows both outcomes.
    uint32_t shared = Create(*bob);
    uint32_t alone = Create(*bob);
    ASSERT_TRUE(Join(*carol, shared));
    bob->Close();
    // Accepts either kind of notice, so the one returned is whichever came first. Awaiting the
    // room's notice alone would pass in both orders and prove nothing about which is sent earlier.
    auto left = login.Await(*carol, [](const STestTransaction& t) {
        return !t.isReply && (t.type == tran_ChatUserLeft || t.type == tran_UserLeft);
    });
    ASSERT_TRUE(left);
    EXPECT_EQ(left->type, tran_ChatUserLeft);
    EXPECT_EQ(left->GetInteger(field_ChatID), shared);
    EXPECT_EQ(left->GetInteger(field_UserID), bobID);
    auto gone = login.AwaitType(*carol, tran_UserLeft);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->GetInteger(field_UserID), bobID);
    EXPECT_EQ(Room(alone), nullptr);
    ASSERT_NE(Room(shared), nullptr);
    EXPECT_EQ(Room(shared)->members, std::vector<uint16_t>{ID("carol")});
    carol->Close();
    // The server notices the close while its loop is pumped. Carol was the last member of the
    // shared room, so no room may remain once she has been removed.
    server.PumpUntil([&] { return server.App().Clients().Empty(); });
    EXPECT_TRUE(server.App().PrivateChats().Chats().empty());
}

TEST_F(CMyChatRoomsTest, RoomRequestsShareTheMessageWindowWithMessagesAndBroadcasts) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    uint32_t chatID = 0;
    // Seven rounds of a message, a broadcast and a creation make 21 requests, all let through; the
    // invitation after the loop is the 22nd. The numbered texts keep the sendings different, so
    // that the ban for repeated text cannot come first.
    for (int i = 0; i < 7; ++i) {
        CTestFields message;
        message.AddInteger(field_UserID, ID("carol")).AddInteger(field_Options, 1);
        message.AddText(field_Data, "m" + std::to_string(i));
        bob->SendTransaction(tran_SendPrivateMessage, message);
        CTestFields news;
        news.AddText(field_Data, "b" + std::to_string(i));
        bob->SendTransaction(tran_Broadcast, news);
        chatID = Create(*bob);
        ASSERT_NE(chatID, 0u) << i;
    }
    EXPECT_EQ(server.App().PrivateChats().Chats().size(), 7u);
    Send(*bob, tran_InviteToPrivateChat, chatID, {}, {ID("carol")});
    EXPECT_TRUE(login.AwaitClosed(*bob)) << "the 22nd in the window";
    EXPECT_TRUE(server.LogHas("Autobanned for flooding"));
    // All seven broadcasts sent before the limit was reached arrive, while the invitation that
    // broke it is not passed on.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(login.AwaitType(*carol, tran_Broadcast)) << i;
    EXPECT_FALSE(Got(*carol, tran_InviteToPrivateChat));
}

TEST_F(CMyChatRoomsTest, AResetFreesEveryRoomAndRestartsTheCounter) {
    auto bob = Talker("bob");
    ASSERT_NE(Create(*bob), 0u);
    ASSERT_NE(Create(*bob), 0u);
    // Two creations have moved the counter on to 3, so a return to its first value below is a real
    // change.
    EXPECT_EQ(server.App().PrivateChats().Counter(), 3);
    SError error;
    error.errClass = errClass_General;
    error.code = errGen_BadState;
    // One hundred errors are still tolerated and the 101st resets the server. The log line is then
    // asserted first, so that the checks after it are known to look at a server that was reset.
    for (int i = 0; i < 101; ++i) server.App().ShowError(error);
    ASSERT_TRUE(server.LogHas("SERVER RESET - too many errors"));
    EXPECT_TRUE(server.App().PrivateChats().Chats().empty());
    EXPECT_EQ(server.App().PrivateChats().Counter(), CMyPrivateChats::kFirstCounter);
}

}  // namespace
