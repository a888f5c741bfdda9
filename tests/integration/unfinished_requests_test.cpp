// Peers that leave requests unfinished, against the real server: a session
// holds at most 256 of them and breaks at the 257th, so a flood of tiny parts
// with fresh ids costs the server little time and memory, and other clients
// are served meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxUnfinished = 256;

// `count` parts of 21 bytes with the ids first, first + 1, ...: each opens a
// request of 2 bytes and brings only 1 of them.
std::vector<uint8_t> TinyParts(uint32_t first, uint32_t count) {
    std::vector<uint8_t> out;
    out.reserve(size_t(count) * (kTestHeaderSize + 1));
    for (uint32_t id = first; id < first + count; ++id) {
        uint8_t header[kTestHeaderSize];
        STestHeader{0, 0, 300, id, 0, 2, 1}.Encode(header);
        out.insert(out.end(), header, header + kTestHeaderSize);
        out.push_back('A');
    }
    return out;
}

class UnfinishedRequestsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()) << server.Problem(); }

    // A client from a loopback address of its own, once its handshake is
    // answered (the test fails when it is not, within 5 s).
    std::unique_ptr<CTestClient> Greeted(uint32_t addressIndex) {
        auto client = std::make_unique<CTestClient>();
        bool greeted = client->Connect(server.Port(), CTestClient::LoopbackAddress(addressIndex)) &&
                       client->Handshake(5s);
        EXPECT_TRUE(greeted) << "client " << addressIndex << ": " << client->Problem();
        return client;
    }

    CServerFolder server;
};

TEST_F(UnfinishedRequestsTest, The257thBreaksTheSessionAndOnlyIt) {
    auto bystander = Greeted(1);
    auto client = Greeted(0);
    ASSERT_TRUE(client->SendRaw(TinyParts(1, kMaxUnfinished))) << client->Problem();
    EXPECT_FALSE(client->IsClosedByPeer(500ms)) << "256 unfinished requests are allowed";

    size_t logStart = server.StdoutSize();
    ASSERT_TRUE(client->SendRaw(TinyParts(kMaxUnfinished + 1, 1))) << client->Problem();
    EXPECT_TRUE(client->IsClosedByPeer()) << client->Problem();
    EXPECT_TRUE(server.WaitForLogLine("Connection closed", 5s, logStart));
    EXPECT_FALSE(bystander->IsClosedByPeer(0ms));
    Greeted(2);
}

TEST_F(UnfinishedRequestsTest, AFloodOfTinyPartsHoldsNeitherTheLoopNorMemory) {
    constexpr uint32_t kParts = 200000;  // 4.2 MB
    const uint64_t peakBefore = server.MemoryKiB("VmHWM").value_or(0);
    auto attacker = Greeted(0);
    const std::vector<uint8_t> attack = TinyParts(1, kParts);

    Clock::time_point start = Clock::now();
    // The send fails once the server has cut the connection, which is the point.
    std::thread flood([&] { attacker->SendRaw(attack, 60s); });
    auto newcomer = Greeted(1);  // while the flood comes in
    flood.join();
    EXPECT_TRUE(attacker->IsClosedByPeer(20s)) << attacker->Problem();
    EXPECT_LT(Clock::now() - start, 30s);

    Greeted(2);
    EXPECT_FALSE(newcomer->IsClosedByPeer(0ms));
    const uint64_t peakAfter = server.MemoryKiB("VmHWM").value_or(0);
    EXPECT_LT(peakAfter - peakBefore, 16u * 1024)
        << "peak KiB before " << peakBefore << ", after " << peakAfter;
}

}  // namespace
