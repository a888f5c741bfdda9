// The real server's standard output as an operator or a journal reads it:
// what peers send cannot forge lines or reach the terminal, and a reader that
// stops reading does not stop the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/UFileRef.h"
#include "protocol/TransactionIDs.h"
#include "store/CMyAccountStore.h"
#include "store/SMyAccount.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's output buffer; its value is the server's (CMyConsoleOutput),
// repeated here because this test sees the server only from outside.
constexpr size_t kServerOutputBuffer = size_t(1) << 20;
constexpr uint16_t kUnknownTransaction = 9999;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(OperatorOutput, HandshakeBytesReachStandardOutputAsQuestionMarks) {
    CServerFolder server;
    ASSERT_TRUE(server.Start()) << server.Problem();
    struct {
        std::string code;
        const char* logged;
    } cases[] = {
        {"\x1B[2J", "Incompatible version (?[2J2)"},
        {"AB\nC", "Incompatible version (AB?C2)"},
        {std::string("\0\r\0\x7F", 4), "Incompatible version (????2)"},
    };
    uint32_t index = 0;
    for (const auto& c : cases) {
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port(), CTestClient::LoopbackAddress(index++)));
        ASSERT_TRUE(client.SendHandshake(c.code, 1, 2));
        EXPECT_EQ(client.ReadHandshakeAnswer(), 1u) << c.logged;
        EXPECT_TRUE(server.WaitForLogLine(c.logged)) << server.Problem();
    }
    std::string output = server.ReadStdout();
    EXPECT_EQ(output.find('\x1B'), std::string::npos) << "no escape reaches the terminal";
    EXPECT_EQ(output.find('\r'), std::string::npos);
    for (const std::string& line : Lines(output))
        EXPECT_FALSE(line.starts_with("C2)")) << "a line feed forged a line: " << output;
}

// Reads what the pipe holds now and within `wait`.
std::string ReadPipe(int fd, std::chrono::milliseconds wait) {
    std::string got;
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(wait.count())) <= 0) return got;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
    return got;
}

class OperatorOutputStall : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        reader_ = fds[0];
        fcntl(reader_, F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the least the kernel gives
        pipeSize_ = size_t(fcntl(fds[1], F_GETPIPE_SZ));
        server.stdoutFd = fds[1];
        // An account without a password, so that log-ins cost nothing.
        std::filesystem::create_directories(server.PathOf("Users"));
        CMyAccountStore accounts(CFileRef(server.PathOf("Users")));
        SMyAccount account;
        account.login.Assign("user");
        account.name.Assign("Reader");
        accounts.NewAccount(account);
        bool started = server.Start();
        close(fds[1]);
        server.stdoutFd = -1;
        ASSERT_TRUE(started) << server.Problem();
    }
    void TearDown() override { close(reader_); }

    // Connected from the address, handshake done, logged in.
    std::unique_ptr<CTestClient> LogIn(uint32_t addressIndex) {
        auto client = std::make_unique<CTestClient>();
        if (!client->Connect(server.Port(), CTestClient::LoopbackAddress(addressIndex)) ||
            !client->Handshake())
            return nullptr;
        auto id =
            client->SendTransaction(tran_Login, CTestLogin::LoginFields("user", "", "reader", 128));
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        if (!reply || reply->error != 0) return nullptr;
        return client;
    }

    CServerFolder server;
    int reader_ = -1;
    size_t pipeSize_ = 0;
};

// Nobody reads standard output while clients make far more than its buffer
// of log lines: the server goes on answering every one of them and new
// ones too. Once the pipe is read, the lines kept come out, then how many
// were lost, then the lines of what happened since.
TEST_F(OperatorOutputStall, AStalledStandardOutputDoesNotStopTheServer) {
    constexpr int kClients = 150;       // 5 per address, the server's limit
    constexpr int kRequestsEach = 119;  // below the flood guard's 121 a minute (log-in is one)
    std::vector<std::unique_ptr<CTestClient>> clients;
    std::vector<uint32_t> lastIDs;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(LogIn(uint32_t(i / 5)));
        ASSERT_TRUE(clients.back()) << "client " << i;
        std::optional<uint32_t> id;
        for (int r = 0; r < kRequestsEach; ++r)
            id = clients.back()->SendTransaction(kUnknownTransaction);
        ASSERT_TRUE(id);
        lastIDs.push_back(*id);
    }
    // Each logs about 120 lines of about 77 bytes: over 1.3 MiB in all.
    for (int i = 0; i < kClients; ++i) {
        auto reply = clients[i]->WaitForReply(lastIDs[i], 10s);
        ASSERT_TRUE(reply) << "client " << i << ": " << clients[i]->Problem();
        EXPECT_EQ(reply->error, 1u);
    }
    auto fresh = std::make_unique<CTestClient>();
    ASSERT_TRUE(fresh->Connect(server.Port(), CTestClient::LoopbackAddress(100)));
    EXPECT_TRUE(fresh->Handshake()) << "a newcomer is answered while nobody reads the log";

    std::string output;
    const auto end = Clock::now() + 20s;
    size_t notice = std::string::npos;
    while (notice == std::string::npos && Clock::now() < end) {
        output += ReadPipe(reader_, 100ms);
        notice = output.find(" lines dropped\n");
    }
    ASSERT_NE(notice, std::string::npos) << "no notice after " << output.size() << " bytes";
    size_t noticeStart = output.rfind('\n', notice);
    noticeStart = noticeStart == std::string::npos ? 0 : noticeStart + 1;
    const unsigned long dropped = std::stoul(output.substr(noticeStart, notice - noticeStart));
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(noticeStart, pipeSize_ + kServerOutputBuffer) << "the buffer is bounded";
    const auto kept = Lines(output.substr(0, noticeStart));
    EXPECT_GE(kept.size() + dropped, size_t(kClients) * (kRequestsEach + 2))
        << "every line is either written or counted";
    for (const std::string& line : kept) {
        // Lines are whole: date (21), blank, name (20), blank, message.
        ASSERT_GT(line.size(), 43u) << line;
        ASSERT_EQ(line[21], ' ') << line;
        ASSERT_EQ(line[42], ' ') << line;
    }

    // The reader is back: what happens now is logged again, after the notice.
    auto later = std::make_unique<CTestClient>();
    ASSERT_TRUE(later->Connect(server.Port(), CTestClient::LoopbackAddress(101)));
    ASSERT_TRUE(later->Handshake());
    const std::string laterName = CTestClient::LoopbackAddress(101);
    while (output.find(laterName, notice) == std::string::npos && Clock::now() < end + 10s)
        output += ReadPipe(reader_, 100ms);
    EXPECT_NE(output.find(laterName + " ", notice), std::string::npos)
        << "the log goes on after the notice";
    EXPECT_TRUE(server.Stop()) << server.Problem();
    EXPECT_EQ(server.ExitCode(), 0);
}

// The server quits in bounded time even when its standard output is never
// read again.
TEST_F(OperatorOutputStall, AReaderThatNeverReadsDoesNotHoldTheExit) {
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(LogIn(uint32_t(i / 5)));
        ASSERT_TRUE(clients.back()) << "client " << i;
        for (int r = 0; r < 119; ++r) clients.back()->SendTransaction(kUnknownTransaction);
    }
    auto probe = std::make_unique<CTestClient>();
    ASSERT_TRUE(probe->Connect(server.Port(), CTestClient::LoopbackAddress(50)));
    ASSERT_TRUE(probe->Handshake());
    auto start = Clock::now();
    EXPECT_TRUE(server.Stop()) << server.Problem();
    EXPECT_EQ(server.ExitCode(), 0);
    EXPECT_LT(Clock::now() - start, 8s);
}

}  // namespace
