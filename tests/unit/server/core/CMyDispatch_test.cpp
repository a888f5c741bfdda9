// The dispatch gates: a row that names a privilege refuses a client without
// it before the handler runs, with exactly the refusal reply the handler used
// to send and nothing else (no log line, nothing done to anybody); the rows
// marked beforeLogin are the only ones a client that has not logged in
// reaches.
#include "server/core/CMyDispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

// A zero timeout: the checks on the bystander and the asker look at what is there now and do not
// wait.
constexpr std::chrono::milliseconds kNow{0};

// The refusal is compared with the reply byte for byte, so it must match the server's text down to
// the full stop.
struct SGatedRow {
    uint16_t type;
    unsigned missing;  // the privilege the asker lacks
    const char* refusal;
};

// A request type that gains a refusal in the dispatch table needs a row here too, or the first
// test below fails. Types may share a privilege, as the two downloads do, and each still has its
// own row.
const SGatedRow kGatedRows[] = {
    {tran_NewFolder, access_CreateFolder, "You are not allowed to create folders."},
    {tran_MakeFileAlias, access_MakeAlias, "You are not allowed to make aliases."},
    {tran_DisconnectUser, access_DisconnectUser, "You are not allowed to disconnect users."},
    {tran_GetClientInfo, access_GetClientInfo, "You are not allowed to get client information."},
    {tran_CreateAccount, access_CreateUser, "You are not allowed to create new users."},
    {tran_DeleteAccount, access_DeleteUser, "You are not allowed to delete users."},
    {tran_GetAccount, access_ReadUser, "You are not allowed to get user information."},
    {tran_ModifyAccount, access_ModifyUser, "You are not allowed to modify user information."},
    {tran_Broadcast, access_Broadcast, "You are not allowed to broadcast."},
    {tran_GetNewsArticle, access_ReadArticles, "You are not allowed to read articles."},
    {tran_PostNewsArticle, access_PostArticles, "You are not allowed to post articles."},
    {tran_DeleteNewsArticle, access_DeleteArticle, "You are not allowed to delete articles."},
    {tran_NewNewsBundle, access_CreateBundle, "You are not allowed to create news bundles."},
    {tran_NewNewsCategory, access_CreateCategory, "You are not allowed to create news categories."},
    {tran_DownloadFile, access_DownloadFile, "You are not allowed to download files."},
    {tran_DownloadFolder, access_DownloadFile, "You are not allowed to download files."},
    {tran_UploadFile, access_UploadFile, "You are not allowed to upload files."},
};

// Every privilege but one.
SAccessBits AllBut(unsigned missing) {
    SAccessBits access;
    // Writes all 64 bits, giving false to the missing one and true to the others, so a refusal can
    // only come from that one privilege.
    for (unsigned bit = 0; bit < 64; ++bit) access.Set(bit, bit != missing);
    return access;
}

TEST(CMyDispatchTable, EveryGatedRowIsInTheTestTableAndRefusesAsPrivilegesDo) {
    std::set<uint16_t> tested;
    for (const SGatedRow& row : kGatedRows) tested.insert(row.type);
    // The counter is wider than the type it counts: a uint16_t would go from 65535 back to 0 and
    // the loop would never end.
    for (uint32_t type = 0; type <= UINT16_MAX; ++type) {
        const STransactionEntry* entry = FindTransactionEntry(uint16_t(type));
        // Types without an entry, and entries without a refusal text, are not gated by the table
        // and are passed over.
        if (!entry || !entry->refusal) continue;
        EXPECT_TRUE(tested.count(uint16_t(type))) << type << " is gated but not tested here";
        // 22 is the length of the phrase compared, so what follows it is free to differ from row
        // to row.
        EXPECT_EQ(std::string_view(entry->refusal).substr(0, 22), "You are not allowed to") << type;
    }
}

// The column decides, whatever the type: rows made up here, a log-in row
// left unmarked and an ordinary row marked.
TEST(CMyDispatchGate, TheBeforeLoginColumnIsTheOneGateBeforeLogIn) {
    const STransactionEntry marked{tran_GetUserList, true, nullptr};
    const STransactionEntry unmarkedLogin{tran_Login, false, nullptr};
    const STransactionEntry unmarked{tran_GetUserList, false, nullptr};
    struct SCase {
        const char* what;
        const STransactionEntry* entry;
        bool loggedIn;
        EMyDispatch expected;
    };
    const SCase cases[] = {
        {"a marked row before log-in", &marked, false, EMyDispatch::run},
        {"an unmarked log-in row before log-in", &unmarkedLogin, false, EMyDispatch::drop},
        {"an unmarked row before log-in", &unmarked, false, EMyDispatch::drop},
        {"a type without a row before log-in", nullptr, false, EMyDispatch::drop},
        {"a marked row after log-in", &marked, true, EMyDispatch::run},
        {"an unmarked row after log-in", &unmarked, true, EMyDispatch::run},
        {"a type without a row after log-in", nullptr, true, EMyDispatch::unknown},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(GateTransaction(c.entry, c.loggedIn), c.expected) << c.what;
}

class CMyDispatchTest : public ::testing::Test {
protected:
    CInProcessServer server;
    // Built from the server, so it has to be declared after it: members are initialised in the
    // order of their declaration.
    CTestLogin login{server};
};

// Each asker holds every privilege but the row's; the request names a
// logged-in bystander and its account, so that a handler that ran would
// disconnect it, read or change its account, or broadcast to it.
TEST_F(CMyDispatchTest, AMissingPrivilegeIsRefusedWithItsTextAndNothingElse) {
    login.AddAccount("bystander", "pw", CTestLogin::Access({access_ReadChat}));
    auto bystander = login.LogIn("bystander", "pw", "bystander");
    ASSERT_TRUE(bystander);
    const uint16_t bystanderID = login.UserID("bystander");
    // One request serves every row, carrying the fields of several handlers together. The new
    // name, the new password and the empty access set all differ from what the bystander has, so a
    // change that got through would show.
    CTestFields request;
    request.AddInteger(field_UserID, bystanderID).AddInteger(field_Options, 0);
    request.AddText(field_Data, "hello").AddText(field_UserName, "renamed");
    request.AddText(field_UserLogin, CTestLogin::Inverted("bystander"));
    request.AddText(field_UserPassword, "new");
    request.AddBytes(field_UserAccess, CTestLogin::Access({}).bytes);

    int n = 0;
    for (const SGatedRow& row : kGatedRows) {
        // A new account for each row (asker0, asker1 and so on), as each lacks a different
        // privilege.
        std::string account = "asker" + std::to_string(n++);
        login.AddAccount(account, "pw", AllBut(row.missing));
        auto asker = login.LogIn(account, "pw", account);
        ASSERT_TRUE(asker) << row.type;
        // Taken after the login, so that only lines written by the request itself can make a
        // difference.
        const std::string logBefore = server.App().GetLog().Text();

        auto reply = login.Request(*asker, row.type, request);
        ASSERT_TRUE(reply) << row.type;
        EXPECT_EQ(reply->error, 1u) << row.type;
        CTestFields refusal;
        refusal.AddText(field_ErrorText, row.refusal);
        // The whole reply is compared and not just the text, so an extra field would fail the row.
        EXPECT_EQ(reply->data, refusal.Flatten()) << row.type << ": only field 100, the text";

        EXPECT_EQ(server.App().GetLog().Text(), logBefore) << row.type << " wrote a log line";
        // Only a broadcast is looked for, so other messages to the bystander do not fail the row.
        EXPECT_FALSE(login.Received(*bystander, tran_Broadcast)) << row.type;
        EXPECT_FALSE(bystander->IsClosedByPeer(kNow)) << row.type;
        ASSERT_NE(server.App().FindClient(bystanderID), nullptr) << row.type;
        // Read back through the account store, which would show a deletion or a change that the
        // live client record might not.
        SMyAccount stored = server.App().Accounts().ReadAccount("bystander");
        EXPECT_EQ(stored.access, CTestLogin::Access({access_ReadChat})) << row.type;
        EXPECT_EQ(stored.name.View(), "bystander") << row.type;
        // The refusal has been read by now, so anything still waiting would be a second message to
        // the asker.
        EXPECT_TRUE(asker->ReceivesNothing(kNow)) << row.type;
    }
}

// Through the server's own table and over the wire: a client that has not
// logged in is answered for the marked rows only (log-in and the agreement,
// which refuse it without a valid log-in); every other row, like a type
// without a row, is dropped: no answer, no log line, the connection kept.
TEST_F(CMyDispatchTest, BeforeLogInOnlyTheMarkedRowsAreAnswered) {
    constexpr uint16_t kWithoutRow = 999;
    ASSERT_EQ(FindTransactionEntry(kWithoutRow), nullptr);
    std::vector<uint16_t> marked, dropped;
    for (uint32_t type = 0; type <= UINT16_MAX; ++type) {
        const STransactionEntry* entry = FindTransactionEntry(uint16_t(type));
        if (entry) (entry->beforeLogin ? marked : dropped).push_back(uint16_t(type));
    }
    EXPECT_EQ(marked, (std::vector<uint16_t>{tran_Login, tran_AgreementAccepted}))
        << "what a client may ask before it has logged in";
    dropped.push_back(kWithoutRow);

    auto stranger = login.Connect();
    ASSERT_TRUE(stranger);
    const std::string logBefore = server.App().GetLog().Text();
    for (uint16_t type : dropped) ASSERT_TRUE(stranger->SendTransaction(type)) << type;
    // Answered in order: once this reply is in, every dropped request was read.
    auto agreement = login.Request(*stranger, tran_AgreementAccepted);
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->GetText(field_ErrorText), "Incorrect login.");
    EXPECT_EQ(stranger->QueuedCount(), 0u) << "a dropped request was answered";
    EXPECT_EQ(server.App().GetLog().Text(), logBefore);

    auto refused = login.Request(*stranger, tran_Login, CTestLogin::LoginFields("x", "y", "x", 1));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->GetText(field_ErrorText), "Incorrect login.");
    EXPECT_TRUE(stranger->ReceivesNothing(kNow));
}

}  // namespace
