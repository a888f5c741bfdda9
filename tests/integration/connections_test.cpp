// The real server over loopback: handshake answers, admission limits, flood
// guards, hostile frames, and a start-up on a port that is taken. The cases
// of a connection run twice, plain and over TLS, against a server that
// serves both on the same ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/UTestSockets.h"

namespace {

using UTestSockets::CPortHolder;

using namespace std::chrono_literals;

// Each test builds its own fixture, and with it its own server folder and server. The parameter
// picks only the stream the clients speak; the TLS identity is written for all four streams.
// Helpers take an address index instead of an address because the server limits and bans by
// address: clients that must not affect each other need different indexes, and tests of a limit
// repeat one on purpose.
class ConnectionsTest : public ::testing::TestWithParam<ETestStream> {
protected:
    static constexpr const char* kLogin = "tester";
    static constexpr const char* kPassword = "pw";

    void SetUp() override {
        CTestLogin::WriteAccount(server.PathOf("Users"), kLogin, kPassword,
                                 CTestLogin::Access({access_NoAgreement, access_AnyName}));
        server.WriteTlsIdentity();
        if (GetParam() == ETestStream::webSocket || GetParam() == ETestStream::webSocketTls)
            server.WriteWebFolder();
        ASSERT_TRUE(server.Start()) << server.Problem();
    }

    // A failed connect is recorded, but the client is still returned, so callers may use the
    // pointer without a null check and the next step on it fails in turn.
    std::unique_ptr<CTestClient> Connect(uint32_t addressIndex) {
        auto client = std::make_unique<CTestClient>(GetParam());
        EXPECT_TRUE(client->Connect(server.Port(), CTestClient::LoopbackAddress(addressIndex)))
            << client->Problem();
        return client;
    }

    // A client from its own address, logged in at once as the account
    // kLogin; null when that did not work.
    std::unique_ptr<CTestClient> LogIn(uint32_t addressIndex) {
        auto client = Connect(addressIndex);
        // A failed handshake gives null without recording a failure here, while a refused log-in
        // records one; callers therefore still assert on the pointer.
        if (!client->Handshake()) return nullptr;
        auto id = client->SendTransaction(
            tran_Login, CTestLogin::LoginFields(kLogin, kPassword, "tester", 128));
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        EXPECT_TRUE(reply && reply->error == 0) << client->Problem();
        return reply && reply->error == 0 ? std::move(client) : nullptr;
    }

    // A connection the server closes at once, before any answer: over TLS
    // its handshake finds the end, over a WebSocket its upgrade does, plain
    // its TRTP handshake does.
    bool IsRefused(uint32_t addressIndex) {
        CTestClient client(GetParam());
        // Over TLS or a WebSocket a refusal may already show as a failed Connect, so that counts
        // as refused. A plain Connect that fails says nothing about admission, since the kernel
        // completes the TCP connection before the server decides, and so it counts as not refused.
        if (!client.Connect(server.Port(), CTestClient::LoopbackAddress(addressIndex)))
            return GetParam() != ETestStream::plain;
        // The result is ignored because the server may have closed the connection before these
        // bytes go out.
        client.SendHandshake();
        // Both halves matter: a server that answered the handshake and then closed would not have
        // refused the connection at once.
        return client.IsClosedByPeer() && !client.ReadHandshakeAnswer(100ms);
    }

    // A fresh client from its own address completes the handshake.
    void ExpectStillServing(uint32_t addressIndex) {
        auto probe = Connect(addressIndex);
        EXPECT_TRUE(probe->Handshake()) << probe->Problem();
    }

    CServerFolder server;
};

TEST_P(ConnectionsTest, HandshakeAnswers) {
    // The answer is 0 for an accepted handshake and 1 for a refused one. The last row expects no
    // answer, because its first four bytes already differ from the accepted magic.
    struct {
        const char* magic;
        const char* subProtocol;
        uint16_t version;
        uint16_t subVersion;
        std::optional<uint32_t> answer;  // none: no answer at all
        const char* logLine;
    } cases[] = {
        {"TRTP", "CRVN", 1, 2, 0u, "Connection established"},
        {"TRTP", "CRVN", 1, 1, 1u, "Incompatible version (CRVN1)"},
        {"TRTP", "XXXX", 1, 2, 1u, "Incompatible version (XXXX2)"},
        {"TRTP", "CRVN", 2, 2, 1u, "Killed unknown protocol!"},
        {"HTTP", "CRVN", 1, 2, std::nullopt, "Killed unknown protocol!"},
    };
    uint32_t index = 0;
    for (const auto& c : cases) {
        // The log position is taken before connecting, so a line from an earlier row cannot
        // satisfy this one: "Killed unknown protocol!" is expected by two rows.
        size_t logStart = server.StdoutSize();
        auto client = Connect(index++);
        std::string handshake = std::string(c.magic) + c.subProtocol;
        // Both numbers go out high byte first, so version 1 becomes the bytes 0 and 1, and the
        // whole handshake is 4 + 4 + 2 + 2 = 12 bytes.
        handshake += char(c.version >> 8);
        handshake += char(c.version);
        handshake += char(c.subVersion >> 8);
        handshake += char(c.subVersion);
        ASSERT_TRUE(client->SendRaw(handshake));
        if (c.answer) {
            EXPECT_EQ(client->ReadHandshakeAnswer(), c.answer) << c.logLine;
        }
        EXPECT_TRUE(server.WaitForLogLine(c.logLine, 5s, logStart)) << c.logLine;
        // An empty optional also compares unequal to 0, so the row without an answer is checked
        // for the close too; only the accepted handshake skips it.
        if (c.answer != 0u) {
            EXPECT_TRUE(client->IsClosedByPeer()) << c.logLine;
        }
    }
    ExpectStillServing(100);
}

TEST_P(ConnectionsTest, HandshakeSentOneByteAtATimeIsAnsweredOnceWhole) {
    auto client = Connect(0);
    // The explicit length of 12 keeps the zero bytes; without it the string would end after the
    // eight letters.
    std::string handshake("TRTPCRVN\0\1\0\2", 12);
    for (char byte : handshake) {
        ASSERT_TRUE(client->SendRaw(std::string_view(&byte, 1)));
        // The pause makes it likely that the bytes reach the server in separate reads, so that it
        // has to keep a partial handshake between them.
        usleep(5000);
    }
    EXPECT_EQ(client->ReadHandshakeAnswer(), 0u);
}

TEST_P(ConnectionsTest, SixthConnectionFromOneAddressIsClosedAndTheFiveStay) {
    std::vector<std::unique_ptr<CTestClient>> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(Connect(7));
        ASSERT_TRUE(five.back()->Handshake()) << five.back()->Problem();
    }
    EXPECT_TRUE(IsRefused(7));
    // With a wait of 0 ms this looks at the present state only; the refusal just before has
    // already given the server time to act.
    for (auto& client : five) EXPECT_FALSE(client->IsClosedByPeer(0ms));
}

TEST_P(ConnectionsTest, TwelfthQuickConnectionIsAutobannedAndTheAddressStaysOut) {
    // Eleven connections in a row are still let in, and the first IsRefused below makes the
    // twelfth. All come from index 3, so they count as one run.
    for (int i = 0; i < 11; ++i) {
        auto client = Connect(3);
        ASSERT_TRUE(client->Handshake()) << "connection " << i + 1 << ": " << client->Problem();
        // Each one is gone before the next comes, so that only the run of
        // connections counts, not the five-per-address limit.
        size_t logStart = server.StdoutSize();
        client->Close();
        ASSERT_TRUE(server.WaitForLogLine("Connection closed", 5s, logStart))
            << "connection " << i + 1 << ": " << server.Problem();
    }
    EXPECT_TRUE(IsRefused(3));
    EXPECT_TRUE(server.WaitForLogLine("Autobanned for flooding"));
    EXPECT_TRUE(IsRefused(3)) << "the address is banned for 30 minutes";
    // Index 4 is a different address, which shows that the ban covers the flooding address and not
    // every loopback client.
    ExpectStillServing(4);
}

TEST_P(ConnectionsTest, The122ndRequestInAMinuteIsAutobanned) {
    auto client = LogIn(0);
    ASSERT_TRUE(client);
    // The log-in was the first request of the window; 120 more are answered.
    std::vector<uint32_t> ids;
    // 1 log-in and 120 user lists make 121 requests, the most the window takes. They are sent
    // without waiting for replies in between, which helps to keep them all within one minute.
    for (int i = 0; i < 120; ++i) {
        auto id = client->SendTransaction(tran_GetUserList);
        ASSERT_TRUE(id) << client->Problem();
        ids.push_back(*id);
    }
    for (uint32_t id : ids)
        ASSERT_TRUE(client->WaitForReply(id)) << id << ": " << client->Problem();
    // This check comes before the next request, so that a close seen later can only be due to the
    // 122nd.
    EXPECT_FALSE(client->IsClosedByPeer(0ms));
    ASSERT_TRUE(client->SendTransaction(tran_GetUserList));
    EXPECT_TRUE(client->IsClosedByPeer());
    EXPECT_TRUE(server.WaitForLogLine("Autobanned for flooding"));
}

TEST_P(ConnectionsTest, HostileFramesBreakOnlyTheirOwnConnection) {
    // The last two header values are the announced total and the size of this part. In the first
    // two rows far fewer bytes follow than announced, so the server has to act on the header
    // alone; in the third the 16-byte part is complete and only the total is too large.
    struct {
        const char* what;
        STestHeader header;
        size_t dataBytes;
    } cases[] = {
        {"announced 0x7FFFFFFF bytes", {0, 0, 300, 1, 0, 0x7FFFFFFF, 0x7FFFFFFF}, 4096},
        {"part above 1 MiB", {0, 0, 300, 2, 0, (1u << 20) + 1, (1u << 20) + 1}, 10},
        {"total above 1 MiB", {0, 0, 300, 3, 0, 0xFFFFFFFF, 16}, 16},
    };
    // Each row uses three addresses, 10 to 12 for the first and 13 to 15 for the second, so no row
    // is affected by limits or bans an earlier one ran into.
    uint32_t index = 10;
    for (const auto& c : cases) {
        auto attacker = Connect(index++);
        ASSERT_TRUE(attacker->Handshake());
        auto bystander = Connect(index++);
        ASSERT_TRUE(bystander->Handshake());
        std::vector<uint8_t> data(c.dataBytes, 0x41);
        // The result is not checked, because the server may close while the data is still being
        // sent.
        attacker->SendHeader(c.header, data);
        EXPECT_TRUE(attacker->IsClosedByPeer()) << c.what;
        EXPECT_FALSE(bystander->IsClosedByPeer(0ms)) << c.what;
        ExpectStillServing(index++);
    }
}

TEST_P(ConnectionsTest, GarbageAfterTheHandshakeNeverStopsTheServer) {
    // The lengths are given explicitly because the bytes contain zeros. A header takes 20 bytes:
    // 10 bytes are half of one, 40 zeros are two with empty parts, and the 22-byte rows are a
    // header announcing 2 data bytes, followed by those 2. In the lying row they claim 65535
    // fields, none of which follows.
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"half a header", std::string(10, '\xFF')},
        {"zero-size parts", std::string(40, '\0')},
        {"lying field count",
         std::string("\0\0\0\x64\0\0\0\1\0\0\0\0\0\0\0\x02\0\0\0\x02\xFF\xFF", 22)},
        {"is-reply parts", std::string("\0\1\0\0\0\0\0\1\0\0\0\0\0\0\0\x02\0\0\0\x02\0\0", 22)},
    };
    uint32_t index = 40;
    for (const auto& c : cases) {
        auto client = Connect(index++);
        ASSERT_TRUE(client->Handshake());
        client->SendRaw(c.bytes);
        EXPECT_TRUE(client->ReceivesNothing(100ms)) << c.what;
        ExpectStillServing(index++);
    }
    EXPECT_TRUE(server.IsRunning());
}

// A WebSocket session is an ordinary session: the same table runs over one,
// plain and inside TLS.
INSTANTIATE_TEST_SUITE_P(Streams, ConnectionsTest,
                         ::testing::Values(ETestStream::plain, ETestStream::tls,
                                           ETestStream::webSocket, ETestStream::webSocketTls),
                         [](const auto& info) {
                             // The returned text becomes the end of the test's name, as in
                             // Streams/ConnectionsTest.HandshakeAnswers/Tls. It has to be unique
                             // within the suite and may hold no spaces or dashes.
                             switch (info.param) {
                                 case ETestStream::tls:
                                     return "Tls";
                                 case ETestStream::webSocket:
                                     return "WebSocket";
                                 case ETestStream::webSocketTls:
                                     return "WebSocketTls";
                                 default:
                                     return "Plain";
                             }
                         });

TEST(ConnectionsStartUp, ATakenPortEndsTheServerWithStatus1AndTheReason) {
    struct {
        const char* what;
        bool transferPort;  // else the main port is taken
    } cases[] = {{"main port taken", false}, {"transfer port taken (half way)", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CServerFolder server;
        // The server's ports are known before it starts, so the holder can take one first. It is
        // declared after the server and therefore lets go of the port before the server folder is
        // destroyed.
        CPortHolder holder(c.transferPort ? server.TransferPort() : server.Port());
        ASSERT_TRUE(holder.Held());
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(server.Start(CServerFolder::EPrefs::write, 5s));
        // Start may give up before the process has ended, so its end is polled for, at most 1000
        // times 10 ms.
        for (int i = 0; i < 1000 && server.IsRunning(); ++i) usleep(10000);
        ASSERT_FALSE(server.IsRunning()) << "the server runs on, serving nothing";
        // The time is measured from before Start, so the wait inside Start and the polling
        // together must stay below 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(server.ExitCode(), 1);
        std::string errors = server.ReadStderr();
        EXPECT_NE(errors.find("Cannot bind to the specified address"), std::string::npos) << errors;
        EXPECT_NE(errors.find("corvane-admin prefs set serverPort N"), std::string::npos)
            << "headless, the tool changes the port: " << errors;
        EXPECT_EQ(errors.find("Options/General"), std::string::npos) << "no window to point at";
        // The message names the main port in both rows, even when it is the transfer port that is
        // taken.
        EXPECT_NE(errors.find("cannot listen on port " + std::to_string(server.Port())),
                  std::string::npos)
            << errors;
        std::string log = server.ReadStdout();
        EXPECT_NE(log.find("Server Error"), std::string::npos) << log;
        EXPECT_EQ(log.find("Corvane Server started"), std::string::npos) << log;
    }
}

TEST(ConnectionsStartUp, StartedLineShowsThePortUnless5500) {
    CServerFolder server;
    ASSERT_TRUE(server.Start()) << server.Problem();
    EXPECT_TRUE(server.WaitForLogLine(":" + std::to_string(server.Port())));
    EXPECT_TRUE(server.WaitForLogLine("Corvane Server started"));
    EXPECT_TRUE(server.Stop());
    // The exit code is read after Stop, when the process has ended; a requested stop counts as
    // success and gives 0.
    EXPECT_EQ(server.ExitCode(), 0);
    EXPECT_TRUE(server.ReadFile("Prefs").has_value()) << "quitting saves the preferences";
}

}  // namespace
