// Log-in both ways, the agreement and banner, the user list and the notices
// every logged-in client gets, over loopback against the in-process server.
#include "server/users/CMyLogin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "framework/UApplication.h"
#include "framework/UDateTime.h"
#include "framework/UFileSys.h"
#include "protocol/TransactionIDs.h"
#include "store/CMyAccountStore.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CMyApplicationTestAccess.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/STestAccount.h"

namespace {

using std::chrono::milliseconds;
// Clients share the server's thread, so a read that waited would hold up the very answer it waits
// for. A zero wait looks once and lets the pump run the server again.
constexpr milliseconds kNow{0};

std::string Inverted(std::string_view text) {
    return CTestLogin::Inverted(text);
}
SAccessBits Access(std::initializer_list<unsigned> bits) {
    return CTestLogin::Access(bits);
}

// gtest builds a new fixture for each test, so accounts, log and connected users never carry over
// from one test to the next. Clients are locals of the test body and are gone before the server
// member is destroyed.
class CMyLoginTest : public ::testing::Test {
protected:
    CInProcessServer server;
    // Counts up so that each client made by Connect passes a different number to LoopbackAddress
    // and clients of one test do not share an address.
    uint32_t nextAddress = 0;

    // The display name is set after the record is built and differs from the login, which lets a
    // test tell which of the two the server used as nickname.
    void AddAccount(std::string_view login, std::string_view password, std::string_view name,
                    SAccessBits access) {
        SMyAccount account = STestAccount::Record(login, password, access);
        account.name.Assign(name);
        server.App().Accounts().NewAccount(account);
    }

    // Returns a client that has finished the handshake but is not logged in. The checks are
    // EXPECTs, so a client comes back even when one of them fails.
    std::unique_ptr<CTestClient> Connect() {
        auto client = std::make_unique<CTestClient>();
        EXPECT_TRUE(client->Connect(server.Port(), CTestClient::LoopbackAddress(nextAddress++)));
        client->SendHandshake();
        std::optional<uint32_t> answer;
        // The condition stores what it read as well as testing it, so the answer that ended the
        // loop is kept. If the pump gives up first, answer stays empty and the comparison with 0
        // below fails.
        server.PumpUntil([&] { return (answer = client->ReadHandshakeAnswer(kNow)).has_value(); });
        EXPECT_EQ(answer, 0u);
        return client;
    }

    // Turns the server until the client holds a match, and returns empty when the pump gives up,
    // so callers must test the result before reading it. Tests that await one type twice rely on a
    // match being taken out of the client's queue.
    std::optional<STestTransaction> Await(CTestClient& client,
                                          const std::function<bool(const STestTransaction&)>& m) {
        std::optional<STestTransaction> found;
        server.PumpUntil([&] { return (found = client.WaitFor(m, kNow)).has_value(); });
        return found;
    }
    std::optional<STestTransaction> AwaitReply(CTestClient& client, uint32_t id) {
        // The id alone is not enough: a transaction the server starts itself could carry the same
        // number as a request of the client.
        return Await(client, [id](const auto& t) { return t.isReply && t.id == id; });
    }
    std::optional<STestTransaction> AwaitType(CTestClient& client, uint16_t type) {
        return Await(client, [type](const auto& t) { return !t.isReply && t.type == type; });
    }

    // tran_Login; a nickname with a non-zero icon logs in at once.
    std::optional<STestTransaction> Login(CTestClient& client, std::string_view login,
                                          std::string_view password, std::string_view nickname,
                                          uint16_t icon, uint32_t version = 151) {
        CTestFields fields;
        // An empty login, an empty nickname and icon 0 leave their fields out altogether instead
        // of sending empty ones. That is how a test selects the guest login or the agreement path.
        // The password field is always sent, even when empty.
        if (!login.empty()) fields.AddText(field_UserLogin, Inverted(login));
        fields.AddText(field_UserPassword, password);
        fields.AddInteger(field_ClientVersion, version);
        if (!nickname.empty()) fields.AddText(field_UserName, nickname);
        if (icon) fields.AddInteger(field_UserIconID, icon);
        auto id = client.SendTransaction(tran_Login, fields);
        return AwaitReply(client, *id);
    }

    // Logs in as admin without a separate acceptance. The icon must not be 0: Login would leave it
    // out, and the server would then wait for tran_AgreementAccepted. Returning only after
    // tran_ShowAgreement has arrived keeps this part of the login out of what the test looks at
    // next.
    std::unique_ptr<CTestClient> LoggedIn(std::string_view nickname, uint16_t icon = 128) {
        auto client = Connect();
        auto reply = Login(*client, "admin", "secret", nickname, icon);
        EXPECT_TRUE(reply && reply->error == 0);
        EXPECT_TRUE(AwaitType(*client, tran_ShowAgreement));
        return client;
    }

    void SetUp() override {
        // The three accounts cover the branches: admin may pick a nickname and skips the
        // agreement, plain may do neither, and guest has the empty password that a login without a
        // name sends.
        AddAccount("admin", "secret", "Administrator",
                   Access({access_AnyName, access_DisconnectUser, access_NoAgreement}));
        AddAccount("plain", "pw", "Plain Account", Access({}));
        AddAccount("guest", "", "Guest", Access({access_AnyName}));
    }
};

TEST_F(CMyLoginTest, ImmediateLoginRepliesAndAnnouncesTheNewcomer) {
    auto watcher = LoggedIn("watcher");
    auto client = Connect();
    // The account was created as "admin", so this also shows that the case of a login does not
    // matter.
    auto reply = Login(*client, "ADMIN", "secret", "bob", 130);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    EXPECT_EQ(reply->GetInteger(field_ClientVersion), 151u);
    EXPECT_EQ(reply->GetInteger(161), 0u);
    auto access = AwaitType(*client, tran_UserAccess);
    ASSERT_TRUE(access);
    auto agreement = AwaitType(*client, tran_ShowAgreement);
    ASSERT_TRUE(agreement);
    // The notice comes even to an account that skips the agreement, marked with field_NoAgreement.
    // LoggedIn depends on that when it waits for it.
    EXPECT_EQ(agreement->GetInteger(field_NoAgreement), 1u);
    // The first change notice in the watcher's queue must be the one about bob, so the watcher's
    // own login must not have left one there.
    auto changed = AwaitType(*watcher, tran_UserChanged);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->GetText(field_UserName), "bob");
    EXPECT_EQ(changed->GetInteger(field_UserIconID), 130u);
    EXPECT_EQ(changed->GetInteger(field_UserFlags), uint32_t(userFlag_Admin));
    EXPECT_TRUE(server.LogHas("Login successful"));
}

TEST_F(CMyLoginTest, RefusedLoginsSayIncorrectLoginAndLeaveTheClientConnected) {
    struct {
        const char* login;
        // In order: a wrong password, an unknown login, a missing password, and the right password
        // with a blank added, which shows that trailing blanks count. All four must read the same
        // to the client.
        const char* password;
    } cases[] = {{"admin", "wrong"}, {"nobody", "x"}, {"admin", ""}, {"plain", "pw "}};
    for (const auto& c : cases) {
        auto client = Connect();
        auto reply = Login(*client, c.login, c.password, "x", 1);
        ASSERT_TRUE(reply) << c.login;
        EXPECT_EQ(reply->error, 1u) << c.login;
        EXPECT_EQ(reply->GetText(field_ErrorText), "Incorrect login.") << c.login;
        EXPECT_FALSE(client->IsClosedByPeer(kNow));
        // Not logged in: other requests are dropped without an answer.
        client->SendTransaction(tran_GetUserList);
        // Gives the server time to take in the request. Without it the silence checked next would
        // only show that the server had not run yet.
        server.Pump(milliseconds(30));
        EXPECT_TRUE(client->ReceivesNothing(kNow));
    }
    EXPECT_TRUE(server.LogHas("Login failed"));
}

// A login nobody has and a wrong password get the same bytes, after about
// the same time: both cost one digest (a missing account is checked against
// a dummy), where a missing account used to be answered many times sooner.
// The loop is turned without waiting, so that the time is the server's; the
// two kinds take turns, so that a busy machine slows both alike.
TEST_F(CMyLoginTest, MissingAccountAndWrongPasswordAreAnsweredAlike) {
    using Clock = std::chrono::steady_clock;
    // Gathers the answers to one kind of refused login: the latest reply and the time of each
    // round.
    struct SAnswer {
        std::optional<STestTransaction> reply;
        std::vector<Clock::duration> times;
        // Sorts the times in place and takes the middle one, so a few slow rounds do not move it:
        // of nine times it is times[4], the fifth smallest. At least one time must have been added
        // before the call.
        Clock::duration Median() {
            std::sort(times.begin(), times.end());
            return times[times.size() / 2];
        }
    };
    auto answer = [&](CTestClient& client, std::string_view login, SAnswer& result) {
        const auto start = Clock::now();
        auto id = client.SendTransaction(
            tran_Login, CTestLogin::LoginFields(login, "not the password", "x", 1));
        // Drops the reply of the round before, which would otherwise end the loop below before the
        // server had run.
        result.reply.reset();
        // The limit of five seconds keeps a lost answer from hanging the test. The reply is then
        // left empty, which the assertion after the rounds catches if it happens in the last one.
        while (!result.reply && Clock::now() - start < std::chrono::seconds(5)) {
            UApplication::RunOnce(0);
            result.reply = client.WaitForReply(*id, kNow);
        }
        result.times.push_back(Clock::now() - start);
    };
    auto nobody = Connect();
    auto admin = Connect();
    SAnswer missing, wrong;
    for (int i = 0; i < 9; ++i) {
        answer(*nobody, "nobody", missing);
        answer(*admin, "admin", wrong);
    }
    ASSERT_TRUE(missing.reply && wrong.reply);
    EXPECT_EQ(missing.reply->error, 1u);
    EXPECT_EQ(missing.reply->error, wrong.reply->error);
    EXPECT_EQ(missing.reply->flags, wrong.reply->flags);
    EXPECT_EQ(missing.reply->totalSize, wrong.reply->totalSize);
    EXPECT_EQ(missing.reply->data, wrong.reply->data);
    // Together the two checks keep the medians within a factor of three of each other. If a wrong
    // password takes 30 ms, a missing account must take more than 10 ms and less than 90 ms.
    EXPECT_GT(missing.Median() * 3, wrong.Median());
    EXPECT_LT(missing.Median(), wrong.Median() * 3);
}

// Sends both messages as one block of bytes, so the server has to keep what follows the twelve
// handshake bytes and read it as a transaction.
TEST_F(CMyLoginTest, HandshakeAndLoginInOneWriteAreBothAnswered) {
    CTestClient client;
    // Number 90 stays clear of the low numbers that nextAddress hands out.
    ASSERT_TRUE(client.Connect(server.Port(), CTestClient::LoopbackAddress(90)));
    CTestFields fields;
    fields.AddText(field_UserLogin, Inverted("admin"))
        .AddText(field_UserPassword, "secret")
        .AddInteger(field_ClientVersion, 151)
        .AddText(field_UserName, "quick")
        .AddInteger(field_UserIconID, 5);
    std::vector<uint8_t> data = fields.Flatten();
    // The length is given because the text holds zero bytes: without it the string would end after
    // the eight letters and the last four bytes would be lost.
    std::string bytes("TRTPCRVN\0\1\0\2", 12);
    uint8_t header[kTestHeaderSize];
    // Id 7 is picked by hand and is the one AwaitReply looks for below. Both size fields hold the
    // full data length, since the transaction goes out in one part.
    STestHeader{0, 0, tran_Login, 7, 0, uint32_t(data.size()), uint32_t(data.size())}.Encode(
        header);
    bytes.append(reinterpret_cast<const char*>(header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    ASSERT_TRUE(client.SendRaw(bytes));
    std::optional<uint32_t> answer;
    server.PumpUntil([&] { return (answer = client.ReadHandshakeAnswer(kNow)).has_value(); });
    EXPECT_EQ(answer, 0u);
    auto reply = AwaitReply(client, 7);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
}

TEST_F(CMyLoginTest, EmptyLoginIsGuest) {
    auto client = Connect();
    // Login sends no login field at all here, and the empty password matches that of the guest
    // account.
    auto reply = Login(*client, "", "", "visitor", 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
}

TEST_F(CMyLoginTest, AgreementPathShowsTheTextAndLogsInOnAcceptance) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before LoadAgreement reads it.
    std::ofstream(server.Folder() + "/Agreement.txt") << "Be nice.";
    server.App().LoadAgreement();
    auto watcher = LoggedIn("watcher");
    auto client = Connect();
    // Without an icon the login is accepted but not completed: the watcher hears of the user only
    // after tran_AgreementAccepted.
    auto reply = Login(*client, "plain", "pw", "ignored-without-icon", 0);
    ASSERT_TRUE(reply && reply->error == 0);
    auto agreement = AwaitType(*client, tran_ShowAgreement);
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->GetText(field_Data), "Be nice.");
    EXPECT_FALSE(agreement->Has(field_NoAgreement));
    CTestFields accept;
    accept.AddText(field_UserName, "carol").AddInteger(field_UserIconID, 7);
    auto id = client->SendTransaction(tran_AgreementAccepted, accept);
    auto empty = AwaitReply(*client, *id);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->error, 0u);
    auto changed = AwaitType(*watcher, tran_UserChanged);
    ASSERT_TRUE(changed);
    // Without access_AnyName the account's name is the nickname.
    EXPECT_EQ(changed->GetText(field_UserName), "Plain Account");
    // The icon is taken from the acceptance although the nickname "carol" sent with it is not.
    EXPECT_EQ(changed->GetInteger(field_UserIconID), 7u);
    EXPECT_TRUE(AwaitType(*client, tran_UserAccess));
}

TEST_F(CMyLoginTest, AgreementAcceptedWithoutLoginIsRefusedAndRaisesNothing) {
    auto client = Connect();
    auto id = client->SendTransaction(tran_AgreementAccepted);
    auto reply = AwaitReply(*client, *id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 1u);
    EXPECT_EQ(reply->GetText(field_ErrorText), "Incorrect login.");
    // The refusal must be an ordinary reply, not an error that the application counts.
    EXPECT_EQ(server.App().GetErrorCount(), 0u);
}

TEST_F(CMyLoginTest, NicknamesAreCleanedAndCutTo31) {
    auto watcher = LoggedIn("watcher");
    auto client = Connect();
    std::string nickname = "tab\there\x80" + std::string(40, 'n');
    Login(*client, "admin", "secret", nickname, 1);
    auto changed = AwaitType(*watcher, tran_UserChanged);
    ASSERT_TRUE(changed);
    // The tab and the byte 0x80 each become an asterisk. "tab*here*" is 9 characters long, so 22
    // of the 40 letters fit before the cut at 31.
    std::string expected = ("tab*here*" + std::string(40, 'n')).substr(0, 31);
    EXPECT_EQ(changed->GetText(field_UserName), expected);
}

TEST_F(CMyLoginTest, UserListHoldsLoggedInUsersWithTwoFlagsOnly) {
    auto a = LoggedIn("alice");
    auto b = LoggedIn("bob");
    CTestFields options;
    options.AddText(field_UserName, "bob")
        .AddInteger(field_UserIconID, 9)
        .AddInteger(field_Options, 3);
    b->SendTransaction(tran_SetClientInfo, options);
    // Matches on icon 9 because alice has also been told of bob's login, which carried icon 128.
    auto changed = Await(*a, [](const auto& t) {
        return t.type == tran_UserChanged && t.GetInteger(field_UserIconID) == 9;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->GetInteger(field_UserFlags), uint32_t(userFlag_Admin | 4 | 8));
    // This client has only shaken hands, so the list must still have two entries.
    auto notLoggedIn = Connect();
    auto id = a->SendTransaction(tran_GetUserList);
    auto list = AwaitReply(*a, *id);
    ASSERT_TRUE(list);
    auto entries = list->FindAll(field_UserListEntry);
    ASSERT_EQ(entries.size(), 2u);
    // Alice logged in first, so bob is the second entry. Numbers are high byte first and the name
    // starts at byte 8, hence at least 8 + 3 = 11 bytes, asserted before any byte is read.
    const auto& bob = entries[1]->bytes;
    ASSERT_GE(bob.size(), 11u);
    EXPECT_EQ((bob[2] << 8) | bob[3], 9);               // icon
    EXPECT_EQ((bob[4] << 8) | bob[5], userFlag_Admin);  // never 4 or 8
    EXPECT_EQ(std::string(bob.begin() + 8, bob.end()), "bob");
}

TEST_F(CMyLoginTest, DepartureIsAnnouncedToOthers) {
    auto a = LoggedIn("alice");
    auto b = LoggedIn("bob");
    // Lets alice hear of the arrival before the connection is closed.
    AwaitType(*a, tran_UserChanged);
    b->Close();
    auto left = AwaitType(*a, tran_UserLeft);
    ASSERT_TRUE(left);
    EXPECT_NE(left->GetInteger(field_UserID), 0u);
}

TEST_F(CMyLoginTest, BannerGoesInTheAgreementFor150AndAfterAcceptanceFor151) {
    SMySettings& settings = CMyApplicationTestAccess::EditSettings(server.App());
    settings.bannerURL.Assign("http://banner.invalid/");
    // Called after the URL is set, so that the agreement is loaded with the banner already in the
    // settings.
    server.App().LoadAgreement();
    struct {
        uint32_t version;
        bool inAgreement;
        bool showBanner;
    } cases[] = {{150, true, false}, {151, false, true}};
    for (const auto& c : cases) {
        auto client = Connect();
        ASSERT_TRUE(Login(*client, "plain", "pw", "", 0, c.version));
        auto agreement = AwaitType(*client, tran_ShowAgreement);
        ASSERT_TRUE(agreement);
        EXPECT_EQ(agreement->Has(field_BannerKind), c.inAgreement) << c.version;
        if (c.inAgreement) {
            EXPECT_EQ(agreement->GetInteger(field_BannerKind), 1u);
        }
        CTestFields accept;
        accept.AddText(field_UserName, "x").AddInteger(field_UserIconID, 1);
        client->SendTransaction(tran_AgreementAccepted, accept);
        // For version 150 nothing should come, so this wait runs until the pump gives up. The same
        // field that held the number 1 in the agreement holds the four characters "URL " here,
        // blank included.
        auto banner = AwaitType(*client, tran_ShowBanner);
        EXPECT_EQ(banner.has_value(), c.showBanner) << c.version;
        if (banner) {
            EXPECT_EQ(banner->GetText(field_BannerKind), "URL ");
            EXPECT_EQ(banner->GetText(field_BannerURL), "http://banner.invalid/");
        }
    }
}

TEST_F(CMyLoginTest, The27thSetClientInfoInAMinuteBans) {
    auto client = LoggedIn("flood");
    CTestFields info;
    info.AddText(field_UserName, "flood").AddInteger(field_UserIconID, 1);
    for (int i = 0; i < 26; ++i) client->SendTransaction(tran_SetClientInfo, info);
    // The server has to work through all 26 before the check, or an open connection would prove
    // nothing. The next request is then the one that crosses the limit.
    server.Pump(milliseconds(100));
    EXPECT_FALSE(client->IsClosedByPeer(kNow));
    client->SendTransaction(tran_SetClientInfo, info);
    EXPECT_TRUE(server.PumpUntil([&] { return client->IsClosedByPeer(kNow); }));
    EXPECT_TRUE(server.LogHas("Autobanned for flooding"));
}

TEST_F(CMyLoginTest, UnknownTransactionAfterLogin) {
    auto client = LoggedIn("curious");
    // No handler exists for 999. A logged-in client gets an error reply, unlike the silence a
    // client meets before login.
    auto id = client->SendTransaction(999);
    auto reply = AwaitReply(*client, *id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 1u);
    EXPECT_EQ(reply->GetText(field_ErrorText), "Unknown transaction type!");
    EXPECT_TRUE(server.LogHas("Received unknown transaction type!"));
}

TEST_F(CMyLoginTest, IdleAndBackNoticesCarryAwayAndAdminFlags) {
    auto watcher = LoggedIn("watcher");
    auto idle = LoggedIn("idle");
    // Takes the notice of idle's login out of the queue. It bears the same name and would
    // otherwise be matched below, without the away flag.
    AwaitType(*watcher, tran_UserChanged);
    // Moves the clock instead of waiting. Both users are now overdue, so the watcher has to send
    // something at once to stay active.
    UDateTime::AdvanceForTesting(601);
    watcher->SendTransaction(tran_GetUserList);  // keeps the watcher active
    auto away = Await(*watcher, [](const auto& t) {
        return t.type == tran_UserChanged && t.GetText(field_UserName) == "idle";
    });
    ASSERT_TRUE(away);
    EXPECT_EQ(away->GetInteger(field_UserFlags), uint32_t(userFlag_Away | userFlag_Admin));
    // Any request counts as activity, even one that only reads the list. It brings a second notice
    // with the away flag gone and the admin flag kept.
    idle->SendTransaction(tran_GetUserList);
    auto back = Await(*watcher, [](const auto& t) {
        return t.type == tran_UserChanged && t.GetText(field_UserName) == "idle";
    });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetInteger(field_UserFlags), uint32_t(userFlag_Admin));
}

}  // namespace
