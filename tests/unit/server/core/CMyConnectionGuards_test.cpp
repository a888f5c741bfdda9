// The connection-run and request-window guards on bare records and a clock
// the test moves.
#include "server/core/CMyConnectionGuards.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/core/SClient.h"

namespace {

using namespace CMyConnectionGuards;

constexpr uint32_t kA = 0x7F000001;
constexpr uint32_t kB = 0x7F000002;

struct SConnection {
    uint32_t address;
    uint32_t time;
    bool flood;
};

// Each row is one scenario: connections in order and what the guard says of
// each.
TEST(CMyConnectionGuards, ConnectionRun) {
    auto run = [](uint32_t address, uint32_t from, int n, uint32_t step, int firstFlood) {
        std::vector<SConnection> out;
        for (int i = 0; i < n; ++i) out.push_back({address, from + i * step, i + 1 >= firstFlood});
        return out;
    };
    struct {
        const char* name;
        std::vector<SConnection> connections;
    } cases[] = {
        {"the twelfth within 30 s is the first flood", run(kA, 1000, 14, 2, 12)},
        {"eleven never flood", run(kA, 1000, 11, 0, 99)},
        {"after 30 s the run goes on without limit",
         [] {
             std::vector<SConnection> c;
             for (int i = 0; i < 11; ++i) c.push_back({kA, 1000, false});
             c.push_back({kA, 1030, false});
             c.push_back({kA, 1031, false});
             return c;
         }()},
        {"another address starts a new run",
         [] {
             std::vector<SConnection> c;
             for (int i = 0; i < 11; ++i) c.push_back({kA, 1000, false});
             c.push_back({kB, 1001, false});
             for (int i = 0; i < 11; ++i) c.push_back({kA, 1002, false});
             c.push_back({kA, 1002, true});
             return c;
         }()},
    };
    for (const auto& c : cases) {
        SMyConnectionRun state;
        for (size_t i = 0; i < c.connections.size(); ++i) {
            const SConnection& k = c.connections[i];
            EXPECT_EQ(IsConnectionFlood(state, k.address, k.time), k.flood)
                << c.name << ", connection " << i + 1;
        }
    }
}

// 121 requests pass in one window, the 122nd is refused and not counted; a
// request more than 60 s after the window began starts a new one.
TEST(CMyConnectionGuards, RequestWindow) {
    SClient client{};
    client.transactionWindowStart = 5000;
    for (int i = 0; i < 121; ++i) ASSERT_TRUE(TakeRequest(client, 5000 + i % 60)) << i;
    EXPECT_FALSE(TakeRequest(client, 5060));
    EXPECT_EQ(client.transactionsInWindow, 121);
    EXPECT_TRUE(TakeRequest(client, 5061));
    EXPECT_EQ(client.transactionWindowStart, 5061u);
    EXPECT_EQ(client.transactionsInWindow, 1);
}

}  // namespace
