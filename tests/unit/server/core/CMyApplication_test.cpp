// The client pass and error recovery, run in-process so that the clock can be
// moved: the idle rule, the flood windows and the reset counters.
#include "server/core/CMyApplication.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "framework/SError.h"
#include "framework/UApplication.h"
#include "framework/UDateTime.h"
#include "protocol/TransactionIDs.h"
#include "server/core/ProcessPass.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CMyApplicationTestAccess.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

using std::chrono::milliseconds;
// A zero wait, used inside the conditions given to PumpUntil. They must return at once, since the
// server they are waiting for runs in this same process between the polls.
constexpr milliseconds kNow{0};

class CMyApplicationTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so clients, bans and counters do not
    // carry over from one server to the next.
    CInProcessServer server;

    // Connects from the address and completes the handshake, pumping the loop.
    std::unique_ptr<CTestClient> Connect(const std::string& source = "127.0.0.1") {
        auto client = std::make_unique<CTestClient>();
        // These are EXPECT and not ASSERT because an ASSERT can be used only in a function that
        // returns nothing. After a failure the client is still returned.
        EXPECT_TRUE(client->Connect(server.Port(), source));
        EXPECT_TRUE(client->SendHandshake());
        std::optional<uint32_t> answer;
        // The condition stores the answer as well as testing for it. If none comes, the optional
        // stays empty and the comparison with 0, the accepting answer, fails.
        server.PumpUntil([&] { return (answer = client->ReadHandshakeAnswer(kNow)).has_value(); });
        EXPECT_EQ(answer, 0u);
        return client;
    }

    size_t ClientCount() { return server.App().Clients().Count(); }
    // The oldest client's record (null when there is none).
    const SClient* Oldest() {
        const SClient* oldest = nullptr;
        // Keeps the first record visited and lets the rest pass. The result points into the
        // server's own list, so the tests ask again after pumping instead of holding on to it.
        server.App().Clients().ForEach([&](const SClient& c) {
            if (!oldest) oldest = &c;
        });
        return oldest;
    }

    void PostPass() {
        // Moving the clock does not by itself apply the idle rule. The request makes a pass due,
        // and the short pump lets it run.
        RequestPass();
        server.Pump(milliseconds(20));
    }

    bool ClosedByServer(CTestClient& client) {
        return server.PumpUntil([&] { return client.IsClosedByPeer(kNow); });
    }
};

TEST_F(CMyApplicationTest, IdleAbove600SecondsMarksAwayUntilTheNextRequest) {
    // Begins early in a second of the clock, so that the passes below fall in
    // the second the idle time is counted from (plus 600, then 601) even on a
    // loaded machine.
    while (UDateTime::GetMilliseconds() % 1000 > 300) std::this_thread::sleep_for(milliseconds(5));
    auto client = Connect();
    // The limit is exclusive: a pass at 600 seconds leaves the client present, and one more second
    // marks it away.
    UDateTime::AdvanceForTesting(600);
    PostPass();
    ASSERT_EQ(ClientCount(), 1u);
    EXPECT_FALSE(Oldest()->away) << "600 seconds are not above 600";
    UDateTime::AdvanceForTesting(1);
    PostPass();
    EXPECT_TRUE(Oldest()->away);
    client->SendTransaction(tran_GetUserList);
    server.PumpUntil([&] { return !Oldest()->away; });
    EXPECT_FALSE(Oldest()->away);
}

TEST_F(CMyApplicationTest, TransactionWindowAllows121AndRestartsAfter60Seconds) {
    auto client = Connect("127.0.0.9");
    // Tests for a client first, because a ban would remove the record: the wait then fails instead
    // of reading through null.
    auto taken = [&](uint16_t count) {
        return server.PumpUntil(
            [&] { return Oldest() && Oldest()->transactionsInWindow == count; });
    };
    for (int i = 0; i < 121; ++i) client->SendTransaction(tran_GetUserList);
    EXPECT_TRUE(taken(121));
    EXPECT_FALSE(client->IsClosedByPeer(kNow));
    // One second more than the window lasts, so the next request falls into a new one.
    UDateTime::AdvanceForTesting(61);
    for (int i = 0; i < 121; ++i) client->SendTransaction(tran_GetUserList);
    EXPECT_TRUE(taken(121));
    EXPECT_FALSE(client->IsClosedByPeer(kNow)) << "a new window starts after 60 seconds";
    // One request more than the 121 that a window allows, sent while the second window is still
    // open.
    client->SendTransaction(tran_GetUserList);
    EXPECT_TRUE(ClosedByServer(*client));
    EXPECT_TRUE(server.LogHas("Autobanned for flooding"));
    // The address is banned for 1800 seconds, then let in again.
    CTestClient again;
    ASSERT_TRUE(again.Connect(server.Port(), "127.0.0.9"));
    // The refusal comes without a handshake having been sent: the address alone decides.
    EXPECT_TRUE(ClosedByServer(again));
    // One second past the 1800 of the ban. Connect then checks for itself that the handshake is
    // accepted.
    UDateTime::AdvanceForTesting(1801);
    auto later = Connect("127.0.0.9");
    EXPECT_FALSE(later->IsClosedByPeer(kNow));
}

TEST_F(CMyApplicationTest, ConnectionRunOfTwelveWithin30SecondsIsBanned) {
    struct {
        uint32_t secondsBetween;
        bool twelfthBanned;
    } cases[] = {{0, true}, {3, false}};
    uint32_t addressIndex = 20;
    for (const auto& c : cases) {
        // Each row has an address of its own, so the ban from the first cannot spoil the second.
        std::string source = CTestClient::LoopbackAddress(addressIndex++);
        for (int i = 0; i < 11; ++i) {
            auto client = Connect(source);
            client->Close();
            // Each connection is gone before the next is made. What counts is therefore how often
            // the address connects, not how many of its connections are open together.
            server.PumpUntil([&] { return ClientCount() == 0; });
            // The clock also moves after the eleventh, so with 3 seconds the twelfth comes 33
            // seconds after the first, outside the 30. With 0 all twelve share one moment.
            UDateTime::AdvanceForTesting(c.secondsBetween);
        }
        CTestClient twelfth;
        ASSERT_TRUE(twelfth.Connect(server.Port(), source));
        twelfth.SendHandshake();
        if (c.twelfthBanned) {
            EXPECT_TRUE(ClosedByServer(twelfth));
        } else {
            std::optional<uint32_t> answer;
            server.PumpUntil(
                [&] { return (answer = twelfth.ReadHandshakeAnswer(kNow)).has_value(); });
            EXPECT_EQ(answer, 0u) << "spread over 33 seconds, the run is not a flood";
        }
        UDateTime::AdvanceForTesting(1801);
        server.Pump();
    }
}

// A burst of new connections is taken a few dozen a pass, so the clients
// already connected are served in between; the rest come in later passes.
TEST_F(CMyApplicationTest, ABurstOfConnectionsIsTakenAFewDozenAPass) {
    std::vector<std::unique_ptr<CTestClient>> burst;
    // Every connection has its own address, 100 to 179, which keeps the rule against runs from one
    // address out of it. They stay open in the vector, and nothing is pumped yet, so all 80 are
    // waiting when the first pass runs.
    for (uint32_t i = 0; i < 80; ++i) {
        burst.push_back(std::make_unique<CTestClient>());
        ASSERT_TRUE(burst.back()->Connect(server.Port(), CTestClient::LoopbackAddress(100 + i)));
    }
    // Runs exactly one pass, without the pumping helpers, so that its share can be counted. At 32
    // a pass the 80 would need three: 32, 32 and 16.
    server.App().ProcessingPass();
    EXPECT_EQ(ClientCount(), 32u);
    EXPECT_TRUE(server.PumpUntil([&] { return ClientCount() == burst.size(); }))
        << ClientCount() << " of " << burst.size() << " taken";
}

TEST_F(CMyApplicationTest, MoreThan100ErrorsResetTheServerAndDropEveryClient) {
    auto a = Connect("127.0.0.2");
    auto b = Connect("127.0.0.3");
    SError error;
    error.errClass = errClass_General;
    error.code = errGen_BadState;
    // One hundred errors are the most that are tolerated; the single one after the loop tips it.
    for (int i = 0; i < 100; ++i) server.App().ShowError(error);
    EXPECT_FALSE(server.LogHas("SERVER RESET - too many errors"));
    EXPECT_EQ(ClientCount(), 2u);
    server.App().ShowError(error);
    EXPECT_TRUE(server.LogHas("SERVER RESET - too many errors"));
    // Nothing is pumped between the last error and this check: the clients are dropped within
    // ShowError itself. The pumping comes later, where the two test clients have to notice it.
    EXPECT_EQ(ClientCount(), 0u);
    EXPECT_EQ(server.App().GetCounters().currentConnections, 0u);
    EXPECT_EQ(server.App().GetErrorCount(), 0u);
    EXPECT_TRUE(ClosedByServer(*a));
    EXPECT_TRUE(ClosedByServer(*b));
    // An accepted connection sets both counters back to 0.
    auto c = Connect("127.0.0.4");
    EXPECT_EQ(server.App().GetErrorCount(), 0u);
    EXPECT_EQ(server.App().GetResetCount(), 0u);
}

TEST_F(CMyApplicationTest, ErrorLogLineNamesTheErrorAndItsId) {
    SError error;
    error.errClass = errClass_FileSys;
    error.code = fsErr_DiskFull;
    error.osError = 28;
    server.App().ShowError(error);
    // Read in binary, so that the carriage return ending the line arrives unchanged.
    std::ifstream in(server.Folder() + "/Error Log.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    // The checks below look at the last character, which an empty string does not have.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r');
    // The id is made of class, code and system error in that order, the last being the 28 set
    // above.
    EXPECT_NE(line.find(" (ID 4/101 [28])\r"), std::string::npos) << line;
    // Counting from 0, the date fills positions 0 to 21, so the separating space is at 22.
    EXPECT_EQ(line[22], ' ') << "the date column is 22 wide";
}

TEST_F(CMyApplicationTest, PoliteQuitTellsEveryUserRefusesNewcomersAndQuitsWhenAllHaveGone) {
    CTestLogin login(server);
    // The account is given no access rights, which shows that the notice does not depend on any.
    login.AddAccount("user", "pw", CTestLogin::Access({}));
    auto a = login.LogIn("user", "pw", "alice");
    auto b = login.LogIn("user", "pw", "bob");
    ASSERT_TRUE(a && b);
    server.App().StartPoliteQuit("Closing for the night");
    for (CTestClient* client : {a.get(), b.get()}) {
        auto notice = login.AwaitType(*client, tran_DisconnectMessage);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->GetText(field_Data), "Closing for the night");
    }
    CTestClient late;
    ASSERT_TRUE(late.Connect(server.Port(), "127.0.0.50"));
    late.SendHandshake();
    EXPECT_TRUE(ClosedByServer(late)) << "no newcomers while quitting";
    a->Close();
    // Waits until the server has seen alice go. With bob still there the quit has to hold off, and
    // it happens once he has left too.
    server.PumpUntil([&] { return ClientCount() == 1; });
    EXPECT_FALSE(UApplication::IsQuitting());
    b->Close();
    EXPECT_TRUE(server.PumpUntil([&] { return UApplication::IsQuitting(); }));
    EXPECT_TRUE(server.LogHas("Connection closed"));
}

TEST_F(CMyApplicationTest, AUserIdFieldAbove65535NamesNobody) {
    auto client = Connect("127.0.0.30");
    uint16_t id = Oldest()->userID;
    // 65536 + id equals the client's id in its lower 16 bits, so a lookup that cut the value to 16
    // bits would wrongly find the client.
    struct {
        uint32_t value;
        bool found;
    } cases[] = {{id, true}, {0, false}, {65536u + id, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases)
        EXPECT_EQ(server.App().FindClientNamedBy(c.value) != nullptr, c.found) << c.value;
}

TEST_F(CMyApplicationTest, RequestQuitWithNobodyConnectedQuitsAtOnce) {
    // With the option on, the test shows that it does not delay the quit when nobody is connected.
    CMyApplicationTestAccess::EditSettings(server.App()).optionFlags |= optConfirmQuit;
    server.App().RequestQuit();
    EXPECT_TRUE(UApplication::IsQuitting());
}

TEST(CMyApplicationResets, TheEleventhResetEndsTheProcess) {
    // The statement runs in a child process, so its exit does not end the test run. Each 101
    // errors make one reset, and 11 times 101, or 1111, make the eleventh, which must exit with 0.
    // No connection is accepted in between, as that would set the counters back. Getting past the
    // loop exits with 3 and fails the test.
    EXPECT_EXIT(
        {
            CInProcessServer server;
            SError error;
            error.errClass = errClass_General;
            error.code = errGen_BadState;
            for (int i = 0; i < 11 * 101; ++i) server.App().ShowError(error);
            exit(3);  // not reached
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
