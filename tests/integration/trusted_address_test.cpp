// Server.conf's trusted addresses: the flood guards disconnect a flooding
// client from one but never ban the address; others are banned as before.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

using namespace std::chrono_literals;

class CTrustedAddress : public ::testing::Test {
protected:
    void SetUp() override {
        CTestLogin::WriteAccount(server.PathOf("Users"), "tester", "pw",
                                 CTestLogin::Access({access_NoAgreement, access_AnyName}));
        server.WriteFile("Server.conf", "trusted = [\"" + kTrusted + "\"]\n");
        ASSERT_TRUE(server.Start()) << server.Problem();
    }

    std::unique_ptr<CTestClient> LogIn(const std::string& address) {
        auto client = std::make_unique<CTestClient>();
        if (!client->Connect(server.Port(), address) || !client->Handshake()) return nullptr;
        auto id = client->SendTransaction(tran_Login,
                                          CTestLogin::LoginFields("tester", "pw", "tester", 128));
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        return reply && reply->error == 0 ? std::move(client) : nullptr;
    }

    // More requests in a minute than the guard lets through (the log-in
    // was the first); true when the server then closed the connection.
    bool Flood(CTestClient& client) {
        std::vector<uint32_t> ids;
        for (int i = 0; i < 121; ++i)
            if (auto id = client.SendTransaction(tran_GetUserList)) ids.push_back(*id);
        return client.IsClosedByPeer();
    }

    const std::string kTrusted = CTestClient::LoopbackAddress(0);
    const std::string kOther = CTestClient::LoopbackAddress(1);
    CServerFolder server;
};

TEST_F(CTrustedAddress, AFloodFromATrustedAddressIsCutButNeverBanned) {
    auto trusted = LogIn(kTrusted);
    ASSERT_TRUE(trusted);
    EXPECT_TRUE(Flood(*trusted));
    EXPECT_TRUE(server.WaitForLogLine("Disconnected for flooding (trusted address: not banned)"))
        << server.ReadStdout();
    EXPECT_TRUE(LogIn(kTrusted)) << "the trusted address comes back at once";

    auto other = LogIn(kOther);
    ASSERT_TRUE(other);
    EXPECT_TRUE(Flood(*other));
    EXPECT_TRUE(server.WaitForLogLine("Autobanned for flooding"));
    CTestClient again;
    ASSERT_TRUE(again.Connect(server.Port(), kOther));
    EXPECT_FALSE(again.Handshake(1000ms)) << "an address not trusted stays out";
}

}  // namespace
