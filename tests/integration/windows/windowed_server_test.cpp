// The real server with its windows, on Qt's offscreen platform: it serves
// clients from Qt's loop as it does headless, says nothing on standard
// output (the log is in its window), quits on SIGTERM and keeps which
// windows were open in "Prefs". Where the kernel has Landlock it does all of
// that confined, as it confines itself once Qt has started.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "server/core/CMyConfinement.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/STestPrefs.h"
#include "tests/support/UTestSockets.h"

namespace {

using namespace std::chrono_literals;

// Standard error once it holds the text (within a bound), else empty.
std::string WaitForStderr(const CServerFolder& server, std::string_view text) {
    for (int i = 0; i < 150; ++i) {
        std::string out = server.ReadStderr();
        if (out.find(text) != std::string::npos) return out;
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

TEST(WindowedServer, ServesClientsFromQtsLoopAndKeepsItsWindowsInPrefs) {
    CServerFolder server;
    server.arguments = {"-platform", "offscreen"};
    server.prefs.windowFlags = 1 | 4;  // tool bar and statistics, no log
    CTestLogin::WriteAccount(
        server.PathOf("Users"), "op", "pw",
        CTestLogin::Access({access_AnyName, access_NoAgreement, access_ReadChat, access_SendChat}));
    ASSERT_TRUE(server.Start()) << server.Problem();
    if (CMyConfinement::LandlockVersion() >= 2) {
        std::string said = WaitForStderr(server, "Confined with Landlock");
        EXPECT_NE(said.find("what the windows need"), std::string::npos)
            << "confined once Qt has started: " << server.ReadStderr();
        EXPECT_EQ(said.find("stay unconfined"), std::string::npos) << said;
    }
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (uint32_t i = 0; i < 3; ++i) {
        auto& client = *clients.emplace_back(std::make_unique<CTestClient>());
        ASSERT_TRUE(client.Connect(server.Port(), CTestClient::LoopbackAddress(i)));
        ASSERT_TRUE(client.Handshake()) << client.Problem();
        // A log-in is answered: the dispatch ran, from Qt's loop.
        std::optional<uint32_t> id = client.SendTransaction(
            tran_Login, CTestLogin::LoginFields("op", "pw", "nick" + std::to_string(i), 128));
        ASSERT_TRUE(id);
        std::optional<STestTransaction> reply = client.WaitForReply(*id);
        ASSERT_TRUE(reply) << client.Problem();
        EXPECT_EQ(reply->error, 0u);
    }
    // Chat from one client reaches another.
    ASSERT_TRUE(clients[0]->SendTransaction(tran_SendChat,
                                            CTestFields().AddText(field_Data, "hello there")));
    std::optional<STestTransaction> line = clients[2]->WaitForTransaction(tran_ChatLine);
    ASSERT_TRUE(line) << clients[2]->Problem();
    EXPECT_NE(line->GetText(field_Data).find("hello there"), std::string::npos);
    EXPECT_EQ(server.ReadStdout().find("Corvane Server started"), std::string::npos)
        << "with windows the log lines go to the log window only";
    EXPECT_TRUE(server.Stop()) << server.Problem();
    EXPECT_EQ(server.ExitCode(), 0);
    std::optional<std::string> prefs = server.ReadFile("Prefs");
    ASSERT_TRUE(prefs && prefs->size() > 4);
    // windowFlags, big-endian at offset 2.
    EXPECT_EQ(uint8_t((*prefs)[2]), 0);
    EXPECT_EQ(uint8_t((*prefs)[3]), 1 | 4);
}

// With windows a server whose port is taken stays up for the operator to
// change it; its confinement line names the ports it asked for, though it
// may bind none.
TEST(WindowedServer, TheConfinementLineNamesThePortsOfAFailedBind) {
    if (CMyConfinement::LandlockVersion() < 4)
        GTEST_SKIP() << "this kernel's Landlock has no network rules, so no port is named";
    CServerFolder server;
    server.arguments = {"-platform", "offscreen"};
    UTestSockets::CPortHolder held(server.Port());
    ASSERT_TRUE(held.Held());
    server.Start(CServerFolder::EPrefs::write, 2s);  // what listens there is the test's socket
    std::string said = WaitForStderr(server, "Confined with Landlock");
    held.Release();
    std::string asked = std::to_string(server.Port()) + " " + std::to_string(server.TransferPort());
    EXPECT_NE(said.find("; TCP bind to no port (listening on ports " + asked + " failed), connect"),
              std::string::npos)
        << said;
    EXPECT_TRUE(server.IsRunning()) << "the operator can still change the port";
    EXPECT_TRUE(server.Stop()) << server.Problem();
}

// An X server of its own for the test on a free display number, or none
// where Xvfb is not installed. Stopped with the test.
class CVirtualDisplay {
public:
    CVirtualDisplay() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        for (int number = 70 + getpid() % 100; number < 300 && name_.empty(); number += 7) {
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            if (access(socket.c_str(), F_OK) == 0) continue;
            pid_ = fork();
            if (pid_ == 0) {
                std::string display = ":" + std::to_string(number);
                execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", nullptr);
                _exit(127);
            }
            for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(50ms);
            if (access(socket.c_str(), F_OK) == 0) name_ = ":" + std::to_string(number);
        }
    }
    ~CVirtualDisplay() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& Name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Whether every thread of the process blocks SIGTERM, SIGINT and SIGHUP, so
// that they reach the loop's signalfd rather than end the process.
bool EveryThreadLeavesQuitSignalsToTheLoop(pid_t pid, std::string* offender) {
    constexpr unsigned long long kQuitSignals =
        (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) name = line.substr(5);
            if (!line.starts_with("SigBlk:")) continue;
            if ((std::stoull(line.substr(7), nullptr, 16) & kQuitSignals) != kQuitSignals) {
                *offender = name + " " + line;
                return false;
            }
        }
    }
    return true;
}

// On a display Qt starts threads of its own (the display's events, sound)
// before the loop takes the signals over: they must not take SIGTERM, or
// the server ends with the signal, its settings unsaved.
TEST(WindowedServer, OnARealDisplaySigtermQuitsCleanly) {
    CVirtualDisplay display;
    if (display.Name().empty()) GTEST_SKIP() << "Xvfb is not installed";
    CServerFolder server;
    server.environment = {"DISPLAY=" + display.Name()};
    server.prefs.windowFlags = 1;
    ASSERT_TRUE(server.Start()) << server.Problem();
    CTestClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.Handshake()) << client.Problem();
    std::string offender;
    EXPECT_TRUE(EveryThreadLeavesQuitSignalsToTheLoop(server.Pid(), &offender)) << offender;
    EXPECT_TRUE(server.Stop()) << server.Problem();
    EXPECT_EQ(server.ExitCode(), 0) << server.ReadStderr();
    std::optional<std::string> prefs = server.ReadFile("Prefs");
    ASSERT_TRUE(prefs && prefs->size() > 4) << "the settings are saved at quit";
}

}  // namespace
