// The dispatch gate: a row that names a privilege refuses a client without it
// before the handler runs, with exactly the refusal reply the handler used to
// send and nothing else (no log line, nothing done to anybody).
#include "server/core/CMyDispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "protocol/TransactionIDs.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

constexpr std::chrono::milliseconds kNow{0};

struct SGatedRow {
    uint16_t type;
    unsigned missing;  // the privilege the asker lacks
    const char* refusal;
};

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
    for (unsigned bit = 0; bit < 64; ++bit) access.Set(bit, bit != missing);
    return access;
}

TEST(CMyDispatchTable, EveryGatedRowIsInTheTestTableAndRefusesAsPrivilegesDo) {
    std::set<uint16_t> tested;
    for (const SGatedRow& row : kGatedRows) tested.insert(row.type);
    for (uint32_t type = 0; type <= UINT16_MAX; ++type) {
        const STransactionEntry* entry = FindTransactionEntry(uint16_t(type));
        if (!entry || !entry->refusal) continue;
        EXPECT_TRUE(tested.count(uint16_t(type))) << type << " is gated but not tested here";
        EXPECT_EQ(std::string_view(entry->refusal).substr(0, 22), "You are not allowed to") << type;
    }
}

class CMyDispatchTest : public ::testing::Test {
protected:
    CInProcessServer server;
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
    CTestFields request;
    request.AddInteger(field_UserID, bystanderID).AddInteger(field_Options, 0);
    request.AddText(field_Data, "hello").AddText(field_UserName, "renamed");
    request.AddText(field_UserLogin, CTestLogin::Inverted("bystander"));
    request.AddText(field_UserPassword, "new");
    request.AddBytes(field_UserAccess, CTestLogin::Access({}).bytes);

    int n = 0;
    for (const SGatedRow& row : kGatedRows) {
        std::string account = "asker" + std::to_string(n++);
        login.AddAccount(account, "pw", AllBut(row.missing));
        auto asker = login.LogIn(account, "pw", account);
        ASSERT_TRUE(asker) << row.type;
        const std::string logBefore = server.App().GetLog().Text();

        auto reply = login.Request(*asker, row.type, request);
        ASSERT_TRUE(reply) << row.type;
        EXPECT_EQ(reply->error, 1u) << row.type;
        CTestFields refusal;
        refusal.AddText(field_ErrorText, row.refusal);
        EXPECT_EQ(reply->data, refusal.Flatten()) << row.type << ": only field 100, the text";

        EXPECT_EQ(server.App().GetLog().Text(), logBefore) << row.type << " wrote a log line";
        EXPECT_FALSE(login.Received(*bystander, tran_Broadcast)) << row.type;
        EXPECT_FALSE(bystander->IsClosedByPeer(kNow)) << row.type;
        ASSERT_NE(server.App().FindClient(bystanderID), nullptr) << row.type;
        SMyAccount stored = server.App().Accounts().ReadAccount("bystander");
        EXPECT_EQ(stored.access, CTestLogin::Access({access_ReadChat})) << row.type;
        EXPECT_EQ(stored.name.View(), "bystander") << row.type;
        EXPECT_TRUE(asker->ReceivesNothing(kNow)) << row.type;
    }
}

}  // namespace
