// The real server with its windows, on Qt's offscreen platform: it serves
// clients from Qt's loop as it does headless, says nothing on standard
// output (the log is in its window), quits on SIGTERM and keeps which
// windows were open in "Prefs".
#include <gtest/gtest.h>

#include "server/core/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/STestPrefs.h"

namespace {

TEST(WindowedServer, ServesClientsFromQtsLoopAndKeepsItsWindowsInPrefs) {
    CServerFolder server;
    server.arguments = {"-platform", "offscreen"};
    server.prefs.windowFlags = 1 | 4;  // tool bar and statistics, no log
    CTestLogin::WriteAccount(server.PathOf("Users"), "op", "pw",
                             CTestLogin::Access({access_AnyName, access_NoAgreement}));
    ASSERT_TRUE(server.Start()) << server.Problem();
    for (uint32_t i = 0; i < 3; ++i) {
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port(), CTestClient::LoopbackAddress(i)));
        ASSERT_TRUE(client.Handshake()) << client.Problem();
        // A log-in is answered: the dispatch ran, from Qt's loop.
        std::optional<uint32_t> id = client.SendTransaction(
            tran_Login, CTestLogin::LoginFields("op", "pw", "nick" + std::to_string(i), 128));
        ASSERT_TRUE(id);
        std::optional<STestTransaction> reply = client.WaitForReply(*id);
        ASSERT_TRUE(reply) << client.Problem();
        EXPECT_EQ(reply->error, 0u);
    }
    EXPECT_EQ(server.ReadStdout().find("Corvane Server started"), std::string::npos)
        << "with windows the log lines go to the log window only";
    EXPECT_TRUE(server.Stop()) << server.Problem();
    EXPECT_EQ(server.ExitCode(), 0);
    std::optional<std::string> prefs = server.ReadFile("Prefs");
    ASSERT_TRUE(prefs && prefs->size() > 4);
    // windowFlags, big-endian at offset 2.
    EXPECT_EQ(uint8_t((*prefs)[2]), 0);
    EXPECT_EQ(uint8_t((*prefs)[3]), 1 | 4);
}

}  // namespace
