// The client table over sessions on an idle in-memory link: user ids and
// their wrap, the per-address counts, lookup by session, the pass slots, the
// order of acceptance and the removal listeners.
#include "server/core/CMyClientTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A connection that never brings a byte; the table only needs sessions.
class CIdleLink : public UTransact::CLink {
public:
    uint32_t GetReceiveSize() override { return 0; }
    uint32_t Receive(void*, uint32_t) override { return 0; }
    void Send(const uint8_t*, uint32_t) override {}
    uint32_t GetUnsentSize() override { return 0; }
    void Disconnect() override {}
    bool IsConnected() override { return true; }
};

// Writes down what it is told, and what the table shows at that moment.
class CRecordingListener : public CMyClientTable::IRemovalListener {
public:
    CRecordingListener(CMyClientTable& table, std::string name, std::vector<std::string>& log)
        : table_(table), name_(std::move(name)), log_(log) {}
    void ClientLeft(uint16_t userID) override {
        bool stillFound = table_.Find(userID) != nullptr;
        log_.push_back(name_ + " " + std::to_string(userID) + " of " +
                       std::to_string(table_.Count()) + (stillFound ? " found" : ""));
    }

private:
    CMyClientTable& table_;
    std::string name_;
    std::vector<std::string>& log_;
};

constexpr uint32_t kAddressA = 0x0100007F;  // 127.0.0.1
constexpr uint32_t kAddressB = 0x0200007F;  // 127.0.0.2

class CMyClientTableTest : public ::testing::Test {
protected:
    CIdleLink link;
    CMyClientTable table;

    SClient& Add(uint32_t address = kAddressA) {
        return table.Add(UTransact::NewOnLink(&link), address);
    }

    // Gives away `count` ids with clients that leave again at once.
    void Spend(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) table.Remove(Add(kAddressB));
        table.CompactSlots();
    }

    std::vector<const SClient*> InOrder() const {
        std::vector<const SClient*> order;
        table.ForEach([&](const SClient& c) { order.push_back(&c); });
        return order;
    }
};

TEST_F(CMyClientTableTest, IdsRunFromOneAndSkipZeroWhenTheyWrap) {
    EXPECT_EQ(Add().userID, 1u);
    EXPECT_EQ(Add().userID, 2u);
    Spend(65535 - 2);
    SClient& again = Add();
    EXPECT_EQ(again.userID, 1u) << "after 65535 comes 1, never 0";
    EXPECT_EQ(table.Count(), 3u);
    EXPECT_EQ(table.Find(0), nullptr);
}

// Three clients share id 1 once ids have wrapped twice: Find gives the
// oldest, and when it leaves the next oldest takes its place.
TEST_F(CMyClientTableTest, TheOldestClientWithARepeatedIdIsFoundAndSucceeded) {
    SClient& first = Add();
    Spend(65534);
    SClient& second = Add();
    Spend(65534);
    SClient& third = Add();
    ASSERT_EQ(second.userID, 1u);
    ASSERT_EQ(third.userID, 1u);
    EXPECT_EQ(InOrder(), (std::vector<const SClient*>{&first, &second, &third}));
    EXPECT_EQ(table.Find(1), &first);
    table.Remove(second);
    EXPECT_EQ(table.Find(1), &first) << "a younger one leaving changes nothing";
    table.Remove(first);
    EXPECT_EQ(table.Find(1), &third);
    table.Remove(third);
    EXPECT_EQ(table.Find(1), nullptr);
    EXPECT_TRUE(table.Empty());
}

TEST_F(CMyClientTableTest, CountsPerAddressFollowAddsAndRemovals) {
    SClient& a1 = Add(kAddressA);
    SClient& a2 = Add(kAddressA);
    Add(kAddressB);
    EXPECT_EQ(table.CountAt(kAddressA), 2);
    EXPECT_EQ(table.CountAt(kAddressB), 1);
    EXPECT_EQ(table.CountAt(0x0300007F), 0);
    table.Remove(a1);
    EXPECT_EQ(table.CountAt(kAddressA), 1);
    table.Remove(a2);
    EXPECT_EQ(table.CountAt(kAddressA), 0);
    EXPECT_EQ(table.CountAt(kAddressB), 1);
}

// A removed client's slot stays (not present) until the slots are compacted;
// the others keep their order, and sessions still find their own slot.
TEST_F(CMyClientTableTest, SlotsKeepAcceptanceOrderThroughRemovalAndCompaction) {
    SClient* clients[4];
    for (SClient*& c : clients) c = &Add();
    for (uint32_t i = 0; i < 4; ++i) table.Slot(i).work = false;
    TTransactSession goneSession = clients[1]->session;
    table.Remove(*clients[1]);
    EXPECT_EQ(table.SlotCount(), 4u);
    EXPECT_FALSE(table.Slot(1).present);
    EXPECT_EQ(table.FindBySession(goneSession), nullptr);
    table.CompactSlots();
    ASSERT_EQ(table.SlotCount(), 3u);
    const SClient* expected[] = {clients[0], clients[2], clients[3]};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(table.Slot(i).present);
        EXPECT_EQ(&*table.Slot(i).client, expected[i]) << i;
        EXPECT_EQ(table.FindBySession(expected[i]->session), expected[i]) << i;
    }
    table.MarkWork(clients[3]->session);
    table.MarkWork(goneSession);  // no longer a client's: nothing happens
    EXPECT_FALSE(table.Slot(0).work);
    EXPECT_FALSE(table.Slot(1).work);
    EXPECT_TRUE(table.Slot(2).work);
    EXPECT_EQ(InOrder(), (std::vector<const SClient*>{clients[0], clients[2], clients[3]}));
}

TEST_F(CMyClientTableTest, ANewClientIsPresentAndMarkedForWork) {
    SClient& client = Add(kAddressB);
    EXPECT_EQ(client.address, kAddressB);
    EXPECT_FALSE(client.loggedIn);
    ASSERT_EQ(table.SlotCount(), 1u);
    EXPECT_TRUE(table.Slot(0).present);
    EXPECT_TRUE(table.Slot(0).work);
    EXPECT_EQ(table.Slot(0).awayAt, CMyClientTable::kNever);
    EXPECT_EQ(table.FindBySession(client.session), &client);
}

TEST_F(CMyClientTableTest, ClearEmptiesEveryIndexAndIdsGoOn) {
    Add(kAddressA);
    Add(kAddressA);
    table.Clear();
    EXPECT_TRUE(table.Empty());
    EXPECT_EQ(table.SlotCount(), 0u);
    EXPECT_EQ(table.CountAt(kAddressA), 0);
    EXPECT_EQ(table.Find(1), nullptr);
    EXPECT_EQ(Add().userID, 3u);
}

// Listeners hear of a removed client in the order they were added, once its
// record is gone; a discarded connection and a cleared table tell nobody.
TEST_F(CMyClientTableTest, RemovalIsToldToEveryListenerInOrderAfterTheRecordIsGone) {
    std::vector<std::string> told;
    CRecordingListener rooms(table, "rooms", told);
    CRecordingListener transfers(table, "transfers", told);
    table.AddRemovalListener(rooms);
    table.AddRemovalListener(transfers);
    Add();
    SClient& second = Add();
    SClient& unknown = Add();
    Add();
    table.Remove(second);
    EXPECT_EQ(told, (std::vector<std::string>{"rooms 2 of 3", "transfers 2 of 3"}));
    told.clear();
    table.Discard(unknown);
    table.Clear();
    EXPECT_EQ(told, std::vector<std::string>{});
}

}  // namespace
