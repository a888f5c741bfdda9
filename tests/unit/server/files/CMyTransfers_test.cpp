// What a client is charged for: its records, and the pending connections of
// its address, are bounded.
#include "server/files/CMyTransfers.h"

#include "tests/unit/server/files/CTransferTestServer.h"

namespace {

class CMyTransfersTest : public CTransferTest {};

TEST_F(CMyTransfersTest, AClientsRecordsAreBounded) {
    WriteFile("a.txt", Pattern(10));
    auto client = LogInWith("greedy", {access_DownloadFile});
    // No transfer connection is opened for these, so the granted requests alone fill the
    // allowance.
    for (uint32_t n = 0; n < CMyTransfers::kMaxTransfersPerClient; ++n) {
        auto reply = Request(*client, tran_DownloadFile, FileFields("a.txt"));
        ASSERT_TRUE(reply && reply->error == 0) << n;
    }
    auto refused = Request(*client, tran_DownloadFile, FileFields("a.txt"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->GetText(field_ErrorText),
              "Cannot download \xD2"
              "a.txt\xD3 because you have too many transfers.");
    // The bound is counted per client: a second login is still granted while the first is at its
    // limit.
    auto other = LogInWith("other", {access_DownloadFile});
    auto granted = Request(*other, tran_DownloadFile, FileFields("a.txt"));
    EXPECT_EQ(granted->error, 0u);
    // A client that leaves takes its records with it.
    client->Close();
    // The one record left belongs to the second client.
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().fileDownloads.size() == 1; }));
}

TEST_F(CMyTransfersTest, AnAddressHoldsFewPendingConnections) {
    std::vector<std::unique_ptr<CTestClient>> pending;
    for (uint32_t n = 0; n < CMyTransfers::kMaxPendingPerAddress + 2; ++n) {
        auto t = std::make_unique<CTestClient>();
        // Connecting succeeds even for the two past the limit; the server turns them away
        // afterwards by closing, which the last check counts.
        ASSERT_TRUE(t->Connect(uint16_t(server.Port() + 1), "127.0.5.5"));
        pending.push_back(std::move(t));
    }
    // Gives the server's loop time to take them all in and close the surplus before the count is
    // read.
    server.Pump(std::chrono::milliseconds(100));
    EXPECT_EQ(App().Transfers().pendingConnections.size(), CMyTransfers::kMaxPendingPerAddress);
    auto elsewhere = std::make_unique<CTestClient>();
    // Another source address has an allowance of its own, so the total rises by one.
    ASSERT_TRUE(elsewhere->Connect(uint16_t(server.Port() + 1), "127.0.5.6"));
    server.Pump(std::chrono::milliseconds(50));
    EXPECT_EQ(App().Transfers().pendingConnections.size(), CMyTransfers::kMaxPendingPerAddress + 1);
    size_t closed = 0;
    for (auto& t : pending) closed += t->IsClosedByPeer(kNow) ? 1 : 0;
    EXPECT_EQ(closed, 2u);
}

}  // namespace
