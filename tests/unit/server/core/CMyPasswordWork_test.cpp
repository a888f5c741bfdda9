// Password checks off the loop, over loopback against the in-process server:
// a session waits for its check with its later requests unread, other
// clients are served meanwhile, addresses take turns, and sessions that go
// (or a server reset) leave nothing behind.
#include "server/core/CMyPasswordWork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "framework/SError.h"
#include "framework/UApplication.h"
#include "framework/UTransport.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kNow{0};

class CMyPasswordWorkTest : public ::testing::Test {
protected:
    CInProcessServer server;
    CTestLogin login{server};

    void SetUp() override {
        login.AddAccount("member", "right",
                         CTestLogin::Access({access_AnyName, access_NoAgreement, access_ReadChat,
                                             access_SendChat}));
    }

    CMyPasswordWork& Work() { return server.App().PasswordWork(); }

    // A client from the loopback address of that index, handshake done.
    std::unique_ptr<CTestClient> ConnectFrom(uint32_t address) {
        auto client = std::make_unique<CTestClient>();
        EXPECT_TRUE(client->Connect(server.Port(), CTestClient::LoopbackAddress(address)));
        client->SendHandshake();
        std::optional<uint32_t> answer;
        server.PumpUntil([&] { return (answer = client->ReadHandshakeAnswer(kNow)).has_value(); });
        EXPECT_EQ(answer, 0u);
        return client;
    }

    static std::optional<uint32_t> SendLogin(CTestClient& client, std::string_view password) {
        return client.SendTransaction(tran_Login,
                                      CTestLogin::LoginFields("member", password, "nick", 1));
    }

    // Takes every whole reply that has arrived; counts the log-in refusals.
    static uint32_t CountRefusals(CTestClient& client) {
        uint32_t refused = 0;
        while (auto t = client.ReadTransaction(kNow)) {
            if (t->isReply && t->error == 1 && t->GetText(field_ErrorText) == "Incorrect login.")
                ++refused;
        }
        return refused;
    }

    bool Settled() { return Work().InFlight() == 0 && Work().Waiting() == 0; }
};

// One write: a wrong log-in, a right one, and a user list. The answers come
// in the order asked, each after the check before it, as if the checks had
// run in place.
TEST_F(CMyPasswordWorkTest, RequestsBehindALoginAreAnsweredInOrderAfterIt) {
    auto client = ConnectFrom(0);
    SendLogin(*client, "wrong");
    SendLogin(*client, "right");
    client->SendTransaction(tran_GetUserList);
    std::vector<STestTransaction> seen;
    server.PumpUntil([&] {
        while (auto t = client->ReadTransaction(kNow)) seen.push_back(*t);
        return seen.size() >= 5;
    });
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].isReply && seen[0].id == 1 && seen[0].error == 1);
    EXPECT_TRUE(seen[1].isReply && seen[1].id == 2 && seen[1].error == 0);
    EXPECT_EQ(seen[2].type, tran_UserAccess);
    EXPECT_EQ(seen[3].type, tran_ShowAgreement);
    // The user list was read only once the log-in had completed: it holds the user.
    EXPECT_TRUE(seen[4].isReply && seen[4].id == 3);
    EXPECT_EQ(seen[4].FindAll(field_UserListEntry).size(), 1u);
    EXPECT_TRUE(Settled());
}

// Five sessions of one address send four log-ins each: only one check per
// session is ever taken from its session, and only one of the address's
// checks is in the pool at a time, so that another address that asks
// meanwhile is answered long before the first address is done.
TEST_F(CMyPasswordWorkTest, AddressesTakeTurnsAndEachSessionHasOneCheck) {
    std::vector<std::unique_ptr<CTestClient>> busy;
    for (int i = 0; i < 5; ++i) busy.push_back(ConnectFrom(0));
    for (auto& client : busy)
        for (int k = 0; k < 4; ++k) SendLogin(*client, "wrong");
    uint32_t busyAnswered = 0;
    auto countBusy = [&] {
        EXPECT_LE(Work().InFlight(), 1u);
        EXPECT_LE(Work().InFlight() + Work().Waiting(), 5u);
        for (auto& client : busy) busyAnswered += CountRefusals(*client);
    };
    ASSERT_TRUE(server.PumpUntil([&] {
        countBusy();
        return busyAnswered >= 5;
    }));
    auto other = ConnectFrom(1);
    countBusy();
    const uint32_t answeredBefore = busyAnswered;
    auto id = SendLogin(*other, "right");
    std::optional<STestTransaction> reply;
    ASSERT_TRUE(server.PumpUntil([&] {
        EXPECT_LE(Work().InFlight(), 2u);
        for (auto& client : busy) busyAnswered += CountRefusals(*client);
        return (reply = other->WaitForReply(*id, kNow)).has_value();
    }));
    EXPECT_EQ(reply->error, 0u);
    // Answered while the busy address still had most of its work (the
    // bound is loose: threads may be starved on a loaded machine).
    EXPECT_LE(busyAnswered - answeredBefore, 10u);
    ASSERT_TRUE(server.PumpUntil(
        [&] {
            countBusy();
            return busyAnswered == 20;
        },
        10s));
    EXPECT_TRUE(Settled());
}

// Forty log-ins from forty addresses while the loop is busy elsewhere (here:
// not turning at all), and a chat line sent meanwhile: the pool goes on
// digesting, and the next turn answers every check that has ended, so that a
// reader already there gets their user-changed notices from that one turn
// (one write) rather than a few per turn; the chat line, which did not come
// from the pool, goes out ahead of them.
TEST_F(CMyPasswordWorkTest, ChecksThatEndWhileTheLoopIsBusyAreAllAnsweredInItsNextTurn) {
    constexpr uint32_t kLogins = 40;
    auto reader = login.LogIn("member", "right", "reader");
    auto talker = login.LogIn("member", "right", "talker");
    ASSERT_TRUE(reader && talker);
    std::vector<std::unique_ptr<CTestClient>> arriving;
    for (uint32_t i = 0; i < kLogins; ++i) arriving.push_back(ConnectFrom(400 + i));
    for (auto& client : arriving) SendLogin(*client, "right");
    ASSERT_TRUE(server.PumpUntil(
        [&] { return Work().InFlight() > 0 && Work().InFlight() + Work().Waiting() == kLogins; }));
    while (reader->ReadTransaction(kNow)) {  // the talker's notice
    }
    auto answered = [&] {
        uint32_t replies = 0;
        for (auto& client : arriving)
            replies += client->WaitFor([](const auto& t) { return t.isReply; }, kNow).has_value();
        return replies;
    };
    auto heard = [&] {
        std::vector<uint16_t> types;
        while (auto t = reader->ReadTransaction(kNow)) types.push_back(t->type);
        return types;
    };
    std::this_thread::sleep_for(500ms);  // the checks end meanwhile
    talker->SendTransaction(tran_SendChat, CTestFields().AddText(field_Data, "meanwhile"));
    std::this_thread::sleep_for(50ms);
    // This turn answers what the last pump had taken already, and takes in
    // the chat line and the checks that have ended since.
    UApplication::RunOnce(0);
    const uint32_t before = answered();
    EXPECT_EQ(heard(), std::vector<uint16_t>(before, tran_UserChanged));
    EXPECT_LE(before, kLogins / 4);
    // The next one answers all the others, after the chat line.
    UApplication::RunOnce(0);
    EXPECT_EQ(answered(), kLogins - before);
    std::vector<uint16_t> expected(kLogins - before + 1, tran_UserChanged);
    expected.front() = tran_ChatLine;
    EXPECT_EQ(heard(), expected);
    ASSERT_TRUE(server.PumpUntil([&] { return Settled(); }));
}

// Past the loop's budget for one turn, finished checks wait for the next
// one, behind the network's messages it takes in: with no budget at all,
// each turn answers one check, the chat line sent meanwhile goes out before
// the later notices, and every check is still answered, in order.
TEST_F(CMyPasswordWorkTest, ChecksPastTheTurnsBudgetWaitBehindTheNextTurnsChat) {
    constexpr uint32_t kLogins = 12;
    Work().SetAnswerBudget(0us);
    auto reader = login.LogIn("member", "right", "reader");
    auto talker = login.LogIn("member", "right", "talker");
    ASSERT_TRUE(reader && talker);
    std::vector<std::unique_ptr<CTestClient>> arriving;
    for (uint32_t i = 0; i < kLogins; ++i) arriving.push_back(ConnectFrom(500 + i));
    for (auto& client : arriving) SendLogin(*client, "right");
    ASSERT_TRUE(server.PumpUntil(
        [&] { return Work().InFlight() > 0 && Work().InFlight() + Work().Waiting() == kLogins; }));
    while (reader->ReadTransaction(kNow)) {  // the talker's notice
    }
    std::vector<bool> replied(kLogins, false);
    auto answered = [&] {
        uint32_t count = 0;
        for (uint32_t i = 0; i < kLogins; ++i) {
            if (!replied[i])
                replied[i] =
                    arriving[i]->WaitFor([](const auto& t) { return t.isReply; }, kNow).has_value();
            count += replied[i];
        }
        return count;
    };
    auto heard = [&] {
        std::vector<uint16_t> types;
        while (auto t = reader->ReadTransaction(kNow)) types.push_back(t->type);
        return types;
    };
    std::this_thread::sleep_for(500ms);  // every check ends meanwhile
    // One turn at a time: each answers at most one check.
    uint32_t before = 0, steps = 0, mostInATurn = 0;
    auto turn = [&] {
        UApplication::RunOnce(0);
        std::this_thread::sleep_for(5ms);
        const uint32_t now = answered();
        mostInATurn = std::max(mostInATurn, now - before);
        before = now;
        return ++steps < 200;
    };
    while (before == 0 && turn()) {
    }
    const uint32_t answeredBeforeLine = before;
    talker->SendTransaction(tran_SendChat, CTestFields().AddText(field_Data, "meanwhile"));
    std::this_thread::sleep_for(50ms);
    while (!(Settled() && before == kLogins) && turn()) {
    }
    EXPECT_EQ(before, kLogins);
    EXPECT_EQ(mostInATurn, 1u);
    const std::vector<uint16_t> types = heard();
    ASSERT_EQ(types.size(), kLogins + 1);
    // Behind the notices answered before it and the one of the turn that
    // took it in, ahead of all the others.
    const auto line = std::find(types.begin(), types.end(), tran_ChatLine);
    EXPECT_LE(uint32_t(line - types.begin()), answeredBeforeLine + 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), tran_UserChanged), kLogins);
}

// The notices of a batch of log-ins go to their readers a slice at a time
// (here a reader or so a turn); a chat line taken in meanwhile goes to all
// of them in the turn that takes it in, each behind its own notices.
TEST_F(CMyPasswordWorkTest, AChatLineOvertakesTheSlicesOfALoginBatchsNotices) {
    constexpr uint32_t kReaders = 8, kLogins = 6;
    struct SRestore {
        ~SRestore() { UTransport::SetBackgroundSlice(2000us); }
    } restore;
    UTransport::SetBackgroundSlice(0us);
    auto talker = login.LogIn("member", "right", "talker");
    ASSERT_TRUE(talker);
    std::vector<std::unique_ptr<CTestClient>> readers;
    for (uint32_t i = 0; i < kReaders; ++i) {
        readers.push_back(login.LogIn("member", "right", "reader" + std::to_string(i)));
        ASSERT_TRUE(readers.back());
    }
    server.Pump(50ms);
    for (auto& reader : readers)
        while (reader->ReadTransaction(kNow)) {  // the notices of those after it
        }
    std::vector<std::unique_ptr<CTestClient>> arriving;
    for (uint32_t i = 0; i < kLogins; ++i) arriving.push_back(ConnectFrom(600 + i));
    for (auto& client : arriving) SendLogin(*client, "right");
    ASSERT_TRUE(server.PumpUntil(
        [&] { return Work().InFlight() > 0 && Work().InFlight() + Work().Waiting() == kLogins; }));
    std::this_thread::sleep_for(500ms);  // every check ends meanwhile

    std::vector<std::vector<uint16_t>> heard(kReaders);
    auto hear = [&] {
        std::this_thread::sleep_for(5ms);
        for (uint32_t i = 0; i < kReaders; ++i)
            while (auto t = readers[i]->ReadTransaction(kNow)) heard[i].push_back(t->type);
    };
    auto complete = [&](const std::vector<uint16_t>& types) { return types.size() >= kLogins; };
    for (int turn = 0; turn < 100 && std::none_of(heard.begin(), heard.end(), complete); ++turn) {
        UApplication::RunOnce(0);
        hear();
    }
    ASSERT_TRUE(std::any_of(heard.begin(), heard.end(), complete));
    EXPECT_FALSE(std::all_of(heard.begin(), heard.end(), complete));  // the others still wait

    talker->SendTransaction(tran_SendChat, CTestFields().AddText(field_Data, "meanwhile"));
    std::this_thread::sleep_for(50ms);
    UApplication::RunOnce(0);  // takes the line in
    UApplication::RunOnce(0);  // and writes it
    hear();
    std::vector<uint16_t> expected(kLogins, tran_UserChanged);
    expected.push_back(tran_ChatLine);
    for (uint32_t i = 0; i < kReaders; ++i) EXPECT_EQ(heard[i], expected) << "reader " << i;
    ASSERT_TRUE(server.PumpUntil([&] { return Settled(); }));
}

// A peer that sends a flood behind a log-in that waits its turn: the server
// reads none of it meanwhile (it would otherwise hold every request of it),
// only its transport's bounded buffer fills, and TCP holds the rest.
TEST_F(CMyPasswordWorkTest, AHeldSessionReadsNothingMore) {
    std::vector<std::unique_ptr<CTestClient>> ahead;
    for (uint32_t i = 0; i < 100; ++i) ahead.push_back(ConnectFrom(100 + i));
    for (auto& client : ahead)
        for (int k = 0; k < 5; ++k) SendLogin(*client, "wrong");
    server.PumpUntil([&] { return Work().Waiting() + Work().InFlight() >= 90; });
    auto flooder = ConnectFrom(300);
    SendLogin(*flooder, "wrong");
    const SClient* held = nullptr;
    server.PumpUntil([&] {
        server.App().Clients().ForEach([&](const SClient& c) {
            if (c.heldTicket != 0 && c.address == htonl(0x7F00012E)) held = &c;  // 127.0.1.46
        });
        return held != nullptr;
    });
    ASSERT_TRUE(held);
    std::string flood;
    for (uint32_t id = 100; flood.size() < (2u << 20); ++id) {
        uint8_t header[kTestHeaderSize];
        STestHeader{0, 0, tran_GetUserList, id, 0, 2, 2}.Encode(header);
        flood.append(reinterpret_cast<const char*>(header), sizeof header).append(2, '\0');
    }
    flooder->SendRaw(flood, 100ms);  // what the kernel takes while nobody reads
    server.Pump(50ms);
    ASSERT_NE(held->heldTicket, 0u) << "the check ended too soon to tell";
    EXPECT_LT(UTransact::GetHeldBytes(held->session), 16u << 10);
    EXPECT_LE(UTransport::GetReceiveSize(UTransact::GetTransport(held->session)), 256u << 10);
}

// Sessions that close while their checks wait or run, then a server reset
// with checks in flight: what they leave is dropped, the server counts no
// error of its own, and log-ins work afterwards.
TEST_F(CMyPasswordWorkTest, GoneSessionsAndAResetLeaveNothingBehind) {
    std::vector<std::unique_ptr<CTestClient>> leaving;
    for (int i = 0; i < 5; ++i) leaving.push_back(ConnectFrom(2));
    for (auto& client : leaving) SendLogin(*client, "wrong");
    server.PumpUntil([&] { return Work().InFlight() + Work().Waiting() == 5; });
    for (auto& client : leaving) client->Abort();
    ASSERT_TRUE(server.PumpUntil([&] { return Settled(); }));
    EXPECT_EQ(server.App().GetErrorCount(), 0u);

    std::vector<std::unique_ptr<CTestClient>> reset;
    for (uint32_t i = 0; i < 8; ++i) reset.push_back(ConnectFrom(10 + i));
    for (auto& client : reset) SendLogin(*client, "right");
    server.PumpUntil([&] { return Work().InFlight() > 0; });
    for (int i = 0; i <= CMyApplication::kMaxErrors; ++i)
        server.App().ShowError(SError{errClass_General, errGen_BadState});
    EXPECT_EQ(server.App().GetResetCount(), 1u);
    ASSERT_TRUE(server.PumpUntil([&] { return Settled(); }));
    for (auto& client : reset) EXPECT_TRUE(client->IsClosedByPeer(kNow));
    EXPECT_TRUE(login.LogIn("member", "right", "after"));
}

// The storm: 1,000 wrong-password log-ins from 200 addresses, five behind
// one another on each connection, while two other clients chat. Every chat
// line arrives, none late by much (the bound is generous: with the checks
// on the loop, the storm held it for seconds; bench/login_bench.cpp has the
// figures), and every log-in is refused as before.
TEST_F(CMyPasswordWorkTest, ChatFlowsThroughALoginStorm) {
    auto talker = login.LogIn("member", "right", "talker");
    auto hearer = login.LogIn("member", "right", "hearer");
    ASSERT_TRUE(talker && hearer);
    std::vector<std::unique_ptr<CTestClient>> storm;
    for (uint32_t i = 0; i < 200; ++i) storm.push_back(ConnectFrom(1000 + i));
    for (auto& client : storm)
        for (int k = 0; k < 5; ++k) SendLogin(*client, "wrong");

    uint32_t refused = 0, sent = 0, heard = 0;
    Clock::time_point lastSent{};
    Clock::duration slowest{};
    std::vector<Clock::time_point> sentAt;
    const auto deadline = Clock::now() + 120s;
    while (refused < 1000 && Clock::now() < deadline) {
        if (Clock::now() - lastSent >= 20ms && sent < 100) {
            lastSent = Clock::now();
            sentAt.push_back(lastSent);
            talker->SendTransaction(
                tran_SendChat, CTestFields().AddText(field_Data, "line " + std::to_string(sent++)));
        }
        server.Pump(2ms);
        while (auto line = hearer->WaitFor(
                   [](const STestTransaction& t) { return t.type == tran_ChatLine; }, kNow)) {
            if (heard < sentAt.size()) slowest = std::max(slowest, Clock::now() - sentAt[heard]);
            ++heard;
        }
        for (auto& client : storm) refused += CountRefusals(*client);
    }
    EXPECT_EQ(refused, 1000u);
    server.PumpUntil([&] {
        while (hearer->WaitFor([](const auto& t) { return t.type == tran_ChatLine; }, kNow))
            ++heard;
        return heard == sent;
    });
    EXPECT_EQ(heard, sent);
    EXPECT_GE(sent, 20u);  // the storm lasted long enough to be chatted through
    EXPECT_LT(slowest, 500ms);
}

}  // namespace
