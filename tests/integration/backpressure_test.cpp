// The real server under more chat than its readers take at once: readers
// that fall behind slow the senders instead of growing the server, a reader
// that stops only holds its own backlog and gets all of it once it reads
// again, and readers that never read do not stop the others.
//
// The load: every sender sends two chat lines of 8000 bytes (what one
// minute of the chat guard allows), all at once, to readers that have not
// yet read any of it. Senders cannot read chat, so every line goes to the
// readers only. Memory figures are the server's own (/proc), with generous
// bounds; the real figures come from bench/chat_fanout_bench.
//
// Replies are the other load: a client that asks for many listings of a
// large folder at once and reads them slowly is charged with them itself,
// so the others' chat goes on meanwhile (bench/slow_reader_bench has the
// figures).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/STestAccount.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLinesPerSender = 2;
constexpr size_t kTextSize = 8000;
constexpr size_t kPrefixSize = 17;  // "\r" nickname:13 ":  " before the text
constexpr double kMiB = 1024.0 * 1024.0;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What one reader has received: line number -> seen, in order per sender.
struct SReceived {
    std::vector<bool> seen;
    std::vector<int> lastOfSender;
    uint32_t count = 0;
    bool inOrder = true;
    bool duplicate = false;

    explicit SReceived(uint32_t senders)
        : seen(senders * kLinesPerSender), lastOfSender(senders, -1) {}
    bool Complete() const { return count == seen.size(); }
};

class BackpressureTest : public ::testing::Test {
protected:
    void SetUp() override {
        AddAccount("reader", access_ReadChat);
        AddAccount("sender", access_SendChat);
        AddAccount("lister", access_AnyName);  // lists files, gets no chat
        ASSERT_TRUE(server.Start()) << server.Problem();
    }

    void AddAccount(const char* login, unsigned access) {
        STestAccount::Write(server.PathOf("Users"), login, "",
                            STestAccount::Access({access, access_AnyName, access_NoAgreement}));
    }

    // Connected from its own loopback address and logged in at once.
    std::unique_ptr<CTestClient> LogIn(const char* login, const std::string& nickname) {
        auto client = std::make_unique<CTestClient>();
        if (!client->Connect(server.Port(), CTestClient::LoopbackAddress(nextAddress_++)) ||
            !client->Handshake()) {
            ADD_FAILURE() << nickname << ": " << client->Problem();
            return nullptr;
        }
        auto id =
            client->SendTransaction(tran_Login, CTestLogin::LoginFields(login, "", nickname, 128));
        auto reply = id ? client->WaitForReply(*id, 10s) : std::nullopt;
        if (!reply || reply->error != 0) {
            ADD_FAILURE() << nickname << " not logged in: " << client->Problem();
            return nullptr;
        }
        return client;
    }

    using TClients = std::vector<std::unique_ptr<CTestClient>>;
    TClients LogInMany(const char* login, char tag, uint32_t count) {
        TClients clients;
        for (uint32_t i = 0; i < count; ++i) {
            clients.push_back(LogIn(login, tag + std::to_string(i)));
            if (!clients.back()) break;
        }
        return clients;
    }

    static std::string Text(uint32_t sender, uint32_t line) {
        std::string tag = "L" + std::to_string(sender) + "." + std::to_string(line) + " ";
        return tag + std::string(kTextSize - tag.size(), char('a' + (sender + line) % 26));
    }

    // Every sender's lines, all at once: they fit the kernel's buffers, so
    // none of these waits for the server to read.
    bool SendAll(TClients& senders) {
        for (uint32_t line = 0; line < kLinesPerSender; ++line)
            for (uint32_t s = 0; s < senders.size(); ++s) {
                CTestFields fields;
                fields.AddText(field_Data, Text(s, line));
                if (!senders[s]->SendTransaction(tran_SendChat, fields)) return false;
            }
        return true;
    }

    // Takes at most `most` transactions that are already there.
    static void ReadSome(CTestClient& reader, SReceived& got, int most) {
        for (int i = 0; i < most && !got.Complete(); ++i) {
            auto t = reader.ReadTransaction(0ms);
            if (!t) return;
            if (!t->isReply && t->type == tran_ChatLine) Note(t->GetText(field_Data), got);
        }
    }

    static void Note(const std::string& line, SReceived& got) {
        uint32_t sender = 0, number = 0;
        if (line.size() < kPrefixSize + 2 ||
            sscanf(line.c_str() + kPrefixSize, "L%u.%u ", &sender, &number) != 2 ||
            sender >= got.lastOfSender.size() || number >= kLinesPerSender) {
            ADD_FAILURE() << "a line that nobody sent";
            return;
        }
        uint32_t index = sender * kLinesPerSender + number;
        if (got.seen[index]) got.duplicate = true;
        if (int(number) <= got.lastOfSender[sender]) got.inOrder = false;
        got.lastOfSender[sender] = int(number);
        got.seen[index] = true;
        ++got.count;
    }

    // Reads a few lines per reader per round, as readers that keep up only
    // slowly, until every reader has every line or the time is up.
    bool ReadAll(TClients& readers, std::vector<SReceived>& got, int perRound,
                 Clock::duration timeout) {
        Clock::time_point deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            bool all = true;
            for (size_t i = 0; i < readers.size(); ++i) {
                ReadSome(*readers[i], got[i], perRound);
                all = all && got[i].Complete();
            }
            if (all) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // A folder of `count` files with long names: each listing is a large
    // reply (about 250 bytes an item).
    bool MakeFiles(uint32_t count) {
        std::string files = server.PathOf("Files");
        mkdir(files.c_str(), 0755);
        for (uint32_t i = 0; i < count; ++i) {
            std::string name = files + "/" + std::to_string(i) + " " + std::string(200, 'n');
            int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) return false;
            close(fd);
        }
        return true;
    }

    CServerFolder server;
    uint32_t nextAddress_ = 0;
};

TEST_F(BackpressureTest, AReaderThatStopsHoldsOnlyItsOwnBacklogAndGetsItAllLater) {
    constexpr uint32_t kReaders = 60, kSenders = 60;
    TClients readers = LogInMany("reader", 'r', kReaders);
    auto stopped = LogIn("reader", "stopped");
    TClients senders = LogInMany("sender", 's', kSenders);
    ASSERT_TRUE(stopped && readers.size() == kReaders && senders.size() == kSenders &&
                readers.back() && senders.back());
    const double before = double(server.MemoryKiB("VmRSS").value_or(0)) / 1024;

    ASSERT_TRUE(SendAll(senders));
    std::vector<SReceived> got(kReaders, SReceived(kSenders));
    EXPECT_TRUE(ReadAll(readers, got, 4, 60s)) << "the others keep receiving";
    for (const SReceived& r : got) {
        EXPECT_TRUE(r.Complete()) << r.count << " lines";
        EXPECT_TRUE(r.inOrder && !r.duplicate);
    }

    // Everything went out to 61 readers (the stopped one holds its share),
    // far more than the server ever held at once.
    const double offered = double(kReaders + 1) * kSenders * kLinesPerSender * kTextSize / kMiB;
    const double grown = double(server.MemoryKiB("VmHWM").value_or(0)) / 1024 - before;
    EXPECT_GT(offered, 48.0);
    if (!kSanitized) {  // the sanitizer keeps freed memory a while
        EXPECT_LT(grown, 24.0) << "MiB of peak growth for " << offered << " MiB of output";
    }

    // Within its own limit: the stopped reader is still there and gets it all.
    ASSERT_FALSE(stopped->IsClosedByPeer(0ms)) << stopped->Problem();
    TClients alone;
    alone.push_back(std::move(stopped));
    std::vector<SReceived> its(1, SReceived(kSenders));
    EXPECT_TRUE(ReadAll(alone, its, 1000, 30s));
    EXPECT_TRUE(its[0].Complete()) << its[0].count << " lines";
    EXPECT_TRUE(its[0].inOrder && !its[0].duplicate);
}

TEST_F(BackpressureTest, FiveReadersThatNeverReadDoNotStopTheOthers) {
    constexpr uint32_t kReaders = 20, kDeaf = 5, kSenders = 60;
    TClients deaf = LogInMany("reader", 'd', kDeaf);
    TClients readers = LogInMany("reader", 'r', kReaders);
    TClients senders = LogInMany("sender", 's', kSenders);
    ASSERT_TRUE(deaf.size() == kDeaf && readers.size() == kReaders && senders.size() == kSenders &&
                deaf.back() && readers.back() && senders.back());

    // The deaf five soon hold more than the low-water mark between them:
    // were they counted until they drain, nobody would get another line.
    ASSERT_TRUE(SendAll(senders));
    std::vector<SReceived> got(kReaders, SReceived(kSenders));
    EXPECT_TRUE(ReadAll(readers, got, 1000, 60s));
    for (const SReceived& r : got) {
        EXPECT_TRUE(r.Complete()) << r.count << " lines";
        EXPECT_TRUE(r.inOrder && !r.duplicate);
    }
    for (auto& d : deaf) EXPECT_FALSE(d->IsClosedByPeer(0ms)) << "within their own limit";
}

// One client pipelines more listings than the high-water mark holds and
// reads them slowly, taking bytes all the time (so it never counts as a
// reader that stopped). Another client's chat line must reach its reader
// while the slow one still has most of its listings to come: the server
// goes on reading everybody else. Every listing still reaches the slow
// client in the end: its requests only waited.
TEST_F(BackpressureTest, ASlowReaderOfLargeRepliesHoldsBackOnlyItself) {
    ASSERT_TRUE(MakeFiles(1000));
    auto slow = LogIn("lister", "slow");
    auto reader = LogIn("reader", "reader");
    auto sender = LogIn("sender", "sender");
    ASSERT_TRUE(slow && reader && sender);
    for (CTestClient* c : {slow.get(), reader.get()})
        while (c->ReadTransaction(200ms)) {  // the others' arrival notices
        }

    auto first = slow->SendTransaction(tran_GetFileList);
    auto listing = first ? slow->WaitForReply(*first, 10s) : std::nullopt;
    ASSERT_TRUE(listing && listing->error == 0) << slow->Problem();
    const size_t replySize = 20 + listing->data.size();
    constexpr uint32_t kListings = 40;
    ASSERT_GT(replySize * kListings, 8u << 20) << "more than the high-water mark";
    for (uint32_t i = 0; i < kListings; ++i)
        ASSERT_TRUE(slow->SendTransaction(tran_GetFileList)) << slow->Problem();
    ASSERT_TRUE(slow->ReadBytes(1, 10s)) << "the listings are on their way";

    // The slow client takes 16 KB every 20 ms; the line is sent meanwhile.
    CTestFields line;
    line.AddText(field_Data, "while the listings wait");
    ASSERT_TRUE(sender->SendTransaction(tran_SendChat, line));
    size_t taken = 1;
    bool arrived = false;
    while (!arrived && taken < (2u << 20)) {
        ASSERT_TRUE(slow->ReadBytes(16384, 10s)) << slow->Problem();
        taken += 16384;
        while (auto t = reader->ReadTransaction(0ms)) arrived = arrived || t->type == tran_ChatLine;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(arrived) << "the chat line still waits after " << taken << " bytes of listings";

    const size_t rest = replySize * kListings - taken;
    EXPECT_TRUE(slow->ReadBytes(rest, 60s)) << "every listing comes: " << slow->Problem();
    EXPECT_FALSE(slow->IsClosedByPeer(0ms));
}

}  // namespace
