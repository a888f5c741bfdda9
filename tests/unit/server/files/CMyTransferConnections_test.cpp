// Admission on the transfer port over real sockets: connections that never
// present a good handshake are struck against their address and end in an
// autoban, with their log lines throttled, while good handshakes, however
// many, never count.
#include "server/files/CMyTransferConnections.h"

#include <arpa/inet.h>

#include <functional>

#include "framework/UDateTime.h"
#include "server/files/CMyHandshakeStrikes.h"
#include "server/files/CMyTransfers.h"
#include "tests/unit/server/files/CTransferTestServer.h"

namespace {

constexpr const char* kRefused = "Transfer connection establish failed!";
constexpr const char* kBanned = "Autobanned for flooding";

class CMyTransferConnectionsTest : public CTransferTest {
protected:
    std::unique_ptr<CTestClient> ConnectFrom(const std::string& source) {
        auto t = std::make_unique<CTestClient>();
        if (!t->Connect(uint16_t(server.Port() + 1), source)) {
            ADD_FAILURE() << t->Problem();
            return nullptr;
        }
        return t;
    }
    bool IsBanned(const std::string& source) {
        in_addr address{};
        inet_pton(AF_INET, source.c_str(), &address);
        App().PurgeTemporaryBans();
        return App().IsTemporarilyBanned(address.s_addr);
    }
    // n connections from the address, each ended by `fail`, one after another.
    void FailTimes(const std::string& source, uint32_t n,
                   const std::function<void(CTestClient&)>& fail) {
        for (uint32_t k = 0; k < n; ++k) {
            auto t = ConnectFrom(source);
            ASSERT_TRUE(t);
            ASSERT_TRUE(server.PumpUntil([&] {
                return App().Transfers().PendingConnections().size() == 1;
            })) << "accepted";
            fail(*t);
            // Each failure ends before the next connection is made.
            EXPECT_TRUE(server.PumpUntil([&] {
                return App().Transfers().PendingConnections().empty() &&
                       (!t->IsConnected() || t->IsClosedByPeer(kNow));
            })) << k;
        }
    }
};

// Every way of failing the handshake counts; the strike past the allowance
// bans the address, and its next connection is closed at once.
TEST_F(CMyTransferConnectionsTest, EveryKindOfFailedHandshakeEndsInAnAutoban) {
    struct SCase {
        const char* source;
        const char* what;
        std::function<void(CTestClient&)> fail;
    } const cases[] = {
        {"127.0.7.1", "garbage", [](CTestClient& t) { t.SendRaw(Pattern(16)); }},
        {"127.0.7.2", "an unknown reference",
         [](CTestClient& t) {
             t.SendTransferHandshake(TBytes{0x35, 0x12, 0x9A, 0x44}, 0, 0);
         }},
        {"127.0.7.3", "a close before the handshake", [](CTestClient& t) { t.Close(); }},
        {"127.0.7.4", "half a handshake, then a close",
         [](CTestClient& t) {
             t.SendRaw(std::string_view("CVXF\0\0", 6));
             t.Close();
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        FailTimes(c.source, CMyHandshakeStrikes::kStrikesAllowed, c.fail);
        EXPECT_FALSE(IsBanned(c.source));
        FailTimes(c.source, 1, c.fail);
        EXPECT_TRUE(IsBanned(c.source));
        auto after = ConnectFrom(c.source);
        EXPECT_TRUE(Closed(*after));
        EXPECT_TRUE(App().Transfers().PendingConnections().empty());
    }
    EXPECT_EQ(CountInLog(kBanned), std::size(cases));
}

// A peer that only holds its few pending connections open in silence is
// banned when the second round of them times out.
TEST_F(CMyTransferConnectionsTest, SilenceUntilTheTimeOutEndsInAnAutoban) {
    const std::string source = "127.0.7.9";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(IsBanned(source));
        std::vector<std::unique_ptr<CTestClient>> silent;
        for (uint32_t n = 0; n < CMyTransfers::kMaxPendingPerAddress; ++n)
            silent.push_back(ConnectFrom(source));
        ASSERT_TRUE(server.PumpUntil([&] {
            return App().Transfers().PendingConnections().size() ==
                   CMyTransfers::kMaxPendingPerAddress;
        }));
        Later(CMyTransfers::kHandshakeSeconds + 1);
        for (auto& t : silent) EXPECT_TRUE(Closed(*t));
    }
    EXPECT_TRUE(IsBanned(source));
    EXPECT_FALSE(server.LogHas(kRefused)) << "a time-out writes no line";
}

// The refusal lines of a burst are throttled; what is held back is summed up
// in one line once the window is over.
TEST_F(CMyTransferConnectionsTest, RefusalLinesAreThrottledAndSummedUp) {
    const uint32_t burst = CMyHandshakeStrikes::kStrikesAllowed;
    const uint32_t began = UDateTime::GetSeconds();
    FailTimes("127.0.7.20", burst, [](CTestClient& t) { t.SendRaw(Pattern(16)); });
    // Each second the burst reaches gives the address its allowance again (a
    // slow build may take more than one).
    const uint32_t seconds = UDateTime::GetSeconds() - began + 1;
    // A summary line names the refusal too; a slow burst may see one written
    // between its windows.
    auto shownLines = [&] { return CountInLog(kRefused) - CountInLog(" more not shown)"); };
    size_t shown = shownLines();
    EXPECT_GE(shown, CMyLogThrottle::kLinesPerPeer);
    EXPECT_LE(shown, seconds * CMyLogThrottle::kLinesPerPeer)
        << "the burst reached " << seconds << " seconds";
    // Nothing else happens: the timer writes the summary of the last window,
    // after which every refusal was either shown or counted.
    auto counted = [&] {
        const std::string& log = App().GetLog().Text();
        size_t hidden = 0;
        for (size_t at = log.find(" more not shown)"); at != std::string::npos;
             at = log.find(" more not shown)", at + 1))
            hidden += std::stoul(log.substr(log.rfind('(', at) + 1));
        return hidden;
    };
    EXPECT_TRUE(server.PumpUntil([&] { return shownLines() + counted() == burst; },
                                 std::chrono::milliseconds(4000)))
        << shownLines() << " shown, " << counted() << " counted of " << burst;
    EXPECT_TRUE(server.LogHas(" more not shown)"));
}

// A client legitimately opens one transfer connection per file: 200 of them
// in quick succession from one address are never refused nor counted. (The
// clock moves a second every two requests, to keep the client within the
// main port's own guard of 120 requests a minute.)
TEST_F(CMyTransferConnectionsTest, TwoHundredDownloadsInARowAreNeverRefused) {
    const TBytes content = Pattern(300);
    WriteFile("small.txt", content);
    auto client = LogInWith("collector", {access_DownloadFile});
    ASSERT_TRUE(client);
    for (int n = 0; n < 200; ++n) {
        if (n % 2 == 1) UDateTime::AdvanceForTesting(1);
        CTestFields fields = FileFields("small.txt");
        fields.AddInteger(field_TransferOptions, transferOpt_View);
        auto reply = Request(*client, tran_DownloadFile, fields);
        ASSERT_TRUE(reply) << n;
        ASSERT_EQ(reply->error, 0u) << n << ": " << reply->Describe();
        auto t = OpenTransfer(*client, RefOf(*reply));
        ASSERT_TRUE(t) << n;
        ASSERT_EQ(Read(*t, content.size()), content) << n;
        t->Close();
    }
    EXPECT_FALSE(IsBanned(client->SourceAddress()));
    EXPECT_FALSE(server.LogHas(kRefused));
    EXPECT_EQ(App().Transfers().strikes.Count(), 0u);
}

}  // namespace
