// The test harness end to end against the real server: a server folder on
// free loopback ports, clients from distinct loopback addresses, the
// handshake, and a request the server must ignore before log-in.
#include <gtest/gtest.h>

#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"

namespace {

using namespace std::chrono_literals;

TEST(Harness, ServerAnswersHandshakesAndIgnoresRequestsBeforeLogIn) {
    CServerFolder folder;
    ASSERT_TRUE(folder.Start()) << folder.Problem();

    CTestClient first;
    ASSERT_TRUE(first.Connect(folder.Port(), CTestClient::LoopbackAddress(0))) << first.Problem();
    ASSERT_TRUE(first.SendHandshake()) << first.Problem();
    std::optional<uint32_t> answer = first.ReadHandshakeAnswer();
    ASSERT_TRUE(answer) << first.Problem();
    EXPECT_EQ(*answer, 0u);
    EXPECT_TRUE(folder.WaitForLogLine("Connection established")) << folder.Problem();

    // Any request but log-in is dropped without an answer until log-in.
    ASSERT_TRUE(first.SendTransaction(999, CTestFields().AddText(101, "hello"))) << first.Problem();
    EXPECT_TRUE(first.ReceivesNothing(500ms)) << first.Problem();

    CTestClient second;
    ASSERT_TRUE(second.Connect(folder.Port(), CTestClient::LoopbackAddress(1))) << second.Problem();
    EXPECT_TRUE(second.Handshake()) << second.Problem();
    EXPECT_EQ(folder.ReadStdout().find("Received unknown transaction type!"), std::string::npos);
    EXPECT_FALSE(first.IsClosedByPeer(0ms));

    EXPECT_TRUE(folder.Stop()) << folder.Problem();
    EXPECT_EQ(folder.ExitCode(), 0) << folder.ReadStderr();
    EXPECT_TRUE(first.IsClosedByPeer()) << first.Problem();
}

}  // namespace
