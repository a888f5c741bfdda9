// Public chat, private messages and broadcasts against the in-process server:
// the line format, who reads and who may send, the spam and flood bans, and
// the refusal and automatic-response notices.
#include "server/chat/CMyChat.h"

#include <gtest/gtest.h>

#include "protocol/TransactionIDs.h"
#include "tests/support/CTestLogin.h"
#include "tests/unit/server/chat/CChatTestServer.h"

namespace {

using std::chrono::milliseconds;
// A wait of zero: the calls given it report what is there at that moment. The server has to be
// pumped beforehand, or a check that nothing came would pass too early.
constexpr milliseconds kNow{0};

// Right-aligned in 13 columns, as every plain line of "bob" begins.
const std::string kBob = "\r          bob:  ";

TEST(CMyChatLine, PrefixAndLineFollowTheFormat) {
    // Longer than the 8192 bytes at which a line stops. The prefix of "bob" takes 17 of them, so
    // the last row keeps 8175 of the 9000 characters.
    std::string longText(9000, 'x');
    std::string returns(8192, '\r');
    // A text with n carriage returns gives n + 1 prefixed pieces: an empty text is a bare prefix,
    // and "\r" alone is two of them. An action uses the shorter " *** bob " form and repeats it in
    // the same way.
    struct {
        const char* nickname;
        bool action;
        std::string text;
        std::string line;
    } cases[] = {
        {"bob", false, "hello\rworld", kBob + "hello" + kBob + "world"},
        {"bob", false, "", kBob},
        {"bob", false, "\r", kBob + kBob},
        {"bob", true, "waves", "\r *** bob waves"},
        {"bob", true, "a\rb", "\r *** bob a\r *** bob b"},
        {"abcdefghijklmnopq", false, "x", "\rabcdefghijklm:  x"},  // cut to 13
        {"", false, "x", "\r" + std::string(13, ' ') + ":  x"},
        {"bob", false, longText, (kBob + longText).substr(0, 8192)},
    };
    for (const auto& c : cases) {
        // The prefix is built once and handed to ChatLine, which puts it at the start and in place
        // of each carriage return.
        PStr63 prefix = CMyChat::ChatPrefix(PStr31(c.nickname), c.action);
        EXPECT_EQ(CMyChat::ChatLine(prefix, c.text), c.line) << c.nickname << " " << c.text;
    }
    // Every carriage return grows into a whole prefix; the line still stops
    // at 8192 bytes, within the prefix that reaches it.
    std::string line = CMyChat::ChatLine(CMyChat::ChatPrefix(PStr31("bob"), false), returns);
    // In full this would be 8193 prefixes of 17 bytes, or 139281 bytes. The cut at 8192 leaves 481
    // whole prefixes and the first 15 bytes of the next.
    EXPECT_EQ(line.size(), 8192u);
    EXPECT_EQ(line.substr(0, 2 * kBob.size()), kBob + kBob);
}

class CMyChatTest : public CChatTestServer {
protected:
    // Sends no chat id, which makes the line public. The options field is left out when it is 0,
    // so plain lines are tested without it.
    static void SendChat(CTestClient& client, std::string_view text, uint32_t options = 0) {
        CTestFields fields;
        fields.AddText(field_Data, text);
        if (options) fields.AddInteger(field_ChatOptions, options);
        client.SendTransaction(tran_SendChat, fields);
    }

    // An empty text or quote leaves its field out altogether. The kind defaults to 1, the ordinary
    // message, which is the one that automatic responses answer.
    static CTestFields Message(uint16_t to, std::string_view text, uint32_t kind = 1,
                               std::string_view quote = {}) {
        CTestFields fields;
        fields.AddInteger(field_UserID, to).AddInteger(field_Options, kind);
        if (!text.empty()) fields.AddText(field_Data, text);
        if (!quote.empty()) fields.AddText(field_QuotedText, quote);
        return fields;
    }

    // Keeps "no line came" apart from an empty line. An empty optional equals no string, so a
    // comparison with the expected text fails cleanly when nothing arrives.
    std::optional<std::string> AwaitLine(CTestClient& client) {
        auto line = login.AwaitType(client, tran_ChatLine);
        if (!line) return std::nullopt;
        return line->GetText(field_Data);
    }
};

TEST_F(CMyChatTest, LinesReachEveryReaderWithTheSendersPrefix) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    auto dan = login.LogIn("deaf", "pw", "dan");
    // Option 1 turns the text into an action. In both forms a carriage return in the text starts a
    // new line with the prefix repeated.
    struct {
        uint32_t options;
        const char* text;
        std::string line;
    } cases[] = {
        {0, "hello\rworld", kBob + "hello" + kBob + "world"},
        {1, "waves", "\r *** bob waves"},
        {1, "waves\ragain", "\r *** bob waves\r *** bob again"},
    };
    for (const auto& c : cases) {
        SendChat(*bob, c.text, c.options);
        EXPECT_EQ(AwaitLine(*carol), c.line) << c.text;
        // The sender's copy is taken as a whole transaction because its fields matter too: a
        // public line has no chat id, which is what tells it from a room's line.
        auto own = login.AwaitType(*bob, tran_ChatLine);
        ASSERT_TRUE(own) << "the sender reads its own line";
        EXPECT_EQ(own->GetText(field_Data), c.line);
        EXPECT_FALSE(own->Has(field_ChatID));
    }
    EXPECT_FALSE(Got(*dan, tran_ChatLine)) << "no line without access_ReadChat";
    // Reading and sending are separate rights: dan has seen none of the lines above, yet his own
    // reaches carol. She has taken all the earlier ones, so his is the next she gets.
    SendChat(*dan, "I can send");
    EXPECT_EQ(AwaitLine(*carol), "\r          dan:  I can send");
}

TEST_F(CMyChatTest, SenderWithoutSendChatIsToldAndNothingIsRelayed) {
    auto carol = Talker("carol");
    auto mute = login.LogIn("mute", "pw", "mute");
    SendChat(*mute, "anyone?");
    // The refusal arrives as a server message of its own, marked by the chat options field, and it
    // goes to the sender alone.
    auto told = login.AwaitType(*mute, tran_ServerMessage);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->GetInteger(field_ChatOptions), 1u);
    EXPECT_EQ(told->GetText(field_Data), "You are not allowed to participate in chat.");
    EXPECT_FALSE(Got(*carol, tran_ChatLine));
    EXPECT_FALSE(Got(*mute, tran_ChatLine));
}

TEST_F(CMyChatTest, TheSixthIdenticalLineBansAndAnotherLineInBetweenResetsTheCount) {
    // The second row has ten "same" in all, but "other" splits them into two runs of five, each
    // one short of the ban. A count that ignored the line in between would ban bob there too.
    struct {
        std::vector<const char*> texts;
        bool banned;
    } cases[] = {
        {{"same", "same", "same", "same", "same", "same"}, true},
        {{"same", "same", "same", "same", "same", "other", "same", "same", "same", "same", "same"},
         false},
    };
    // The reader stays for both rounds while bob logs in anew in each, so bob starts each round
    // with a fresh count.
    auto reader = Talker("reader");
    for (const auto& c : cases) {
        auto bob = Talker("bob");
        for (const char* text : c.texts) SendChat(*bob, text);
        // The line that brings the ban is not relayed: six sent means five received in the first
        // round, while all eleven arrive in the second.
        size_t relayed = c.banned ? c.texts.size() - 1 : c.texts.size();
        // Takes off exactly the relayed lines, so that the later check on the reader can find only
        // one too many.
        for (size_t i = 0; i < relayed; ++i) ASSERT_TRUE(AwaitLine(*reader)) << i;
        if (c.banned) {
            EXPECT_TRUE(login.AwaitClosed(*bob));
            EXPECT_TRUE(server.LogHas("Autobanned for Chat Spam"));
        } else {
            EXPECT_FALSE(Got(*bob, tran_ServerMessage));
            EXPECT_FALSE(bob->IsClosedByPeer(kNow));
        }
        EXPECT_FALSE(Got(*reader, tran_ChatLine)) << "nothing after the ban";
        bob->Close();
        // The next round logs in under the same nickname, so the old bob must be gone from the
        // user list first.
        server.PumpUntil([&] { return login.UserID("bob") == 0; });
    }
}

TEST_F(CMyChatTest, ChatAndPrivateMessagesShareTheRepeatCount) {
    // Six sendings of one text, alternating; the kind of the sixth names the ban.
    struct {
        bool chatFirst;
        const char* ban;
    } cases[] = {{true, "Autobanned for Message Spam"}, {false, "Autobanned for Chat Spam"}};
    auto carol = Talker("carol");
    uint16_t carolID = login.UserID("carol");
    for (const auto& c : cases) {
        // Makes sure that the ban found in the log at the end of the round was written in this
        // round.
        EXPECT_FALSE(server.LogHas(c.ban));
        auto bob = Talker("bob");
        for (int i = 0; i < 6; ++i) {
            // With chatFirst the even turns are chat, so the sixth sending, i = 5, is a private
            // message and the ban names Message Spam. Without it the sixth is chat. Each kind is
            // sent three times, so separate counts would never reach six.
            if ((i % 2 == 0) == c.chatFirst) {
                SendChat(*bob, "hi");
            } else {
                bob->SendTransaction(tran_SendPrivateMessage, Message(carolID, "hi"));
            }
        }
        EXPECT_TRUE(login.AwaitClosed(*bob));
        EXPECT_TRUE(server.LogHas(c.ban));
        server.PumpUntil([&] { return login.UserID("bob") == 0; });
    }
}

TEST_F(CMyChatTest, The115thShortLineInAWindowBansForFlooding) {
    auto reader = Talker("reader");
    auto bob = Talker("bob");
    // The lines are the numbers 0 to 114, all different, which keeps the rule against repeated
    // text out of the way and leaves the flood rule to act.
    for (int i = 0; i < 115; ++i) SendChat(*bob, std::to_string(i));
    for (int i = 0; i < 114; ++i) ASSERT_EQ(AwaitLine(*reader), kBob + std::to_string(i));
    EXPECT_TRUE(login.AwaitClosed(*bob));
    EXPECT_TRUE(server.LogHas("Autobanned for flooding"));
    EXPECT_FALSE(Got(*reader, tran_ChatLine));
}

TEST_F(CMyChatTest, PrivateMessageNoticesFollowTheOptionsOfBothSides) {
    // Option 1 refuses messages, 4 answers automatically, and 5 is both. In the row with 5 the
    // message is held back, yet the notice is the automatic response, not the refusal. The last
    // row shows that a sender who refuses messages gets no notice even though its own message is
    // delivered.
    struct {
        uint32_t targetOptions;
        uint32_t senderOptions;
        bool delivered;
        uint32_t noticeKind;  // 0: none
        std::string noticeText;
    } cases[] = {
        {0, 0, true, 0, ""},
        {1, 0, false, 2, "carol does not accept private messages."},
        {1, 1, false, 0, ""},  // a sender that refuses messages is told nothing
        {4, 0, true, 4, "gone fishing"},
        {5, 0, false, 4, "gone fishing"},
        {4, 1, true, 0, ""},
    };
    int row = 0;
    for (const auto& c : cases) {
        // The trace shows the row counted from 0, while the texts below use the value after the
        // increment, so the first message reads "hello 1". Sending and checking see the same value
        // because it does not change in between.
        SCOPED_TRACE(row++);
        auto bob = Talker("bob");
        auto carol = Talker("carol");
        uint16_t bobID = login.UserID("bob"), carolID = login.UserID("carol");
        // The response text is set in all rows, also where option 4 is off, which shows that the
        // text alone causes no notice.
        login.SetClientInfo(*carol, carolID, "carol", c.targetOptions, "gone fishing");
        if (c.senderOptions) login.SetClientInfo(*bob, bobID, "bob", c.senderOptions);
        auto reply = login.Request(*bob, tran_SendPrivateMessage,
                                   Message(carolID, "hello " + std::to_string(row), 1, "quoted"));
        // The reply is an empty success even where the message is held back. If the sender learns
        // of a refusal at all, it is from the separate notice.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, 0u);
        EXPECT_TRUE(reply->fields.empty());
        if (c.noticeKind) {
            auto notice = login.AwaitType(*bob, tran_ServerMessage);
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->GetInteger(field_Options), c.noticeKind);
            EXPECT_EQ(notice->GetText(field_Data), c.noticeText);
            // A notice carries the id and name of the target, whereas the delivered message below
            // carries those of the sender.
            EXPECT_EQ(notice->GetInteger(field_UserID), carolID);
            EXPECT_EQ(notice->GetText(field_UserName), "carol");
        } else {
            EXPECT_FALSE(Got(*bob, tran_ServerMessage));
        }
        if (c.delivered) {
            auto message = login.AwaitType(*carol, tran_ServerMessage);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->GetInteger(field_Options), 1u);
            EXPECT_EQ(message->GetText(field_Data), "hello " + std::to_string(row));
            EXPECT_EQ(message->GetText(field_QuotedText), "quoted");
            EXPECT_EQ(message->GetInteger(field_UserID), bobID);
            EXPECT_EQ(message->GetText(field_UserName), "bob");
        } else {
            EXPECT_FALSE(Got(*carol, tran_ServerMessage));
        }
        bob->Close();
        carol->Close();
        // Both must have left before the next row logs in under the same nicknames, and each row
        // starts with options that no earlier row has set.
        server.PumpUntil([&] { return server.App().Clients().Empty(); });
    }
}

TEST_F(CMyChatTest, SentKindsTwoAndThreeCarryTheSendersRefusalText) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    uint16_t carolID = login.UserID("carol");
    // With the automatic response switched on, the silence checked at the end says something:
    // three messages go to a user who would have answered an ordinary one.
    login.SetClientInfo(*carol, carolID, "carol", 4, "answered only for kind 1");
    // For kinds 2 and 3 the text sent is dropped and a refusal in the sender's name is delivered
    // instead; kind 4 passes through unchanged. The same text goes out three times, well below the
    // six that would ban.
    struct {
        uint32_t kind;
        std::string text;
    } cases[] = {
        {2, "bob does not accept private messages."},
        {3, "bob does not accept private chats."},
        {4, "sent as it is"},
    };
    for (const auto& c : cases) {
        auto reply =
            login.Request(*bob, tran_SendPrivateMessage, Message(carolID, "sent as it is", c.kind));
        ASSERT_TRUE(reply && reply->error == 0);
        auto message = login.AwaitType(*carol, tran_ServerMessage);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->GetInteger(field_Options), c.kind);
        EXPECT_EQ(message->GetText(field_Data), c.text);
    }
    EXPECT_FALSE(Got(*bob, tran_ServerMessage)) << "automatic responses answer kind 1 only";
}

TEST_F(CMyChatTest, MessagesToNobodyOrToAClientBeforeItsHandshakeAreRefused) {
    auto bob = Talker("bob");
    CTestClient early;
    // Connects but sends no handshake, so the server holds a record with a user id for a client
    // that cannot be addressed yet.
    ASSERT_TRUE(early.Connect(server.Port(), CTestClient::LoopbackAddress(200)));
    // The connection is taken in while the loop is pumped. Without waiting for the second client,
    // the id read below would be bob's.
    server.PumpUntil([&] { return server.App().Clients().Count() == 2; });
    uint16_t earlyID = 0;
    server.App().Clients().ForEach([&](const SClient& c) { earlyID = c.userID; });  // the newest
    // The last value has bob's id in its lower 16 bits: with an id of 1 it is 65537. If it were
    // cut to 16 bits, the message would reach bob himself, which the check after the loop would
    // show.
    for (uint32_t to : {uint32_t(earlyID), 999u, 0u, 65536u + login.UserID("bob")}) {
        CTestFields fields;
        fields.AddInteger(field_UserID, to).AddInteger(field_Options, 1).AddText(field_Data, "x");
        auto reply = login.Request(*bob, tran_SendPrivateMessage, fields);
        ASSERT_TRUE(reply) << to;
        EXPECT_EQ(reply->error, 1u) << to;
        EXPECT_EQ(reply->GetText(field_ErrorText),
                  "Couldn't send your message because the client is not connected to this "
                  "server.")
            << to;
    }
    EXPECT_FALSE(Got(*bob, tran_ServerMessage)) << "an id above 16 bits names nobody";
}

TEST_F(CMyChatTest, BroadcastsGoToEveryOtherLoggedInClient) {
    auto bob = Talker("bob");
    auto carol = Talker("carol");
    auto dan = login.LogIn("deaf", "pw", "dan");
    auto mute = login.LogIn("mute", "pw", "mute");
    auto outsider = login.Connect();  // handshake done, not logged in
    CTestFields news;
    news.AddText(field_Data, "server news");
    auto reply = login.Request(*bob, tran_Broadcast, news);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    // Neither the right to read chat nor the right to send it matters here: dan lacks the one and
    // mute the other, and both receive the broadcast.
    for (CTestClient* other : {carol.get(), dan.get(), mute.get()}) {
        auto broadcast = login.AwaitType(*other, tran_Broadcast);
        ASSERT_TRUE(broadcast);
        EXPECT_EQ(broadcast->GetInteger(field_UserID), login.UserID("bob"));
        EXPECT_EQ(broadcast->GetText(field_UserName), "bob");
        EXPECT_EQ(broadcast->GetText(field_Data), "server news");
    }
    EXPECT_FALSE(Got(*bob, tran_Broadcast));
    // Gives the server time to send something to the outsider, since the check that follows does
    // not wait.
    server.Pump(milliseconds(20));
    EXPECT_TRUE(outsider->ReceivesNothing(kNow));

    auto refused = login.Request(*mute, tran_Broadcast, news);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, 1u);
    EXPECT_EQ(refused->GetText(field_ErrorText), "You are not allowed to broadcast.");
    // Carol took the first broadcast above, so one found here could only come from the refused
    // request.
    EXPECT_FALSE(Got(*carol, tran_Broadcast));
}

}  // namespace
