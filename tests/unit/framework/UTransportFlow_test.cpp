#include "framework/UTransportFlow.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Flow = CTransportFlow;
constexpr uint64_t kHigh = Flow::kHighWaterBytes;
constexpr uint64_t kLow = Flow::kLowWaterBytes;
constexpr uint64_t kKiB = 1024;

uint64_t gNow = 1'000'000;
uint64_t FakeClock() {
    return gNow;
}

// Connections as the transport reports them: each has a queue of `unsent`
// bytes, grown by appends and shrunk by the kernel.
class CTransportFlowTest : public ::testing::Test {
protected:
    struct SConnection {
        SFlowEntry entry;
        uint64_t unsent = 0;
    };

    void Append(SConnection& c, uint64_t bytes) {
        c.unsent += bytes;
        flow.Grew(c.entry, c.unsent);
    }
    void Take(SConnection& c, uint64_t bytes) {
        c.unsent -= bytes;
        flow.Drained(c.entry, c.unsent);
    }
    void Close(SConnection& c) {
        c.unsent = 0;
        flow.Dropped(c.entry);
    }
    void Wait(uint64_t ms) {
        gNow += ms;
        flow.Age();
    }

    Flow flow{FakeClock};
    std::vector<SConnection> connections = std::vector<SConnection>(8);
};

TEST_F(CTransportFlowTest, OverloadStartsAboveTheHighMarkAndEndsOnlyBelowTheLowMark) {
    SConnection& a = connections[0];
    SConnection& b = connections[1];
    Append(a, kHigh / 2);
    Append(b, kHigh / 2);
    EXPECT_FALSE(flow.IsOverloaded()) << "exactly at the mark is not above it";
    Append(b, 1);
    EXPECT_TRUE(flow.IsOverloaded());
    EXPECT_EQ(flow.Total(), kHigh + 1);

    Take(a, kHigh / 2);  // between the marks: still overloaded
    EXPECT_EQ(flow.Total(), kHigh / 2 + 1);
    EXPECT_TRUE(flow.IsOverloaded());
    EXPECT_FALSE(flow.TakeEased());
    Append(a, kHigh / 4);  // more output between the marks changes nothing
    EXPECT_TRUE(flow.IsOverloaded());

    Take(b, b.unsent - (kLow - a.unsent - 1));
    EXPECT_EQ(flow.Total(), kLow - 1);
    EXPECT_FALSE(flow.IsOverloaded());
    EXPECT_TRUE(flow.TakeEased());
    EXPECT_FALSE(flow.TakeEased()) << "told once";
}

TEST_F(CTransportFlowTest, QuietReadersCountLittleAndStalledOnesNothingUntilTheyReadAgain) {
    SConnection& reader = connections[0];
    Append(reader, 1024 * kKiB);
    EXPECT_EQ(flow.Total(), 1024 * kKiB);
    Wait(Flow::kQuietMs - 1);
    EXPECT_EQ(flow.Total(), 1024 * kKiB) << "not quiet yet";
    Wait(1);
    EXPECT_EQ(flow.Total(), Flow::kQuietCountBytes);
    Append(reader, 64 * kKiB);  // a quiet reader's share stays capped
    EXPECT_EQ(flow.Total(), Flow::kQuietCountBytes);
    Wait(Flow::kStalledMs - Flow::kQuietMs);
    EXPECT_EQ(flow.Total(), 0u);
    Append(reader, 64 * kKiB);  // nor does a stalled one count for new output
    EXPECT_EQ(flow.Total(), 0u);

    Take(reader, 1);  // one byte taken: it counts in full again
    EXPECT_EQ(flow.Total(), reader.unsent);
    Wait(Flow::kQuietMs);
    EXPECT_EQ(flow.Total(), Flow::kQuietCountBytes) << "and is measured from that byte";
}

TEST_F(CTransportFlowTest, AReaderThatDrainsHoldsTheOverloadHoweverFarBehind) {
    SConnection& slow = connections[0];
    Append(slow, 3 * kHigh);
    EXPECT_TRUE(flow.IsOverloaded());
    // Takes a little every 100 ms: never quiet, so the others wait for it.
    while (slow.unsent >= kLow + 64 * kKiB) {
        gNow += 100;
        Take(slow, 64 * kKiB);
        flow.Age();
        ASSERT_TRUE(flow.IsOverloaded()) << slow.unsent << " bytes still waiting";
        ASSERT_EQ(flow.Total(), slow.unsent);
    }
    Take(slow, slow.unsent - (kLow - 1));
    EXPECT_FALSE(flow.IsOverloaded());
}

TEST_F(CTransportFlowTest, FiveReadersThatNeverReadCannotHoldTheOthersForLong) {
    for (int i = 0; i < 5; ++i) Append(connections[i], kHigh / 4);  // never taken
    SConnection& live = connections[5];
    Append(live, kHigh / 4);
    EXPECT_TRUE(flow.IsOverloaded());
    Take(live, live.unsent);
    EXPECT_TRUE(flow.IsOverloaded()) << "the deaf five still count in full for a while";
    EXPECT_EQ(flow.MsUntilNextAge(), Flow::kQuietMs);
    Wait(Flow::kQuietMs);
    EXPECT_EQ(flow.Total(), 5 * Flow::kQuietCountBytes);
    EXPECT_FALSE(flow.IsOverloaded());
    EXPECT_TRUE(flow.TakeEased());
    // With their shares capped, the live reader alone decides.
    Append(live, kHigh - 5 * Flow::kQuietCountBytes + 1);
    EXPECT_TRUE(flow.IsOverloaded());
}

TEST_F(CTransportFlowTest, StalledReadersAreSetAsideBeforeTheOverloadStarts) {
    for (int i = 0; i < 7; ++i) Append(connections[i], kHigh / 8);
    gNow += Flow::kStalledMs;  // nobody took anything, and nothing looked yet
    EXPECT_EQ(flow.Total(), 7 * (kHigh / 8));
    SConnection& fresh = connections[7];
    Append(fresh, kHigh);
    EXPECT_FALSE(flow.IsOverloaded()) << "the seven were stalled when the mark was passed";
    EXPECT_EQ(flow.Total(), kHigh);
    Append(fresh, 1);
    EXPECT_TRUE(flow.IsOverloaded());
}

TEST_F(CTransportFlowTest, ClosingEveryConnectionBringsTheTotalBackToZero) {
    for (size_t i = 0; i < connections.size(); ++i) Append(connections[i], kHigh / 4 + i);
    EXPECT_TRUE(flow.IsOverloaded());
    Wait(Flow::kQuietMs);                     // some quiet,
    Take(connections[3], 1);                  // one awake again,
    Wait(Flow::kStalledMs - Flow::kQuietMs);  // the rest stalled
    for (SConnection& c : connections) Close(c);
    EXPECT_EQ(flow.Total(), 0u);
    EXPECT_FALSE(flow.IsOverloaded());
    EXPECT_TRUE(flow.TakeEased());
    EXPECT_EQ(flow.MsUntilNextAge(), 0u) << "nothing is listed any more";
    for (const SConnection& c : connections) {
        EXPECT_FALSE(c.entry.listed);
        EXPECT_FALSE(c.entry.stalled);
        EXPECT_EQ(c.entry.counted, 0u);
    }
    // The account is as new: the same connections can start again.
    Append(connections[0], kHigh + 1);
    EXPECT_TRUE(flow.IsOverloaded());
}

// Only the time spent overloaded counts, the running overload included;
// time between overloads adds nothing.
TEST_F(CTransportFlowTest, OverloadTimeAddsUpEveryOverloadAndOnlyThem) {
    SConnection& a = connections[0];
    EXPECT_EQ(flow.OverloadedMs(), 0u);
    gNow += 700;  // before any overload
    Append(a, kHigh + 1);
    ASSERT_TRUE(flow.IsOverloaded());
    gNow += 250;
    EXPECT_EQ(flow.OverloadedMs(), 250u) << "the running overload counts";
    gNow += 50;
    Take(a, a.unsent - (kLow - 1));
    ASSERT_FALSE(flow.IsOverloaded());
    gNow += 5000;  // between overloads
    EXPECT_EQ(flow.OverloadedMs(), 300u);
    SConnection& b = connections[1];  // a is stalled by now: b brings the next one
    Append(b, kHigh + 1);
    ASSERT_TRUE(flow.IsOverloaded());
    gNow += 40;
    Close(b);
    gNow += 1000;
    EXPECT_EQ(flow.OverloadedMs(), 340u);
}

}  // namespace
