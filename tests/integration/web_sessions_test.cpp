// Sessions over the web side of the main port against the real server: a
// WebSocket session (plain and inside TLS) chats with a plain one as any
// session does, and slow peers played by slowhttptest (its slow-headers and
// slow-body modes) hold up neither a chatting client nor the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Says a line and waits for `to` to hear it.
bool Heard(CTestClient& from, CTestClient& to, const std::string& line) {
    CTestFields chat;
    chat.AddText(field_Data, line);
    if (!from.SendTransaction(tran_SendChat, chat)) return false;
    auto heard = to.WaitFor([&](const STestTransaction& t) {
        return t.type == tran_ChatLine && t.GetText(field_Data).find(line) != std::string::npos;
    });
    return heard.has_value();
}

class WebSessionsTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "pw";

    void SetUp() override {
        for (const char* login : {"ann", "bob", "cid"})
            CTestLogin::WriteAccount(server.PathOf("Users"), login, kPassword,
                                     CTestLogin::Access({access_NoAgreement, access_AnyName,
                                                         access_ReadChat, access_SendChat}));
        server.WriteTlsIdentity();
        server.WriteWebFolder();
        // The slow peers come from 127.0.0.1, which the flood guard lets
        // be, so that they keep their connections as long as the server
        // allows; the head time-out is short so that it cuts them within
        // the test.
        server.WriteFile("Server.conf", "trusted = [\"127.0.0.1\"]\n[web]\nhead-timeout = 2\n");
        ASSERT_TRUE(server.Start()) << server.Problem();
    }

    std::unique_ptr<CTestClient> LogIn(ETestStream stream, const char* login, uint32_t index) {
        auto client = std::make_unique<CTestClient>(stream);
        if (!client->Connect(server.Port(), CTestClient::LoopbackAddress(index)) ||
            !client->Handshake()) {
            ADD_FAILURE() << login << ": " << client->Problem();
            return nullptr;
        }
        auto id = client->SendTransaction(tran_Login,
                                          CTestLogin::LoginFields(login, kPassword, login, 128));
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        if (!reply || reply->error != 0) {
            ADD_FAILURE() << login << ": log-in: " << client->Problem();
            return nullptr;
        }
        return client;
    }

    // The status of GET / over a fresh connection from the address (0: no
    // answer within the timeout).
    int FetchPage(uint32_t index) {
        CTestClient page;  // plain bytes: the request and the answer as they are
        if (!page.Connect(server.Port(), CTestClient::LoopbackAddress(index))) return 0;
        if (!page.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return 0;
        auto head = page.ReadBytes(12, 3000ms);
        if (!head) return 0;
        return std::stoi(std::string(head->begin() + 9, head->end()));
    }

    // slowhttptest in one mode against the main port for a few seconds, while
    // a session chats and the page is fetched from other addresses: every line
    // is heard and every fetch answered.
    void ServeThroughSlowPeers(const char* mode, CTestClient& speaker, CTestClient& listener) {
        std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
        std::vector<std::string> args = {"slowhttptest", mode, "-c", "40",   "-r", "40",
                                         "-i",           "1",  "-l", "3",    "-x", "8",
                                         "-p",           "2",  "-s", "8192", "-u", url};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int spawned = posix_spawnp(&pid, "slowhttptest", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0) << mode;
        auto end = std::chrono::steady_clock::now() + 3s;
        int rounds = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::string line = std::string(mode) + " round " + std::to_string(++rounds);
            EXPECT_TRUE(Heard(speaker, listener, line)) << line << ": " << listener.Problem();
            EXPECT_EQ(FetchPage(10 + uint32_t(rounds % 4)), 200) << line;
            std::this_thread::sleep_for(300ms);
        }
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_GT(rounds, 3) << mode;
    }

    CServerFolder server;
};

TEST_F(WebSessionsTest, WebSocketSessionsChatWithAPlainOne) {
    auto ann = LogIn(ETestStream::webSocket, "ann", 0);
    auto bob = LogIn(ETestStream::webSocketTls, "bob", 1);
    auto cid = LogIn(ETestStream::plain, "cid", 2);
    ASSERT_TRUE(ann && bob && cid);
    EXPECT_TRUE(server.WaitForLogLine("Connection established (encrypted)"));
    struct {
        CTestClient* from;
        CTestClient* to;
    } cases[] = {{ann.get(), cid.get()},
                 {cid.get(), ann.get()},
                 {bob.get(), ann.get()},
                 {ann.get(), bob.get()},
                 {cid.get(), bob.get()}};
    int n = 0;
    for (const auto& c : cases) {
        std::string line = "line " + std::to_string(++n) + " from " + c.from->SourceAddress();
        EXPECT_TRUE(Heard(*c.from, *c.to, line)) << line << ": " << c.to->Problem();
    }
    // A long line crosses many frames and records on the way.
    std::string longLine(7000, 'w');
    EXPECT_TRUE(Heard(*cid, *ann, longLine)) << ann->Problem();
}

TEST_F(WebSessionsTest, SlowHeadersAndSlowBodiesHoldUpNobodyElse) {
    if (system("command -v slowhttptest >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "slowhttptest is not installed (sh scripts/setup.sh installs it)";
    auto ann = LogIn(ETestStream::webSocket, "ann", 0);
    auto cid = LogIn(ETestStream::plain, "cid", 2);
    ASSERT_TRUE(ann && cid);
    for (const char* mode : {"-H", "-B"}) ServeThroughSlowPeers(mode, *cid, *ann);
    EXPECT_TRUE(server.IsRunning());
}

}  // namespace
