// corvane-client against a server whose flood guard has banned the client's
// address, and against one that trusts it.
#include <string>

#include "tests/integration/client/CClientFixture.h"

namespace {

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CClientTemporaryBan : public CClientFixture {
protected:
    // Connections from 127.0.0.1, one after another, each answered and
    // closed before the next (else the limit per address refuses some,
    // uncounted): a run the connection guard bans (more than ten in 30 s).
    void ConnectInARow(int times) {
        for (int i = 0; i < times; ++i) {
            CTestClient flood;
            if (flood.Connect(server.Port(), "127.0.0.1"))
                flood.Handshake(std::chrono::milliseconds(500));
        }
    }
    void BeforeStart() override { server.WriteTlsIdentity(); }
    CClientProcess::SResult Who(std::vector<std::string> options = {}) {
        std::vector<std::string> words = {"--port", std::to_string(server.Port()), "--nick",
                                          "late"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("who");
        return CClientProcess::Run(words, {}, {{"XDG_CONFIG_HOME", server.PathOf("config")}}, work);
    }
};

// Plain, the server closes before it answers the handshake; encrypted, it
// closes before the TLS handshake is over: the user is told why either way.
TEST_F(CClientTemporaryBan, ABannedAddressIsToldWhyAndHowTheOperatorLiftsIt) {
    ConnectInARow(12);
    ASSERT_TRUE(server.WaitForLogLine("Autobanned for flooding")) << server.ReadStdout();
    const struct {
        std::vector<std::string> options;
        const char* closed;
    } kRuns[] = {{{}, "closed the connection at the handshake"},
                 {{"--tls", "--accept-new"}, "closed the connection in the TLS handshake"}};
    for (const auto& run : kRuns) {
        CClientProcess::SResult result = Who(run.options);
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_TRUE(Holds(result.err, run.closed)) << result.err;
        EXPECT_TRUE(Holds(result.err, "banned by the server's flood guards for up to 30 minutes"))
            << result.err;
        EXPECT_TRUE(Holds(result.err, "corvane-admin ban temp lift ADDRESS")) << result.err;
    }
}

// The guard leaves a trusted address alone; the limit of five connections
// from one address still holds for it.
TEST_F(CClientTemporaryBan, ATrustedAddressIsNeverBannedButKeepsTheConnectionLimit) {
    ASSERT_TRUE(server.Stop());
    server.WriteFile("Server.conf", "trusted = [\"127.0.0.1\"]\n");
    ASSERT_TRUE(server.Start()) << server.Problem();
    ConnectInARow(20);
    CClientProcess::SResult result = Who();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(Holds(server.ReadStdout(), "Autobanned")) << server.ReadStdout();

    std::vector<std::unique_ptr<CTestClient>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<CTestClient>());
        ASSERT_TRUE(held.back()->Connect(server.Port(), "127.0.0.1") && held.back()->Handshake())
            << held.back()->Problem();
    }
    CTestClient sixth;
    ASSERT_TRUE(sixth.Connect(server.Port(), "127.0.0.1"));
    EXPECT_FALSE(sixth.Handshake());
}

}  // namespace
