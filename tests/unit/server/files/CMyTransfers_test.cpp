// What a client is charged for: its records, and the pending connections of
// its address, are bounded. Time-outs end transfers on time by themselves.
#include "server/files/CMyTransfers.h"

#include <filesystem>
#include <functional>
#include <tuple>

#include "server/core/CMyMetrics.h"
#include "tests/unit/server/files/CTransferTestServer.h"

namespace {

// Runs an in-process server and checks how its transfer lists fill and empty: records per client,
// pending connections per address, time-outs, and the counts shown in statistics and metrics. A
// request over a logged-in client's connection creates a record and returns a reference; a second
// connection, to the port one above the server's, presents that reference. The server works only
// while a test pumps its loop, so state is read after a request or a pump. The second fixture
// allows one download at a time, which makes a further request wait in the queue.
class CMyTransfersTest : public CTransferTest {};

TEST_F(CMyTransfersTest, AClientsRecordsAreBounded) {
    WriteFile("a.txt", Pattern(10));
    auto client = LogInWith("greedy", {access_DownloadFile});
    // No transfer connection follows these requests, yet each one leaves a record. The loop uses
    // up the allowance exactly, so the next request is the first to be refused.
    for (uint32_t n = 0; n < CMyTransfers::kMaxTransfersPerClient; ++n) {
        auto reply = Request(*client, tran_DownloadFile, FileFields("a.txt"));
        ASSERT_TRUE(reply && reply->error == 0) << n;
    }
    auto refused = Request(*client, tran_DownloadFile, FileFields("a.txt"));
    ASSERT_TRUE(refused);
    // The literal is split after the hex escape because such an escape takes in every hex digit
    // that follows, and the a of a.txt is one.
    EXPECT_EQ(refused->GetText(field_ErrorText),
              "Cannot download \xD2"
              "a.txt\xD3 because you have too many transfers.");
    auto other = LogInWith("other", {access_DownloadFile});
    auto granted = Request(*other, tran_DownloadFile, FileFields("a.txt"));
    EXPECT_EQ(granted->error, 0u);
    // A client that leaves takes its records with it.
    client->Close();
    // The one record left is the other client's, so the bound is per client and closing one client
    // does not touch another's records.
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().FileDownloads().size() == 1; }));
}

TEST_F(CMyTransfersTest, AnAddressHoldsFewPendingConnections) {
    std::vector<std::unique_ptr<CTestClient>> pending;
    // None of these sends a handshake, so those the server keeps stay pending. Connect succeeds
    // for the two above the limit as well; their refusal shows only when the server closes them.
    for (uint32_t n = 0; n < CMyTransfers::kMaxPendingPerAddress + 2; ++n) {
        auto t = std::make_unique<CTestClient>();
        ASSERT_TRUE(t->Connect(uint16_t(server.Port() + 1), "127.0.5.5"));
        pending.push_back(std::move(t));
    }
    server.Pump(std::chrono::milliseconds(100));
    EXPECT_EQ(App().Transfers().PendingConnections().size(), CMyTransfers::kMaxPendingPerAddress);
    // A new source address adds one to the total although the first address is at its bound.
    auto elsewhere = std::make_unique<CTestClient>();
    ASSERT_TRUE(elsewhere->Connect(uint16_t(server.Port() + 1), "127.0.5.6"));
    server.Pump(std::chrono::milliseconds(50));
    EXPECT_EQ(App().Transfers().PendingConnections().size(),
              CMyTransfers::kMaxPendingPerAddress + 1);
    size_t closed = 0;
    // The zero wait only looks at what has already arrived; the pumps above gave the server time
    // to close the surplus connections.
    for (auto& t : pending) closed += t->IsClosedByPeer(kNow) ? 1 : 0;
    EXPECT_EQ(closed, 2u);
}

// Each time-out ends its transfer when its time is up although nothing
// else happens meanwhile: no request, no byte, no other connection. The
// time-outs are lowered to a second (the rule is the same at 120 and 500
// seconds); the rows start together, then the loop only waits.
TEST_F(CMyTransfersTest, TimeOutsFireOnTheirOwnWhenNothingElseHappens) {
    // Set before the first request, so every row below starts under the short limits.
    App().Transfers().SetTimeouts({.noResponse = 1, .handshake = 1, .silence = 1});
    WriteFile("a.txt", Pattern(10));
    std::filesystem::create_directories(FilesPath("Uploads"));
    auto client = LogInWith("mover", {access_DownloadFile, access_UploadFile});
    ASSERT_TRUE(client);
    auto upload = [&](std::string_view name) {
        CTestFields fields = FileFields(name, {"Uploads"});
        fields.AddInteger(field_TransferSize, 1000);
        return Request(*client, tran_UploadFile, fields);
    };
    // Keeps the connections alive after the rows' lambdas return. If they were destroyed there,
    // the transfers would end by a closed connection and not by a time-out.
    std::vector<std::unique_ptr<CTestClient>> connections;

    struct SCase {
        const char* what;
        // An ASSERT returns from the function it stands in, which must return void. Here that is
        // the row's lambda, so a failing row does not stop the later ones from starting.
        std::function<void()> start;
    };
    const SCase cases[] = {
        {"a granted download whose connection never comes",
         [&] { ASSERT_TRUE(Request(*client, tran_DownloadFile, FileFields("a.txt"))); }},
        {"a granted upload whose connection never comes", [&] { ASSERT_TRUE(upload("n.txt")); }},
        {"an upload that stays silent after its handshake",
         [&] {
             auto reply = upload("s.txt");
             ASSERT_TRUE(reply);
             // The handshake moves this upload from waiting for its connection to waiting for
             // bytes. The log line confirms that before the next row starts.
             connections.push_back(OpenTransfer(*client, RefOf(*reply), 1000));
             ASSERT_TRUE(LogSoon("Upload connection established"));
         }},
        {"a transfer connection that sends no handshake",
         [&] {
             connections.push_back(std::make_unique<CTestClient>());
             ASSERT_TRUE(
                 connections.back()->Connect(uint16_t(server.Port() + 1), client->SourceAddress()));
             ASSERT_TRUE(
                 server.PumpUntil([&] { return !App().Transfers().PendingConnections().empty(); }));
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.start();
    }
    // Five seconds leave ample room for limits of one second; PumpUntil returns as soon as the
    // lists are empty.
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Empty(); },
                                 std::chrono::milliseconds(5000)));
    EXPECT_EQ(CountInLog("Download aborted (no response)"), 1u);
    EXPECT_EQ(CountInLog("Upload aborted (no response)"), 1u);
    // CountInLog finds substrings, so this text also matches the "(no response)" line: that one
    // and the silent upload's make 2.
    EXPECT_EQ(CountInLog("Upload aborted"), 2u) << "the silent one besides";
    for (auto& connection : connections) EXPECT_TRUE(Closed(*connection));
}

// The statistics count the transfers in progress as the lists hold them,
// shown as each begins, and count none once their client has gone.
class CMyTransferCountsTest : public CTransferTest {
protected:
    CMyTransferCountsTest() : CTransferTest(OneDownloadAtATime()) {}

    // Static because it supplies the base constructor's argument, at a time when no member of this
    // object exists yet.
    static SMySettings OneDownloadAtATime() {
        SMySettings settings = CMyPrefs::Defaults();
        settings.maxDownloads = 1;
        return settings;
    }
    // Downloads in progress, uploads in progress and waiting downloads, as
    // last shown.
    std::tuple<uint32_t, uint32_t, uint32_t> Shown() {
        const auto& shown = server.View().statistics;
        // With nothing shown yet the result is three zeros.
        if (shown.empty()) return {};
        const SMyStatistics& s = shown.back();
        EXPECT_EQ(s, App().GetStatistics()) << "what is shown is what is counted";
        return {s.downloadsInProgress, s.uploadsInProgress, s.waitingDownloads};
    }
};

TEST_F(CMyTransferCountsTest, AFrozenDownloadAWaitingOneAndAnUploadAreEachShown) {
    using TShown = std::tuple<uint32_t, uint32_t, uint32_t>;
    // 8 << 20 is 8388608 bytes, so the server still has data to send when the client stops reading
    // after 1000.
    WriteFile("big.bin", Pattern(size_t(8) << 20));
    WriteFile("small.txt", Pattern(10));
    std::filesystem::create_directories(FilesPath("Uploads"));
    auto client = LogInWith("busy", {access_DownloadFile, access_UploadFile});
    ASSERT_TRUE(client);

    // Read a little, then no more: the download stays in progress.
    auto big = Request(*client, tran_DownloadFile,
                       FileFields("big.bin").AddInteger(field_TransferOptions, transferOpt_View));
    ASSERT_TRUE(big && big->error == 0);
    auto frozen = OpenTransfer(*client, RefOf(*big));
    ASSERT_TRUE(Read(*frozen, 1000));
    server.Pump(std::chrono::milliseconds(50));
    EXPECT_EQ(Shown(), TShown(1, 0, 0));

    auto small = Request(*client, tran_DownloadFile, FileFields("small.txt"));
    ASSERT_TRUE(small && small->error == 0);
    EXPECT_EQ(small->GetInteger(field_QueuePosition), 1u) << "maxDownloads 1 holds it back";
    EXPECT_EQ(Shown(), TShown(1, 0, 1));

    const TBytes stream = MakeStream("u.txt", Pattern(3000));
    CTestFields fields = FileFields("u.txt", {"Uploads"});
    fields.AddInteger(field_TransferSize, uint32_t(stream.size()));
    auto upload = Request(*client, tran_UploadFile, fields);
    ASSERT_TRUE(upload && upload->error == 0);
    auto sending = OpenTransfer(*client, RefOf(*upload), uint32_t(stream.size()));
    // Only 1000 bytes of a stream that carries 3000 data bytes are sent, which holds the upload in
    // progress.
    ASSERT_TRUE(Send(*sending, TBytes(stream.begin(), stream.begin() + 1000)));
    EXPECT_TRUE(LogSoon("Upload connection established"));
    EXPECT_EQ(Shown(), TShown(1, 1, 1));

    // Only the client's own connection is closed; the two transfer connections stay open on this
    // side. The frozen download, the waiting one and the half-sent upload must still all go.
    client->Close();
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Empty(); }));
    EXPECT_EQ(Shown(), TShown(0, 0, 0));
}

// The metrics tell the folder downloads apart from the others, running and
// waiting, and keep their totals once the lists are empty.
TEST_F(CMyTransferCountsTest, FolderDownloadsAreCountedApartRunningWaitingAndInAll) {
    WriteFile("pack/a.txt", Pattern(1000));
    auto client = LogInWith("folders", {access_DownloadFile});
    ASSERT_TRUE(client);
    auto first = Request(*client, tran_DownloadFolder, FileFields("pack"));
    ASSERT_TRUE(first && first->error == 0);
    auto frozen = OpenTransfer(*client, RefOf(*first), 0, 1);  // asks for no item
    auto second = Request(*client, tran_DownloadFolder, FileFields("pack"));
    ASSERT_TRUE(second && second->error == 0);
    EXPECT_EQ(second->GetInteger(field_QueuePosition), 1u);

    SMyMetricValues m = CMyMetrics::Collect(App());
    // Folder downloads are part of the general counts, not added to them: one running gives 1 in
    // both. The totals already include the waiting one, hence 2.
    EXPECT_EQ(m.downloadsInProgress, 1u);
    EXPECT_EQ(m.folderDownloadsInProgress, 1u);
    EXPECT_EQ(m.downloadsWaiting, 1u);
    EXPECT_EQ(m.folderDownloadsWaiting, 1u);
    EXPECT_EQ(m.downloads, 2u);
    EXPECT_EQ(m.folderDownloads, 2u);

    client->Close();
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Empty(); }));
    // Collect returns values as they are at the call, so they are taken again after the lists have
    // emptied.
    m = CMyMetrics::Collect(App());
    EXPECT_EQ(m.folderDownloadsInProgress + m.folderDownloadsWaiting, 0u);
    EXPECT_EQ(m.folderDownloads, 2u) << "totals stay";
}

}  // namespace
