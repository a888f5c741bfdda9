// The download queue: the limits hold downloads back, waiting clients learn
// their place by tran_DownloadQueueUpdate, and a place that frees up starts
// the next download.
#include "server/files/CMyDownloadQueue.h"

#include "tests/unit/server/files/CTransferTestServer.h"

namespace {

// Starts from the default settings so that only the two download limits differ between tests. Both
// parameters are uint16_t, so swapping the total and the per-client limit would still compile.
SMySettings Limits(uint16_t maxDownloads, uint16_t maxPerClient) {
    SMySettings settings = CMyPrefs::Defaults();
    settings.maxDownloads = maxDownloads;
    settings.maxDownloadsPerClient = maxPerClient;
    return settings;
}

class CMyDownloadQueueTest : public CTransferTest {
protected:
    // Two downloads in all and one per client, unless a derived fixture passes its own settings up
    // to the server's fixture.
    explicit CMyDownloadQueueTest(SMySettings settings = Limits(2, 1))
        : CTransferTest(std::move(settings)) {}

    void SetUp() override {
        for (const char* name : {"f1", "f2", "f3", "f4"}) WriteFile(name, content);
    }

    // Only makes the request; the transfer connection is left to the test, so a granted download
    // can hold its place unconnected. View mode sends the plain bytes, which lets tests compare
    // what they read with `content` directly. A missing reply is recorded as a failure and becomes
    // an empty transaction, so callers can use the result without a check.
    STestTransaction Download(CTestClient& c, std::string_view name) {
        auto reply = Request(c, tran_DownloadFile,
                             FileFields(name).AddInteger(field_TransferOptions, transferOpt_View));
        EXPECT_TRUE(reply && reply->error == 0) << name;
        return reply.value_or(STestTransaction{});
    }

    // Every tran_DownloadQueueUpdate the client has been sent so far, as
    // (reference number, position).
    std::vector<std::pair<TBytes, uint32_t>> Updates(CTestClient& c) {
        std::vector<std::pair<TBytes, uint32_t>> updates;
        login.Request(c, tran_GetUserList);  // whatever was sent before has arrived
        // Takes each notice off the client as it reads it, so a second call reports only what came
        // since the first.
        while (auto t = c.WaitForTransaction(tran_DownloadQueueUpdate, kNow))
            updates.emplace_back(RefOf(*t), t->GetInteger(field_QueuePosition));
        return updates;
    }

    const TBytes content = Pattern(3000);
};

TEST_F(CMyDownloadQueueTest, HoldsDownloadsBackAndTellsTheirPlaceAsItChanges) {
    auto a = LogInWith("a", {access_DownloadFile});
    auto b = LogInWith("b", {access_DownloadFile});
    auto c = LogInWith("c", {access_DownloadFile});
    // These two fill the total of 2 although neither has a transfer connection yet.
    STestTransaction a1 = Download(*a, "f1");
    STestTransaction b2 = Download(*b, "f2");
    EXPECT_FALSE(a1.Has(field_QueuePosition));
    EXPECT_FALSE(b2.Has(field_QueuePosition));
    // c has nothing running itself; the total alone holds it back. Places in the queue count from
    // 1.
    STestTransaction c3 = Download(*c, "f3");
    STestTransaction c4 = Download(*c, "f4");
    EXPECT_EQ(c3.GetInteger(field_QueuePosition), 1u);
    EXPECT_EQ(c4.GetInteger(field_QueuePosition), 2u);
    ASSERT_EQ(App().Transfers().Queue().Count(), 2u);

    // Connected while waiting: attached, but nothing flows and the place
    // has not changed, so no notice comes.
    auto t3 = OpenTransfer(*c, RefOf(c3));
    auto t4 = OpenTransfer(*c, RefOf(c4));
    // Waits until the server has attached the connection of f4, the second in the queue; checking
    // for silence earlier would prove nothing.
    EXPECT_TRUE(server.PumpUntil([&] {
        return App().Transfers().Queue().Count() == 2 && App().Transfers().Queue().At(1).connection;
    }));
    EXPECT_TRUE(t3->ReceivesNothing(std::chrono::milliseconds(30)));
    EXPECT_TRUE(Updates(*c).empty());

    // a's download ends: f3 may run (position 0); f4 waits behind c's own
    // running download (position 1).
    auto t1 = OpenTransfer(*a, RefOf(a1));
    EXPECT_EQ(Read(*t1, content.size()), content);
    t1->Close();
    // f3 was already connected, so its bytes arrive without another request from c.
    EXPECT_EQ(Read(*t3, content.size()), content);
    auto updates = Updates(*c);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0], std::make_pair(RefOf(c3), 0u));
    EXPECT_EQ(updates[1], std::make_pair(RefOf(c4), 1u));
    // The two are b's f2, never connected, and c's f3, which is fully sent but whose connection is
    // still open.
    EXPECT_EQ(App().Transfers().FileDownloads().size(), 2u);
    EXPECT_TRUE(Updates(*a).empty());
}

TEST_F(CMyDownloadQueueTest, AWaitingDownloadWhoseConnectionClosesIsDropped) {
    auto a = LogInWith("a", {access_DownloadFile});
    auto b = LogInWith("b", {access_DownloadFile});
    // Both of a's downloads are granted despite the limit of one per client, because neither is
    // connected. Together they use up the total, so b has to wait.
    Download(*a, "f1");
    Download(*a, "f2");
    STestTransaction b3 = Download(*b, "f3");
    ASSERT_EQ(b3.GetInteger(field_QueuePosition), 1u);
    auto t = OpenTransfer(*b, RefOf(b3));
    // The server must have tied the connection to the waiting download before it closes, or the
    // close would not test the queue.
    EXPECT_TRUE(LogSoon("Download connection established"));
    t->Close();
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Queue().Empty(); }));
    EXPECT_TRUE(server.LogHas("Download connection closed"));
}

// However a waiting download ends, the statistics no longer count it: each
// ending is shown as a running download's is.
TEST_F(CMyDownloadQueueTest, AWaitingDownloadThatEndsLeavesTheStatistics) {
    // a's two unconnected downloads keep both places taken through all the cases below.
    auto a = LogInWith("a", {access_DownloadFile});
    Download(*a, "f1");
    Download(*a, "f2");
    auto waitingShown = [&] { return server.View().statistics.back().waitingDownloads; };
    struct SCase {
        const char* what;
        bool connects;      // the transfer connection comes while it waits
        bool clientLeaves;  // else its connection closes
    };
    const SCase cases[] = {
        {"its connection closes", true, false},
        {"its client leaves while connected", true, true},
        {"its client leaves before connecting", false, true},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = LogInWith("b" + std::to_string(n++), {access_DownloadFile});
        STestTransaction waiting = Download(*b, "f3");
        ASSERT_EQ(waiting.GetInteger(field_QueuePosition), 1u);
        std::unique_ptr<CTestClient> t;
        if (c.connects) {
            // The log keeps the lines of earlier cases, so the count must rise above its value
            // before this connection; in the second case it goes from 1 to 2.
            size_t established = CountInLog("Download connection established");
            t = OpenTransfer(*b, RefOf(waiting));
            ASSERT_TRUE(server.PumpUntil(
                [&] { return CountInLog("Download connection established") > established; }));
        }
        ASSERT_EQ(waitingShown(), 1u);
        if (c.clientLeaves)
            b->Close();
        else
            t->Close();
        EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Queue().Empty(); }));
        // Checks both the statistics last shown to the view and the ones the application computes
        // now.
        EXPECT_EQ(waitingShown(), 0u);
        EXPECT_EQ(App().GetStatistics().waitingDownloads, 0u);
    }
}

TEST_F(CMyDownloadQueueTest, AWaitingDownloadWithoutConnectionIsDroppedAfter500Seconds) {
    auto a = LogInWith("a", {access_DownloadFile});
    Download(*a, "f1");
    Download(*a, "f2");
    Download(*a, "f3");
    ASSERT_EQ(App().Transfers().Queue().Count(), 1u);
    // One second past the limit. The two granted downloads expire along with the waiting one,
    // hence three log lines, and f3 does not stay behind in the queue when their places free up.
    Later(501);
    EXPECT_TRUE(App().Transfers().Queue().Empty());
    EXPECT_EQ(CountInLog("Download aborted (no response)"), 3u);
}

// With a total of 100, only the limit of one per client can hold a download back here.
class CMyDownloadQueuePerClientTest : public CMyDownloadQueueTest {
protected:
    CMyDownloadQueuePerClientTest() : CMyDownloadQueueTest(Limits(100, 1)) {}
};

// Only a client's connected running downloads count against it.
TEST_F(CMyDownloadQueuePerClientTest, OneConnectedDownloadPerClientHoldsTheNextBack) {
    auto a = LogInWith("a", {access_DownloadFile});
    STestTransaction first = Download(*a, "f1");
    STestTransaction second = Download(*a, "f2");
    EXPECT_FALSE(second.Has(field_QueuePosition)) << "f1 has no connection yet";
    auto t1 = OpenTransfer(*a, RefOf(first));
    // Receiving bytes proves that f1 is connected before the third request is made. Its connection
    // stays open, so it counts against a.
    ASSERT_TRUE(Read(*t1, 100));
    STestTransaction third = Download(*a, "f3");
    EXPECT_EQ(third.GetInteger(field_QueuePosition), 1u);
    auto b = LogInWith("b", {access_DownloadFile});
    // b is served at once although a's f3 is already waiting in the queue.
    EXPECT_FALSE(Download(*b, "f4").Has(field_QueuePosition));
}

}  // namespace
